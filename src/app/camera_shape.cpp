#include "app/camera_shape.h"

#include <string_view>

#include "streamer/settings.h"

namespace app {

namespace {

const utils::Json& value_of(const utils::Config& cfg, std::string_view key) {
    static const utils::Json none;
    const utils::Json* value = utils::find(cfg, key);
    return value ? *value : none;
}

// One side as the streamer reads it: 0 when unset, none when it is no number.
std::optional<int> side(const utils::Config& cfg, const char* key) {
    try {
        const streamer::Settings settings = streamer::parse_settings({{key, value_of(cfg, key)}});
        const std::optional<int>& read =
            std::string_view(key) == "output_width" ? settings.width : settings.height;
        return read.value_or(0);
    } catch (const streamer::InvalidSetting&) {
        return std::nullopt;
    }
}

std::string side_text(const utils::Config& cfg, const char* key) {
    if (const auto read = side(cfg, key)) return std::to_string(*read);
    return utils::to_json_line(value_of(cfg, key));
}

}  // namespace

const SizeChoice* size_chosen(const utils::Config& cfg) {
    const auto width = side(cfg, "output_width");
    const auto height = side(cfg, "output_height");
    if (!width || !height) return nullptr;
    for (const SizeChoice& choice : SIZE_CHOICES)
        if (choice.width == *width && choice.height == *height) return &choice;
    return nullptr;
}

std::string custom_size_text(const utils::Config& cfg) {
    return "自定义 " + side_text(cfg, "output_width") + "×" + side_text(cfg, "output_height");
}

const FitChoice& fit_chosen(const utils::Config& cfg) {
    const auto* text = value_of(cfg, "fit").get_if<std::string>();
    // The fit the streamer will use: any other text means the default.
    const std::string_view fit =
        streamer::fit_name(text ? streamer::fit_named(*text).value_or(streamer::Fit::contain)
                                : streamer::Fit::contain);
    for (const FitChoice& choice : FIT_CHOICES)
        if (fit == choice.fit) return choice;
    return FIT_CHOICES[0];
}

}  // namespace app
