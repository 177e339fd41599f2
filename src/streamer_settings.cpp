/*
 * Turns the streamer's entries in the configuration into the values it runs with, and rejects with
 * InvalidSetting any value that cannot serve its key. Every lookup goes through setting(), which
 * gives a shared null for an absent key, so utils::is_unset treats absent, null, false, zero and
 * empty alike. Numbers may come as JSON numbers, truth values or texts, and integer_setting and
 * rate_setting narrow them. check_settings runs the same conversions before any decoding and turns
 * the first failure into a result code; _output_format repeats them once the video's own size and
 * rate are known.
 */
#include "streamer_settings.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>

#include "platform/system.h"

namespace streamer {

namespace {

// Default-constructed, the same null the JSON reader builds, so an absent key reads as unset.
const utils::Json NONE;

// The reference stays valid while cfg is unchanged; for a missing key it points at the static NONE
// instead.
const utils::Json& setting(const utils::Config& cfg, std::string_view key) {
    const utils::Json* v = utils::find(cfg, key);
    return v ? *v : NONE;
}

// An empty or all-blank text gives an empty view, so " \t" then fails to parse, while " 42\n"
// becomes "42".
std::string_view trimmed(std::string_view s) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(SPACE) - first + 1);
}

// A number written in a text, as int() and float() read one: surrounding blanks, a sign.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
    text = trimmed(text);
    // std::from_chars takes no '+', so a single leading one is dropped: "+5" becomes "5". "+-5",
    // "++5" and a lone "+" keep it and are refused.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // All of the text must be read: "12abc" fails, and so does "1e3" read as an integer, which
    // stops at the 'e'. A value out of the type's range fails too.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A JSON number, or a truth value as 1 or 0, as a double.
std::optional<double> number_of(const utils::Json& v) {
    // true counts as 1 and false as 0, so a switch set where a number belongs is still read.
    if (const auto* b = v.get_if<bool>()) return *b ? 1 : 0;
    if (const auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
    if (const auto* u = v.get_if<std::uint64_t>()) return static_cast<double>(*u);
    if (const auto* d = v.get_if<double>()) return *d;
    return std::nullopt;
}

// An integer setting: a number with its fraction dropped, true as 1, or a text holding an integer.
int integer_setting(std::string_view key, const utils::Json& v) {
    // A JSON number has its fraction dropped toward zero, so 29.97 becomes 29 and -1.5 becomes -1.
    // A text must hold an integer: "720" is read but "720.5" is refused.
    std::optional<double> number = number_of(v);
    if (number) {
        number = std::trunc(*number);
    } else if (const auto* s = v.get_if<std::string>()) {
        if (const auto parsed = parse_number<std::int64_t>(*s))
            number = static_cast<double>(*parsed);
    }
    // The range check comes before the cast, because a double outside int's range has no defined
    // conversion. NaN, which the config reader can produce, fails isfinite and is refused.
    if (!number || !std::isfinite(*number) || *number < INT_MIN || *number > INT_MAX)
        throw InvalidSetting(std::string(key), v);
    return static_cast<int>(*number);
}

// A frame-rate setting: any finite number, true as 1, or a text holding one.
double rate_setting(std::string_view key, const utils::Json& v) {
    std::optional<double> number = number_of(v);
    // A text is parsed as a double: "29.97" gives 29.97. from_chars also reads "inf" and "nan",
    // which the finiteness check then refuses.
    if (const auto* s = v.get_if<std::string>()) number = parse_number<double>(*s);
    // NaN or an infinite rate would reach the camera as nonsense: the setting is what is wrong.
    if (!number || !std::isfinite(*number)) throw InvalidSetting(std::string(key), v);
    // Zero and negative rates come back as they are; _output_format replaces them.
    return *number;
}

// Any unset value gives an empty text, so false, 0 and an empty list read as "". A number or true
// throws.
std::string text_setting(std::string_view key, const utils::Json& v) {
    if (utils::is_unset(v)) return {};
    if (const auto* s = v.get_if<std::string>()) return *s;
    throw InvalidSetting(std::string(key), v);
}

// With the error_code overload, a path that cannot be examined counts as not a regular file
// instead of throwing; an empty path gives false.
bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(utils::fs_path(path), ec);
}

}  // namespace

