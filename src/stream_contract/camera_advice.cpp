/*
 * Picks the user-facing texts about a missing, unopenable, busy or fixed-size virtual camera by
 * the platform's camera driver family. Each public function returns one field of the table that
 * advice() selects, so all five texts always come from the same table. The texts are string
 * literals in static tables, so the returned pointers stay valid for the whole program.
 */
#include "stream_contract/camera_advice.h"

#include "platform/camera_drivers.h"

namespace stream_contract {

namespace {

// One wording per situation. open_failed ends with a colon and a space because the caller appends
// the error's own message to it.
struct Advice {
    const char* not_installed;
    const char* open_failed;
    const char* notice;
    const char* held;
    const char* format_held;
};

const Advice WINDOWS_FILTERS{
    "虚拟摄像头驱动未安装，请先运行依赖安装程序安装 UnityCapture 或 OBS 虚拟摄像头",
    "无法打开虚拟摄像头（请确认已安装 UnityCapture 或 OBS 虚拟摄像头驱动）: ",
    "没有找到虚拟摄像头驱动：请安装 OBS Studio（自带 OBS 虚拟摄像头）或 UnityCapture，"
    "装好后重新打开直播伴侣。",
    "OBS 虚拟摄像头被另一个程序占用，无法推流：多半是某个程序关掉了摄像头画面却没有退出，"
    "或者 OBS Studio 自己的虚拟摄像头正在运行。请完全退出那个程序（或停止 OBS 的虚拟摄像头），"
    "Framewarden 会自动重试；若要改用 UnityCapture，请在 config.json 中把 backend 设为 "
    "\"unitycapture\"。",
    "虚拟摄像头的新画面大小还没有生效：有程序（例如直播伴侣）正以原来的大小打开着摄像头。"
    "请在那个程序里关闭摄像头再重新打开（或退出后重新打开它），Framewarden 会自动重试。",
};

const Advice V4L2LOOPBACK{
    "虚拟摄像头驱动 v4l2loopback 未安装或未加载，请先运行依赖安装: apt-get install "
    "v4l2loopback-dkms，再加载: modprobe v4l2loopback exclusive_caps=1 "
    "card_label=Framewarden；使用摄像头的程序须在推流开始后打开",
    "无法打开虚拟摄像头（请确认已安装并加载 v4l2loopback: apt-get install v4l2loopback-dkms，"
    "modprobe v4l2loopback exclusive_caps=1 card_label=Framewarden；"
    "使用摄像头的程序须在推流开始后打开）: ",
    "没有找到虚拟摄像头 v4l2loopback：请安装 v4l2loopback-dkms，再以 root 运行 "
    "modprobe v4l2loopback exclusive_caps=1 card_label=Framewarden。",
    "虚拟摄像头设备被另一个程序占用，无法推流：请退出向它写入画面的程序，Framewarden 会自动重试。",
    "虚拟摄像头的新画面大小还没有生效：有程序（例如直播伴侣）正以原来的大小打开着摄像头，"
    "v4l2loopback 在它放开之前不能换大小。请在那个程序里关闭摄像头（或退出它），"
    "Framewarden 会自动重试，之后再打开摄像头即可看到新的画面。",
};

const Advice& advice() {
    // The choice is made on every call, by asking platform::camera_drivers() again.
    switch (platform::camera_drivers()) {
        case platform::CameraDrivers::v4l2loopback:
            return V4L2LOOPBACK;
        case platform::CameraDrivers::unitycapture_or_obs:
            break;
    }
    // The unitycapture_or_obs case, and any value no case names, get WINDOWS_FILTERS.
    return WINDOWS_FILTERS;
}

}  // namespace

const char* camera_not_installed_error() {
    return advice().not_installed;
}

const char* camera_open_failed_error() {
    return advice().open_failed;
}

const char* no_camera_notice() {
    return advice().notice;
}

const char* camera_held_notice() {
    return advice().held;
}

const char* camera_format_held_notice() {
    return advice().format_held;
}

}  // namespace stream_contract
