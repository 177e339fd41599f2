/*
 * Reads the streamer's settings from a utils::Config, turning each JSON value into a typed field
 * and throwing InvalidSetting when a value has the wrong kind. parse_settings calls the per-key
 * readers one after another. read_settings first checks that video_path names a regular file, then
 * runs parse_settings and turns the exception into a logged CAMERA_FAILED. An absent key reads as
 * one shared null, which gives its field the default.
 */
#include "stream_contract/settings.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>

#include "base/text.h"
#include "platform/text.h"
#include "utils/app_files.h"

namespace stream_contract {

const utils::Json& setting(const utils::Config& cfg, std::string_view key) {
    // The shared null lives as long as the program, so the reference returned for an absent key
    // never dangles.
    static const utils::Json none;
    const utils::Json* v = utils::find(cfg, key);
    return v ? *v : none;
}

namespace {

// A JSON number, or a truth value as 1 or 0, as a double.
std::optional<double> number_of(const utils::Json& v) {
    // The bool is tested first, so true reads as 1 and false as 0.
    if (const auto* b = v.get_if<bool>()) return *b ? 1 : 0;
    return utils::number_as_double(v);
}

// An integer setting: a number with its fraction dropped, true as 1, or a text holding an integer.
int integer_setting(std::string_view key, const utils::Json& v) {
    std::optional<double> number = number_of(v);
    if (number) {
        // The fraction is dropped toward zero: 3.9 gives 3, and -2.5 gives -2.
        number = std::trunc(*number);
    } else if (const auto* s = v.get_if<std::string>()) {
        // The text is parsed as int64, so "5000000000" parses but then fails the range check
        // below.
        if (const auto parsed = base::parse_number<std::int64_t>(*s))
            number = static_cast<double>(*parsed);
    }
    // The range is checked on the double before the cast, because converting an out-of-range
    // double to int is undefined.
    if (!number || !std::isfinite(*number) || *number < INT_MIN || *number > INT_MAX)
        throw InvalidSetting(std::string(key), v);
    return static_cast<int>(*number);
}

// A frame-rate setting: any finite number, true as 1, or a text holding one.
double rate_setting(std::string_view key, const utils::Json& v) {
    std::optional<double> number = number_of(v);
    // A text replaces the number: "29.97" gives 29.97; "abc" gives none, and InvalidSetting is
    // thrown.
    if (const auto* s = v.get_if<std::string>()) number = base::parse_number<double>(*s);
    // NaN or an infinite rate would reach the camera as nonsense: the setting is what is wrong.
    if (!number || !std::isfinite(*number)) throw InvalidSetting(std::string(key), v);
    return *number;
}

std::string text_setting(std::string_view key, const utils::Json& v) {
    if (utils::is_unset(v)) return {};
    if (const auto* s = v.get_if<std::string>()) return *s;
    throw InvalidSetting(std::string(key), v);
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    // The error_code overload makes a bad or unreachable path give false instead of throwing.
    return std::filesystem::is_regular_file(utils::fs_path(path), ec);
}

}  // namespace

InvalidSetting::InvalidSetting(std::string k, utils::Json v)
    : std::runtime_error("invalid value for " + k), key(std::move(k)), value(std::move(v)) {}

namespace {

// A driver's name in any case; any other text ("auto") means the facility's choice.
std::optional<CameraDriver> pick_driver(const utils::Json& v) {
    if (utils::is_unset(v)) return std::nullopt;
    const auto* text = v.get_if<std::string>();
    if (!text) throw InvalidSetting("backend", v);
    // The name is lower-cased in UTF-8 first, so a driver name written in any case matches.
    return platform::vcam_choice::driver_named(platform::utf8_lower(*text));
}

// Any text other than a fit's name means the default, as for "backend".
Fit pick_fit(const utils::Json& v) {
    if (utils::is_unset(v)) return Fit::contain;
    const auto* text = v.get_if<std::string>();
    if (!text) throw InvalidSetting("fit", v);
    // "Cover" gives cover; "zoom", naming no fit, gives contain.
    return fit_named(*text).value_or(Fit::contain);
}

}  // namespace

std::optional<std::string> driver_name(const std::optional<CameraDriver>& driver) {
    if (!driver) return std::nullopt;
    return platform::vcam_choice::driver_name(*driver);
}

std::optional<int> camera_side(const utils::Config& cfg, const char* key) {
    const utils::Json& v = setting(cfg, key);
    if (utils::is_unset(v)) return std::nullopt;
    // "1280" gives 1280, 1280.7 gives 1280, and [1] throws InvalidSetting.
    return integer_setting(key, v);
}

Settings parse_settings(const utils::Config& cfg) {
    Settings settings;
    settings.video_path = text_setting("video_path", setting(cfg, "video_path"));
    settings.driver = pick_driver(setting(cfg, "backend"));
    // An empty device text counts as unset and leaves device empty.
    if (std::string device = text_setting("device", setting(cfg, "device")); !device.empty())
        settings.device = std::move(device);
    settings.width = camera_side(cfg, "output_width");
    settings.height = camera_side(cfg, "output_height");
    if (const utils::Json& fps = setting(cfg, "fps"); !utils::is_unset(fps))
        settings.fps = rate_setting("fps", fps);
    settings.fit = pick_fit(setting(cfg, "fit"));
    settings.loop = utils::flag_on(cfg, "loop");
    settings.sound = sound_output(setting(cfg, "audio_output"));
    return settings;
}

SoundOutput sound_output(const utils::Json& value) {
    using Kind = SoundOutput::Kind;
    // null gives off, true gives system_default, and 12 gives invalid with the text "12".
    if (value.is<std::nullptr_t>()) return {};
    if (const auto* b = value.get_if<bool>()) return {*b ? Kind::system_default : Kind::off, {}};
    const auto* text = value.get_if<std::string>();
    if (!text) return {Kind::invalid, utils::to_json_line(value)};
    const std::string trimmed(base::strip_unicode_space(*text));
    // Text that is only spaces is off, the same as "".
    if (trimmed.empty()) return {};
    const std::string lower = platform::utf8_lower(trimmed);
    if (lower == "default") return {Kind::system_default, {}};
    if (lower == "virtual") return {Kind::virtual_microphone, {}};
    // named keeps the trimmed text in its own case; choose_audio_output lower-cases it for the
    // loose match.
    return {Kind::named, trimmed};
}

std::optional<platform::AudioDevice> choose_audio_output(
    const std::vector<platform::AudioDevice>& devices, const std::string& text) {
    // An exact, case-sensitive name match comes first, so it wins over an earlier device that only
    // contains the text.
    for (const platform::AudioDevice& device : devices)
        if (device.name == text) return device;
    const std::string wanted = platform::utf8_lower(text);
    // Substring match with case ignored: "usb" finds a device named "USB Headset" or one whose
    // description holds it.
    for (const platform::AudioDevice& device : devices)
        if (platform::utf8_lower(device.name).find(wanted) != std::string::npos ||
            platform::utf8_lower(device.description).find(wanted) != std::string::npos)
            return device;
    return std::nullopt;
}

std::variant<Settings, Result> read_settings(const utils::Config& cfg) {
    try {
        // video_path is read before parse_settings, so a missing video reports VIDEO_FAILED even
        // when other settings are invalid; a video_path that is not text throws and becomes
        // CAMERA_FAILED.
        const std::string path = text_setting("video_path", setting(cfg, "video_path"));
        if (!is_regular_file(path)) {
            spdlog::error("视频文件不存在: {}", path);
            return VIDEO_FAILED;
        }
        return parse_settings(cfg);
    } catch (const InvalidSetting& e) {
        spdlog::error("配置项 {} 的值无效: {}", e.key, utils::to_json_line(e.value));
        return CAMERA_FAILED;
    }
}

}  // namespace stream_contract
