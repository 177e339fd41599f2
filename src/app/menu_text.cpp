/*
 * Builds the tray menu's status line and item labels from the partner state, the streaming state
 * and the video setting.
 */
#include "app/menu_text.h"

#include "utils/app_files.h"

namespace app {

std::string status_text(bool partner_active, bool streaming,
                        const stream_contract::VideoSetting& video) {
    return std::string(partner_active ? "检测到直播伴侣运行" : "未检测到直播伴侣") + " | " +
           (streaming ? "虚拟摄像头推流中" : "虚拟摄像头已停止") +
           "\n视频: " + video.shown.value_or(NO_VIDEO);
}

std::string video_item_text(const stream_contract::VideoSetting& video) {
    // The item names only the chosen file, not its folder; with no video it says none is chosen.
    if (!video.shown) return "选择视频: 未选择视频";
    return "选择视频: " + utils::file_name(*video.shown);
}

std::string start_item_text(bool streaming) {
    return streaming ? "停止虚拟摄像头" : "手动启动虚拟摄像头";
}

}  // namespace app
