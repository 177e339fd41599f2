// The menu's texts, from the state they show.
#pragma once

#include <string>

#include "stream_contract/tray_settings.h"

namespace app {

// Two lines: the partner and streaming state, then the video.
std::string status_text(bool partner_active, bool streaming,
                        const stream_contract::VideoSetting& video);
std::string video_item_text(const stream_contract::VideoSetting& video);
std::string start_item_text(bool streaming);

// What the menu and the log show while no video is chosen.
inline constexpr const char* NO_VIDEO = "（未选择视频）";

}  // namespace app
