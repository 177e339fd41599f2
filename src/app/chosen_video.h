// A file chosen in the dialog, before it becomes the video.
#pragma once

#include <optional>
#include <string>

namespace app {

// Why a file chosen in the dialog cannot become the video, or none when it can: it must be an
// existing regular file (links followed), named in UTF-8 so that config.json can hold it.
std::optional<std::string> video_refusal(const std::string& path);

}  // namespace app
