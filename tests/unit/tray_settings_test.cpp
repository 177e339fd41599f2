// The tray's settings: what each value of config.json reads as, by the rules the streamer reads
// it by, and the JSON kept as it was for saving.
#include "stream_contract/tray_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

using stream_contract::CameraDriver;
using stream_contract::CameraSide;
using stream_contract::Fit;
using stream_contract::tray_settings;
using stream_contract::VideoSetting;
using utils::Json;
using utils::JsonArray;
using utils::JsonObject;
using Kind = stream_contract::SoundOutput::Kind;

// The key keeps its place in DEFAULT_CONFIG and only its value changes.
utils::Config with(std::string_view key, Json value) {
    utils::Config cfg = utils::DEFAULT_CONFIG;
    utils::set(cfg, key, std::move(value));
    return cfg;
}

// This removes the key entirely, which can read differently from setting it to null, as auto_stop
// shows below.
utils::Config without(std::string_view key) {
    utils::Config cfg = utils::DEFAULT_CONFIG;
    std::erase_if(cfg, [&](const auto& kv) { return kv.first == key; });
    return cfg;
}

// NaN checks how values that are not finite numbers read.
const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

TEST(TraySettings, TheVideoIsATextAndAnyOtherValueIsNoFileShownAsItReads) {
    const struct {
        Json value;
        VideoSetting video;
    } cases[] = {
        {"/home/u/视频/clip.mp4", {"/home/u/视频/clip.mp4", "/home/u/视频/clip.mp4"}},
        {" clip.mp4 ", {" clip.mp4 ", " clip.mp4 "}},
        {"", {"", std::nullopt}},
        {nullptr, {"", std::nullopt}},
        {false, {"", std::nullopt}},
        {0, {"", std::nullopt}},
        {JsonArray{}, {"", std::nullopt}},
        {JsonObject{}, {"", std::nullopt}},
        // Values the streamer refuses: no file, but the menu shows what config.json holds.
        {7, {"", "7"}},
        {1.5, {"", "1.5"}},
        {true, {"", "True"}},
        {NOT_A_NUMBER, {"", "nan"}},
        {JsonArray{"a.mp4"}, {"", "[\"a.mp4\"]"}},
    };
    // Text, kept exactly as written, including spaces, is the only value that gives a path. Empty
    // or false-like values show nothing, while numbers, true, NaN and non-empty arrays show a text
    // of their own.
    for (const auto& c : cases)
        EXPECT_EQ(tray_settings(with("video_path", c.value)).video, c.video)
            << utils::to_json_line(c.value);
    // A missing key reads as a default VideoSetting.
    EXPECT_EQ(tray_settings(without("video_path")).video, VideoSetting{});
}

TEST(TraySettings, CameraSidesAsTheStreamerReadsThemAndOthersAsWritten) {
    const struct {
        Json value;
        // side pairs the number read, absent when the value cannot be read as one, with the
        // value's JSON text, which is kept only in that case.
        CameraSide side;
    } cases[] = {
        {1280, {1280, ""}},
        {"1080", {1080, ""}},
        {1920.7, {1920, ""}},
        {-4, {-4, ""}},
        {true, {1, ""}},
        {nullptr, {0, ""}},
        {false, {0, ""}},
        {0, {0, ""}},
        {"", {0, ""}},
        {"tall", {std::nullopt, "\"tall\""}},
        {"12.5", {std::nullopt, "\"12.5\""}},
        {JsonArray{Json(640)}, {std::nullopt, "[640]"}},
        {NOT_A_NUMBER, {std::nullopt, "NaN"}},
        {1e12, {std::nullopt, "1000000000000.0"}},
    };
    // Numbers and numeric text read as whole numbers, with 1920.7 cut to 1920 and negatives kept;
    // true reads as 1 and null, false or "" as 0. Fraction text, arrays, NaN and 1e12 give no
    // number.
    for (const auto& c : cases) {
        EXPECT_EQ(tray_settings(with("output_width", c.value)).width, c.side)
            << utils::to_json_line(c.value);
        EXPECT_EQ(tray_settings(with("output_height", c.value)).height, c.side)
            << utils::to_json_line(c.value);
    }
    // A missing side reads as 0, not as the default config's 1280.
    EXPECT_EQ(tray_settings(without("output_width")).width, (CameraSide{0, ""}));
}

TEST(TraySettings, TheFitIsContainUnlessItsTextNamesAnother) {
    const struct {
        Json value;
        Fit fit;
    } cases[] = {
        {"contain", Fit::contain}, {"COVER", Fit::cover},    {"Stretch", Fit::stretch},
        {"zoom", Fit::contain},    {" cover", Fit::contain}, {"", Fit::contain},
        {nullptr, Fit::contain},   {3, Fit::contain},        {JsonArray{"cover"}, Fit::contain},
    };
    // Only text naming a fit, in any case, counts: a leading space, an unknown word or a value
    // that is not text reads as contain.
    for (const auto& c : cases)
        EXPECT_EQ(tray_settings(with("fit", c.value)).fit, c.fit) << utils::to_json_line(c.value);
}

