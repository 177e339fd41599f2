// The streamer's settings as it reads them from config.json, each key's accepted values and
// what is refused.
#include "stream_contract/settings.h"
#include "streamer/output_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using stream_contract::SoundOutput;
using Kind = stream_contract::SoundOutput::Kind;
using utils::Json;
using utils::JsonArray;
using utils::JsonObject;

namespace {

// Copies the default config and replaces one key, so each case varies a single setting against the
// defaults.
utils::Config with(std::string_view key, Json value) {
    utils::Config cfg = utils::DEFAULT_CONFIG;
    utils::set(cfg, key, std::move(value));
    return cfg;
}

// Containers with items count as real values and are refused where text is needed, while the empty
// ones below count as unset.
const Json SOME_LIST = JsonArray{Json(1)};
const Json SOME_OBJECT = JsonObject{{"a", Json(1)}};
const Json EMPTY_LIST = JsonArray{};
const Json EMPTY_OBJECT = JsonObject{};

}  // namespace

// A backend name is matched whole, in any case, and gives its lowercase driver. Unknown names, a
// padded name such as " obs" and unset values (empty text, null, false, 0, empty containers) all
// choose automatically, which shows as no driver.
TEST(PickBackend, KnownNamesInAnyCaseAndAutomaticOtherwise) {
    const struct {
        Json backend;
        std::optional<std::string> driver;
    } cases[] = {
        {"auto", std::nullopt},
        {"AUTO", std::nullopt},
        {"obs", "obs"},
        {"OBS", "obs"},
        {"UnityCapture", "unitycapture"},
        {"unitycapture", "unitycapture"},
        {"dshow", std::nullopt},
        {" obs", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {false, std::nullopt},
        {0, std::nullopt},
        {EMPTY_LIST, std::nullopt},
        {EMPTY_OBJECT, std::nullopt},
    };
    // driver_name turns the parsed driver into its name, or into nothing for automatic.
    for (const auto& c : cases)
        EXPECT_EQ(stream_contract::driver_name(
                      stream_contract::parse_settings(with("backend", c.backend)).driver),
                  c.driver)
            << utils::to_json(c.backend);

    // A config with no backend key at all also chooses automatically.
    utils::Config without = utils::DEFAULT_CONFIG;
    std::erase_if(without, [](const auto& kv) { return kv.first == "backend"; });
    EXPECT_EQ(stream_contract::parse_settings(without).driver, std::nullopt);
}

// A value that is set but is not text, such as true, 5, 1.5 or a non-empty list, is refused. The
// error carries the key and the value as given, for the message.
TEST(PickBackend, ABackendThatIsNotATextIsAnInvalidSetting) {
    for (const Json& bad : {Json(true), Json(5), Json(1.5), Json(JsonArray{"obs"}), SOME_OBJECT}) {
        try {
            stream_contract::parse_settings(with("backend", bad));
            // Reached only when parse_settings returns normally.
            ADD_FAILURE() << "accepted " << utils::to_json(bad);
        } catch (const stream_contract::InvalidSetting& e) {
            EXPECT_EQ(e.key, "backend");
            EXPECT_EQ(e.value, bad);
        }
    }
}

// Fit follows the backend's rules, except that an unknown name such as "fill" falls back to
// contain instead of being refused. Set values that are not text, such as true or 2, are still
// refused.
TEST(PickFit, KnownNamesInAnyCaseAndContainOtherwise) {
    using stream_contract::Fit;
    const struct {
        Json value;
        Fit fit;
    } cases[] = {
        {"contain", Fit::contain}, {"cover", Fit::cover},      {"COVER", Fit::cover},
        {"Stretch", Fit::stretch}, {"fill", Fit::contain},     {" cover", Fit::contain},
        {"", Fit::contain},        {nullptr, Fit::contain},    {false, Fit::contain},
        {0, Fit::contain},         {EMPTY_LIST, Fit::contain},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stream_contract::parse_settings(with("fit", c.value)).fit, c.fit)
            << utils::to_json(c.value);
    utils::Config without = utils::DEFAULT_CONFIG;
    std::erase_if(without, [](const auto& kv) { return kv.first == "fit"; });
    EXPECT_EQ(stream_contract::parse_settings(without).fit, Fit::contain);
    for (const Json& bad : {Json(true), Json(2), Json(JsonArray{"cover"}), SOME_OBJECT})
        EXPECT_THROW(stream_contract::parse_settings(with("fit", bad)),
                     stream_contract::InvalidSetting)
            << utils::to_json(bad);
}

// output_format takes the parsed settings, the video's 640×360 size and its rate. Numeric zero and
// other unset values take the video's side, while the text "0" counts as set. Numbers are
// truncated toward zero, so -3.7 gives -3, and a negative size is passed on as it is. A rate of
// zero or less falls back to the video's rate, and to 30 when that is 0 or NaN.
TEST(OutputFormat, SettingsAgainstTheVideosOwnSizeAndRate) {
    using platform::CameraMode;
    const double nan = std::nan("");
    const struct {
        const char* key;
        Json value;
        double source_fps;
        CameraMode expected;
    } cases[] = {
        // The defaults: 1280x720 at 30 whatever the video is.
        {"fps", 30, 25, {1280, 720, 30}},
        // Unset width or height: the video's own.
        {"output_width", 0, 25, {640, 720, 30}},
        {"output_width", nullptr, 25, {640, 720, 30}},
        {"output_width", "", 25, {640, 720, 30}},
        {"output_height", false, 25, {1280, 360, 30}},
        {"output_height", EMPTY_LIST, 25, {1280, 360, 30}},
        // Integers: fraction dropped toward zero, true as 1, texts holding an integer.
        {"output_width", 640.9, 25, {640, 720, 30}},
        {"output_width", -3.7, 25, {-3, 720, 30}},
        {"output_width", true, 25, {1, 720, 30}},
        {"output_width", "800", 25, {800, 720, 30}},
        {"output_height", " +600\n", 25, {1280, 600, 30}},
        {"output_height", "-2", 25, {1280, -2, 30}},
        // The text "0" is set, and converts to 0.
        {"output_width", "0", 25, {0, 720, 30}},
        // Rates: unset, zero or less fall back to the video's rate, or 30 when it has none.
        {"fps", nullptr, 25, {1280, 720, 25}},
        {"fps", 0, 25, {1280, 720, 25}},
        {"fps", -5, 25, {1280, 720, 25}},
        {"fps", "0", 25, {1280, 720, 25}},
        {"fps", nullptr, 0, {1280, 720, 30}},
        {"fps", -1.5, 0, {1280, 720, 30}},
        {"fps", nullptr, nan, {1280, 720, 30}},
        {"fps", 29.97, 25, {1280, 720, 29.97}},
        {"fps", " 12.5 ", 25, {1280, 720, 12.5}},
        {"fps", "60", 25, {1280, 720, 60}},
        {"fps", "1e2", 25, {1280, 720, 100}},
        {"fps", true, 25, {1280, 720, 1}},
    };
    for (const auto& c : cases) {
        const CameraMode got = streamer::output_format(
            stream_contract::parse_settings(with(c.key, c.value)), {640, 360}, c.source_fps);
        EXPECT_EQ(got, c.expected) << c.key << " = " << utils::to_json(c.value) << " gave "
                                   << got.width << "x" << got.height << "@" << got.fps;
    }
}

// Integer keys refuse texts with a fraction or exponent ("12.5", "1e3"), although the rate takes
// "1e2". They also refuse numbers beyond int range such as 1e300 and 2^63, as well as infinities
// and NaN. The rate refuses the texts "nan" and "inf".
TEST(OutputFormat, ValuesThatAreNoNumberAreInvalidSettings) {
    const struct {
        const char* key;
        Json value;
    } cases[] = {
        {"output_width", "abc"},
        {"output_width", "12.5"},  // a text must hold an integer
        {"output_width", "1e3"},
        {"output_width", SOME_LIST},
        {"output_width", SOME_OBJECT},
        {"output_width", 1e300},
        {"output_width", std::numeric_limits<double>::infinity()},
        {"output_width", std::nan("")},
        {"output_height", std::uint64_t{1} << 63},
        {"output_height", "+-5"},
        {"fps", "abc"},
        {"fps", "nan"},
        {"fps", "inf"},
        {"fps", std::nan("")},
        {"fps", -std::numeric_limits<double>::infinity()},
        {"fps", SOME_LIST},
        {"fps", SOME_OBJECT},
    };
    for (const auto& c : cases) {
        try {
            // The try covers both calls, so the refusal may come from reading the settings or from
            // output_format.
            streamer::output_format(stream_contract::parse_settings(with(c.key, c.value)),
                                    {640, 360}, 25);
            ADD_FAILURE() << c.key << " = " << utils::to_json(c.value) << " accepted";
        } catch (const stream_contract::InvalidSetting& e) {
            EXPECT_EQ(e.key, c.key);
            // NaN never equals itself: compare the text the log would show.
            EXPECT_EQ(utils::to_json(e.value), utils::to_json(c.value));
        }
    }
}

// Null, false and blank text turn sound off, and true or "default" in any case gives the system
// default. "virtual" in any case, with or without padding, gives the virtual microphone. Other
// text is trimmed into a device name. Any other type is invalid and keeps its JSON text, so 7
// becomes "7".
TEST(SoundSetting, OffDefaultVirtualOrANamedDevice) {
    const struct {
        Json value;
        SoundOutput expected;
    } cases[] = {
        {nullptr, {Kind::off, ""}},
        {false, {Kind::off, ""}},
        {"", {Kind::off, ""}},
        {"  ", {Kind::off, ""}},
        {true, {Kind::system_default, ""}},
        {"default", {Kind::system_default, ""}},
        {"Default", {Kind::system_default, ""}},
        {"virtual", {Kind::virtual_microphone, ""}},
        {" VIRTUAL ", {Kind::virtual_microphone, ""}},
        {"USB Headset", {Kind::named, "USB Headset"}},
        {" 扬声器 ", {Kind::named, "扬声器"}},
        {7, {Kind::invalid, "7"}},
        {utils::JsonArray{Json("default")}, {Kind::invalid, "[\"default\"]"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stream_contract::sound_output(c.value), c.expected)
            << utils::to_json_line(c.value);
    // The default config leaves sound off until audio_output is set.
    utils::Config cfg = utils::DEFAULT_CONFIG;
    EXPECT_EQ(stream_contract::parse_settings(cfg).sound.kind, Kind::off);
    utils::set(cfg, "audio_output", "virtual");
    EXPECT_EQ(stream_contract::parse_settings(cfg).sound.kind, Kind::virtual_microphone);
}

// A device whose name equals the text wins. Otherwise the text is looked for, ignoring case,
// inside names and descriptions. So "usb" picks the device named usb rather than
// alsa_output.usb-headset, and "hdmi" matches nothing.
TEST(SoundOutputChoice, ExactNameFirstThenNameOrDescriptionInAnyCase) {
    const std::vector<platform::AudioDevice> devices{
        {"alsa_output.pci.analog-stereo", "Built-in Audio Analog Stereo"},
        {"alsa_output.usb-headset", "USB Headset 耳机"},
        {"usb", "Null Output"},
    };
    const struct {
        const char* text;
        const char* chosen;  // nullptr: none
    } cases[] = {
        {"usb", "usb"},  // a name given whole wins over one that merely contains it
        {"HEADSET", "alsa_output.usb-headset"},
        {"耳机", "alsa_output.usb-headset"},
        {"analog-stereo", "alsa_output.pci.analog-stereo"},
        {"built-in audio", "alsa_output.pci.analog-stereo"},
        {"hdmi", nullptr},
    };
    for (const auto& c : cases) {
        // An empty optional means no device matched.
        const auto chosen = stream_contract::choose_audio_output(devices, c.text);
        if (c.chosen) {
            ASSERT_TRUE(chosen) << c.text;
            EXPECT_EQ(chosen->name, c.chosen) << c.text;
        } else {
            EXPECT_FALSE(chosen) << c.text;
        }
    }
}
