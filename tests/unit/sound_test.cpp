// The sound's portable units: the setting, the choice of a device, and keeping in step with a
// device whose clock is not the system's.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "streamer/settings.h"
#include "streamer/sound_clock.h"
#include "streamer/sound_player.h"
#include "utils/supervision.h"

using streamer::SoundOutput;
using Kind = streamer::SoundOutput::Kind;
using utils::Json;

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
        EXPECT_EQ(streamer::sound_output(c.value), c.expected) << utils::to_json_line(c.value);
    utils::Config cfg = utils::DEFAULT_CONFIG;
    EXPECT_EQ(streamer::parse_settings(cfg).sound.kind, Kind::off);
    utils::set(cfg, "audio_output", "virtual");
    EXPECT_EQ(streamer::parse_settings(cfg).sound.kind, Kind::virtual_microphone);
}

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
        const auto chosen = streamer::choose_audio_output(devices, c.text);
        if (c.chosen) {
            ASSERT_TRUE(chosen) << c.text;
            EXPECT_EQ(chosen->name, c.chosen) << c.text;
        } else {
            EXPECT_FALSE(chosen) << c.text;
        }
    }
}

namespace {

// A device whose crystal runs `ppm` off the system's, played by the sound clock for `seconds`,
// as the player does: every 10 ms a reading of the error (with a millisecond of jitter), then
// the stretch applied. Returns the largest error after the first minute, in seconds.
double worst_error_after_settling(double ppm, double seconds, double start_error) {
    streamer::SoundClock clock;
    std::mt19937 random(42);
    std::normal_distribution<double> jitter(0, 0.001);
    constexpr double STEP = 0.010;
    double error = start_error;  // the sound's lead over the picture, truly
    double stretch_ppm = 0;
    double worst = 0;
    for (double t = 0; t < seconds; t += STEP) {
        const streamer::SoundClock::Step step = clock.update(error + jitter(random), STEP);
        error += step.jump_seconds;  // a skip of the sound or silence first
        stretch_ppm = step.stretch_ppm;
        // Over the step the device plays STEP * (1 + ppm) of its frames, each standing for
        // 1 / (1 + stretch) of the sound: the sound runs on by that against the picture's STEP.
        error += STEP * ((1 + ppm * 1e-6) / (1 + stretch_ppm * 1e-6) - 1);
        if (t > 60) worst = std::max(worst, std::abs(error));
    }
    return worst;
}

}  // namespace

TEST(SoundClock, FollowsADeviceClock500PpmOffForAnHour) {
    for (const double ppm : {-500.0, -120.0, 0.0, 300.0, 500.0}) {
        EXPECT_LT(worst_error_after_settling(ppm, 3600, 0.0), 0.005) << ppm;
        // From a start far off: a jump, then the slide.
        EXPECT_LT(worst_error_after_settling(ppm, 600, 0.3), 0.005) << ppm;
    }
}

TEST(SoundClock, JumpsOnlyWhenFarOffAndSlidesGentlyOtherwise) {
    streamer::SoundClock clock;
    // The first reading places the sound: a lead is waited out with silence, a lag skipped.
    EXPECT_DOUBLE_EQ(clock.update(0.2, 0).jump_seconds, -0.2);
    const auto small = clock.update(0.004, 0.01);
    EXPECT_EQ(small.jump_seconds, 0);
    EXPECT_GT(small.stretch_ppm, 0);  // ahead: played longer, so it falls back
    EXPECT_LE(small.stretch_ppm, streamer::SoundClock::MAX_PPM);
    EXPECT_LT(clock.update(-0.004, 0.01).stretch_ppm, small.stretch_ppm);
    EXPECT_DOUBLE_EQ(clock.update(-0.1, 0.01).jump_seconds, 0.1);
    // A new device: placed again.
    clock.restart();
    EXPECT_DOUBLE_EQ(clock.update(0.003, 0.01).jump_seconds, -0.003);
}

TEST(DevicePosition, TheReadingsUpperEnvelopeRunOnAtTheDevicesRate) {
    constexpr double RATE = 48000;
    streamer::DevicePosition position(RATE);
    // Not started yet: its first readings stay where they are and say nothing of its pace.
    EXPECT_DOUBLE_EQ(position.update(0.00, 0), 0);
    EXPECT_DOUBLE_EQ(position.update(0.05, 0), 0);
    // Then a server that tells its position as of its last 1024-frame block: each reading up to
    // a block behind; the envelope is the true position to within a few frames.
    for (int i = 0; i < 400; ++i) {
        const double t = 0.1 + i * 0.0123;
        const double truth = (t - 0.1) * RATE;
        const auto told = static_cast<std::int64_t>(std::floor(truth / 1024) * 1024);
        const double estimate = position.update(t, told);
        EXPECT_LE(estimate, truth + 1) << t;
        if (t > 0.6) {
            EXPECT_GT(estimate, truth - 64) << t;
        }
    }
}

TEST(StreamerNotice, TakenOnceAndGone) {
    utils::post_notice("视频的声音无法播放，只推送画面: no server");
    EXPECT_EQ(utils::take_notice(), "视频的声音无法播放，只推送画面: no server");
    EXPECT_EQ(utils::take_notice(), std::nullopt);
}
