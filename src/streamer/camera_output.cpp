/*
 * Turns the camera's size, rate and listed sizes into the log note: a plain line when the driver
 * lists none or lists this size, otherwise a longer one with size_not_listed set.
 */
#include "streamer/camera_output.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>

#include "platform/camera_drivers.h"

namespace camera_output {

Note note(int width, int height, double fps, const std::vector<platform::CameraSize>& listed) {
    const std::string sent = fmt::format("虚拟摄像头输出 {}x{} @{:.1f}fps", width, height, fps);
    if (listed.empty() || std::find(listed.begin(), listed.end(),
                                    platform::CameraSize{width, height}) != listed.end())
        return {sent + "，使用摄像头的程序请选用这个尺寸和帧率", false};
    // The OBS camera offers a program the stream's own size, whatever it is.
    const std::string other_driver =
        platform::camera_drivers() == platform::CameraDrivers::unitycapture_or_obs
            ? "在 config.json 中把 backend 设为 \"obs\"（OBS 虚拟摄像头向程序提供推流的尺寸），或"
            : "";
    // The list is non-empty here, and its first size is shown as the camera's default; the driver
    // hint is empty unless camera_drivers reports the driver that offers the stream's own size.
    return {fmt::format("{}，但这个摄像头只列出它自己的一组尺寸（默认 {}x{}），其中没有 {}x{}："
                        "使用摄像头的程序选用列出的尺寸时，画面按比例缩放后居中，其余部分为黑边；"
                        "要完整的 {}x{} 画面，请{}在该程序中把分辨率自定义为 {}x{}"
                        "（并非每个程序都能这样打开这个摄像头）",
                        sent, listed.front().width, listed.front().height, width, height, width,
                        height, other_driver, width, height),
            true};
}

}  // namespace camera_output
