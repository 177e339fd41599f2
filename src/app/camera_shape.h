// The camera's shape as the tray offers it: the common sizes and the fits, and which of them
// the settings hold.
#pragma once

#include <string>

#include "stream_contract/tray_settings.h"

namespace app {

// A camera size the menu offers; 0 x 0 is the video's own size as shown.
struct SizeChoice {
    const char* label;
    int width;
    int height;
};

inline constexpr SizeChoice SIZE_CHOICES[] = {
    {"横屏 1280×720", 1280, 720},   {"横屏 1920×1080", 1920, 1080}, {"竖屏 720×1280", 720, 1280},
    {"竖屏 1080×1920", 1080, 1920}, {"与视频相同", 0, 0},
};

// A fit the menu offers: its label and its value of "fit".
struct FitChoice {
    const char* label;
    const char* fit;
};

inline constexpr FitChoice FIT_CHOICES[] = {
    {"完整显示（加黑边）", "contain"},
    {"铺满画面（裁掉多余部分）", "cover"},
    {"拉伸填满", "stretch"},
};

// The choice that the size in `settings` is, each side as the streamer reads it (an unset side is
// 0, the video's own); none for a size set by hand that no choice is, or one that is no number.
const SizeChoice* size_chosen(const stream_contract::TraySettings& settings);

// The menu's item for a size that no choice is: "自定义 W×H", each side as the streamer reads
// it, or as config.json holds it when it is no number.
std::string custom_size_text(const stream_contract::TraySettings& settings);

// The choice that the fit in `settings` is.
const FitChoice& fit_chosen(const stream_contract::TraySettings& settings);

}  // namespace app
