// How the picture fills a camera of another shape: the "fit" setting, which the tray offers and
// the streamer carries out.
#pragma once

#include <optional>
#include <string_view>

namespace stream_contract {

enum class Fit {
    contain,  // whole, as large as fits, centred; the rest black
    cover,    // the whole camera, the overflow cut evenly from both sides
    stretch,  // the whole camera, the picture distorted to its shape
};

// The setting's text for each fit: "contain", "cover", "stretch".
std::string_view fit_name(Fit fit);
// The fit a text names (case-insensitive ASCII); none for any other text.
std::optional<Fit> fit_named(std::string_view name);

}  // namespace stream_contract
