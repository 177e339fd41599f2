/*
 * Matches the size and fit in the tray settings against the menu's fixed choices, and writes the
 * label for a size that matches no choice.
 */
#include "app/camera_shape.h"

#include <string_view>

namespace app {

namespace {

std::string side_text(const stream_contract::CameraSide& side) {
    // A side with a pixel count shows that number; a side that is no number shows its text as
    // config.json holds it.
    return side.pixels ? std::to_string(*side.pixels) : side.written;
}

}  // namespace

const SizeChoice* size_chosen(const stream_contract::TraySettings& settings) {
    const auto& width = settings.width.pixels;
    const auto& height = settings.height.pixels;
    // A side that is no number matches no choice, so the menu offers it as a custom size.
    if (!width || !height) return nullptr;
    for (const SizeChoice& choice : SIZE_CHOICES)
        if (choice.width == *width && choice.height == *height) return &choice;
    return nullptr;
}

std::string custom_size_text(const stream_contract::TraySettings& settings) {
    return "自定义 " + side_text(settings.width) + "×" + side_text(settings.height);
}

const FitChoice& fit_chosen(const stream_contract::TraySettings& settings) {
    const std::string_view fit = stream_contract::fit_name(settings.fit);
    for (const FitChoice& choice : FIT_CHOICES)
        if (fit == choice.fit) return choice;
    // A fit name that no choice holds falls back to the first choice, "contain".
    return FIT_CHOICES[0];
}

}  // namespace app