// The message names only the key; the value is kept for the caller to log.
InvalidSetting::InvalidSetting(std::string k, utils::Json v)
    : std::runtime_error("invalid value for " + k), key(std::move(k)), value(std::move(v)) {}

// An unset "backend" means "auto". A text is lower-cased first, so "OBS" becomes "obs". Any other
// text, "auto" among them, yields none and raises no error.
std::optional<std::string> _pick_backend(const utils::Config& cfg) {
    const utils::Json& v = setting(cfg, "backend");
    std::string name = "auto";
    if (!utils::is_unset(v)) {
        const auto* text = v.get_if<std::string>();
        if (!text) throw InvalidSetting("backend", v);
        name = platform::utf8_lower(*text);
    }
    if (name == "unitycapture" || name == "obs") return name;
    return std::nullopt;
}

OutputFormat _output_format(const utils::Config& cfg, int source_width, int source_height,
                            double source_fps) {
    const utils::Json& width = setting(cfg, "output_width");
    const utils::Json& height = setting(cfg, "output_height");
    const utils::Json& fps = setting(cfg, "fps");
    // A rate the video does not report (0, or a broken property) means the usual 30.
    const double fallback_fps = std::isfinite(source_fps) && source_fps > 0 ? source_fps : 30.0;
    // Because 0 counts as unset, "output_width": 0 takes the video's width just as an absent key
    // does.
    OutputFormat out{
        utils::is_unset(width) ? source_width : integer_setting("output_width", width),
        utils::is_unset(height) ? source_height : integer_setting("output_height", height),
        utils::is_unset(fps) ? fallback_fps : rate_setting("fps", fps),
    };
    // An fps of 0 is already unset above, so this catches a negative rate, or "0" written as text,
    // which is not unset but parses to 0.
    if (out.fps <= 0) out.fps = fallback_fps;
    return out;
}

// True as soon as one of the three is unset; width 1280, height 720 and fps 0 still give true,
// since the zero rate counts as unset.
bool _takes_video_format(const utils::Config& cfg) {
    for (const char* key : {"output_width", "output_height", "fps"})
        if (utils::is_unset(setting(cfg, key))) return true;
    return false;
}

std::string _video_path(const utils::Config& cfg) {
    return text_setting("video_path", setting(cfg, "video_path"));
}

// Both an unset value and an empty text mean no device was named.
std::optional<std::string> _device(const utils::Config& cfg) {
    const std::string name = text_setting("device", setting(cfg, "device"));
    return name.empty() ? std::nullopt : std::optional(name);
}

// The video path comes first: a path that is not a text ends in CAMERA_FAILED, and a missing or
// unreadable file ends in VIDEO_FAILED before the other settings are looked at. An empty path also
// ends in VIDEO_FAILED.
std::optional<int> check_settings(const utils::Config& cfg) {
    try {
        const std::string path = _video_path(cfg);
        if (!is_regular_file(path)) {
            spdlog::error("视频文件不存在: {}", path);
            return VIDEO_FAILED;
        }
        (void)_pick_backend(cfg);
        (void)_device(cfg);
        // The results are thrown away; the calls are made only so that they throw. Unset keys are
        // skipped just as _output_format skips them, so this check and the later use accept the
        // same values.
        for (const char* key : {"output_width", "output_height"}) {
            const utils::Json& v = setting(cfg, key);
            if (!utils::is_unset(v)) (void)integer_setting(key, v);
        }
        if (const utils::Json& fps = setting(cfg, "fps"); !utils::is_unset(fps))
            (void)rate_setting("fps", fps);
    } catch (const InvalidSetting& e) {
        // The value is printed as one JSON line so that lists and objects fit in the log entry.
        spdlog::error("配置项 {} 的值无效: {}", e.key, utils::to_json_line(e.value));
        return CAMERA_FAILED;
    }
    return std::nullopt;
}

}  // namespace streamer
