// The menu's texts, from the state they show.
#pragma once

#include <optional>
#include <string>

#include "utils/json.h"

namespace app {

// Two lines: the partner and streaming state, then the video.
std::string status_text(bool partner_active, bool streaming, const utils::Json& video_path);
std::string video_item_text(const utils::Json& video_path);
std::string start_item_text(bool streaming);

// The video as the menu names it, or none while no video is chosen. A value that is not a text
// (a hand edit) is shown as it reads.
std::optional<std::string> video_shown(const utils::Json& video_path);
// What the menu and the log show while no video is chosen.
inline constexpr const char* NO_VIDEO = "（未选择视频）";

}  // namespace app
