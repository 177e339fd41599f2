/*
 * Turns a parsed config into TraySettings without throwing: each helper maps one key to its typed
 * form, catching InvalidSetting where a parser throws and keeping a rejected value's JSON text for
 * the menu. TrayConfig keeps the JSON and the settings made from it under one mutex, so a reader
 * never sees one without the other.
 */
#include "stream_contract/tray_settings.h"

#include <cmath>

namespace stream_contract {

namespace {

VideoSetting video_setting(const utils::Json& value) {
    if (utils::is_unset(value)) return {};
    // A text is both the path and its shown name; any other type gets no path and is shown as its
    // JSON text.
    if (const auto* path = value.get_if<std::string>()) return {*path, *path};
    return {{}, utils::to_text(value)};
}

CameraSide side_setting(const utils::Config& cfg, const char* key) {
    try {
        // An unset side reads as 0.
        return {camera_side(cfg, key).value_or(0), {}};
    } catch (const InvalidSetting& e) {
        // A rejected value leaves pixels empty and keeps the value as one JSON line.
        return {std::nullopt, utils::to_json_line(e.value)};
    }
}

Fit fit_setting(const utils::Json& value) {
    const auto* text = value.get_if<std::string>();
    // A non-string or an unknown name falls back to contain.
    return text ? fit_named(*text).value_or(Fit::contain) : Fit::contain;
}

std::optional<Settings> stream_settings(const utils::Config& cfg) {
    try {
        return parse_settings(cfg);
    } catch (const InvalidSetting&) {
        return std::nullopt;
    }
}

}  // namespace

TraySettings tray_settings(const utils::Config& cfg) {
    TraySettings settings;
    settings.video = video_setting(setting(cfg, "video_path"));
    settings.width = side_setting(cfg, "output_width");
    settings.height = side_setting(cfg, "output_height");
    settings.fit = fit_setting(setting(cfg, "fit"));
    settings.sound = sound_output(setting(cfg, "audio_output"));
    settings.stream = stream_settings(cfg);
    const utils::Json* keywords = utils::find(cfg, "target_processes");
    // A missing key becomes an empty array.
    settings.partner_keywords = keywords ? *keywords : utils::Json(utils::JsonArray{});
    const utils::Json& interval = setting(cfg, "check_interval");
    // A non-number, NaN or infinity leaves check_interval empty and keeps the written text
    // instead.
    if (const std::optional<double> seconds = utils::number_as_double(interval);
        seconds && std::isfinite(*seconds))
        settings.check_interval = *seconds;
    else
        settings.check_interval_written = utils::to_json_line(interval);
    settings.auto_start = utils::flag_on(cfg, "auto_start_streaming_when_partner_detected");
    settings.auto_stop = utils::flag_on(cfg, "stop_streaming_when_partner_gone");
    return settings;
}

TrayConfig::TrayConfig(utils::Config cfg)
    : _json(std::move(cfg)), _settings(tray_settings(_json)) {}

utils::Config TrayConfig::json() const {
    std::lock_guard lock(_mutex);
    return _json;
}

TraySettings TrayConfig::settings() const {
    std::lock_guard lock(_mutex);
    return _settings;
}

void TrayConfig::set(std::string_view key, utils::Json value) {
    std::lock_guard lock(_mutex);
    utils::set(_json, key, std::move(value));
    // Recomputed inside the same lock, so settings() never returns values older than json().
    _settings = tray_settings(_json);
}

}  // namespace stream_contract