TEST(TraySettings, TheStreamersSettingsOnlyWhileEachOfThemCanServe) {
    const struct {
        const char* key;
        Json value;
        bool valid;
        std::optional<CameraDriver> driver;
    } cases[] = {
        {"backend", "auto", true, std::nullopt},
        {"backend", "OBS", true, CameraDriver::obs},
        {"backend", "UnityCapture", true, CameraDriver::unitycapture},
        {"backend", "dshow", true, std::nullopt},
        {"backend", nullptr, true, std::nullopt},
        {"backend", 7, false, std::nullopt},
        {"device", JsonArray{}, true, std::nullopt},
        {"device", 3, false, std::nullopt},
        {"fps", "NaN", false, std::nullopt},
        {"fit", 3, false, std::nullopt},
        {"video_path", 7, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // stream is present only when every value is one the streamer accepts. Its driver comes
        // from backend without regard to case, and "auto", "dshow" and null choose none.
        const auto settings = tray_settings(with(c.key, c.value));
        const std::string what = std::string(c.key) + " " + utils::to_json_line(c.value);
        ASSERT_EQ(settings.stream.has_value(), c.valid) << what;
        if (settings.stream) {
            EXPECT_EQ(settings.stream->driver, c.driver) << what;
        }
    }
    // A setting the streamer refuses leaves the tray's own reading of the others as it is.
    const auto refused = tray_settings(with("backend", 7));
    EXPECT_EQ(refused.width, (CameraSide{1280, ""}));
    EXPECT_EQ(refused.sound.kind, Kind::off);
}

TEST(TraySettings, TheSoundOutputAsTheStreamerReadsIt) {
    const struct {
        Json value;
        Kind kind;
        std::string text;
    } cases[] = {
        {nullptr, Kind::off, ""},
        {"Default", Kind::system_default, ""},
        {" virtual ", Kind::virtual_microphone, ""},
        {"analog stereo", Kind::named, "analog stereo"},
        {42, Kind::invalid, "42"},
    };
    // Text is trimmed and matched without regard to case against "default" and "virtual", other
    // text is kept as a named output, and a value that is not text is invalid, with its JSON text
    // kept.
    for (const auto& c : cases) {
        const auto sound = tray_settings(with("audio_output", c.value)).sound;
        EXPECT_EQ(sound.kind, c.kind) << utils::to_json_line(c.value);
        EXPECT_EQ(sound.text, c.text) << utils::to_json_line(c.value);
    }
}

TEST(TraySettings, TheWatchersIntervalFlagsAndKeywords) {
    const struct {
        Json value;
        std::optional<double> seconds;
        std::string written;
    } intervals[] = {
        {2, 2.0, ""},
        {0.5, 0.5, ""},
        {"2", std::nullopt, "\"2\""},
        {nullptr, std::nullopt, "null"},
        {true, std::nullopt, "true"},
        {NOT_A_NUMBER, std::nullopt, "NaN"},
    };
    // Only a JSON number gives seconds; anything else, even "2", leaves it empty and keeps its
    // JSON text for showing, while a number keeps no text.
    for (const auto& c : intervals) {
        const auto settings = tray_settings(with("check_interval", c.value));
        EXPECT_EQ(settings.check_interval, c.seconds) << utils::to_json_line(c.value);
        EXPECT_EQ(settings.check_interval_written, c.written) << utils::to_json_line(c.value);
    }

    const struct {
        Json value;
        bool on;
    } flags[] = {{true, true},   {"no", true}, {1, true},
                 {false, false}, {0, false},   {nullptr, false}};
    // Flags read by truth: any non-empty text, even "no", and 1 are on, while false, 0 and null
    // are off.
    for (const auto& c : flags) {
        const std::string what = utils::to_json_line(c.value);
        EXPECT_EQ(
            tray_settings(with("auto_start_streaming_when_partner_detected", c.value)).auto_start,
            c.on)
            << what;
        EXPECT_EQ(tray_settings(with("stop_streaming_when_partner_gone", c.value)).auto_stop, c.on)
            << what;
    }
    // A missing stop flag reads as on, unlike a null one.
    EXPECT_TRUE(tray_settings(without("stop_streaming_when_partner_gone")).auto_stop);

    // Partner detection reads the keywords itself, and refuses what it cannot use.
    EXPECT_EQ(tray_settings(with("target_processes", 5)).partner_keywords, Json(5));
    EXPECT_EQ(tray_settings(without("target_processes")).partner_keywords, Json(JsonArray{}));
}

TEST(TrayConfig, AChangeIsReadAgainAndTheJsonKeepsItsOrderForSaving) {
    utils::Config cfg = utils::DEFAULT_CONFIG;
    // A fit of 3 reads as contain but must stay 3 in the saved JSON.
    utils::set(cfg, "fit", 3);  // a hand edit, kept as it is
    stream_contract::TrayConfig shared(cfg);
    // settings() is read again after each set below.
    EXPECT_EQ(shared.settings().video, VideoSetting{});

    shared.set("video_path", "/videos/clip.mp4");
    shared.set("output_width", 720);
    shared.set("output_height", 1280);
    EXPECT_EQ(shared.settings().video.path, "/videos/clip.mp4");
    EXPECT_EQ(shared.settings().width, (CameraSide{720, ""}));
    EXPECT_EQ(shared.settings().height, (CameraSide{1280, ""}));

    utils::set(cfg, "video_path", "/videos/clip.mp4");
    utils::set(cfg, "output_width", 720);
    utils::set(cfg, "output_height", 1280);
    // Applying the same three sets to a plain copy must give identical text, so keys keep their
    // order and untouched values such as fit 3 survive.
    EXPECT_EQ(utils::config_text(shared.json()), utils::config_text(cfg));
}

}  // namespace
