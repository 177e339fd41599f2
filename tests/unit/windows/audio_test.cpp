// The WASAPI backend against Wine's own sound driver (winepulse) and a private PulseAudio server
// that tests/windows/sound_units.py starts with two null sinks: "Null Output" (the default) and
// "CABLE Input (VB-Audio Virtual Cable)". AudioWithoutServer runs where no server answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"

namespace {

using namespace std::chrono_literals;
using platform::AudioDevice;
using platform::AudioTiming;

const std::string CABLE = "CABLE Input (VB-Audio Virtual Cable)";
const std::string NULL_OUTPUT = "Null Output";

std::string name_described(const std::string& description) {
    for (const AudioDevice& device : platform::list_audio_outputs())
        if (device.description == description) return device.name;
    return "";
}

// A 440 Hz tone of `frames` frames in the output's format.
std::vector<float> tone(const platform::AudioFormat& format, std::size_t frames,
                        std::size_t first = 0) {
    std::vector<float> samples(frames * static_cast<std::size_t>(format.channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < format.channels; ++c)
            samples[i * static_cast<std::size_t>(format.channels) + static_cast<std::size_t>(c)] =
                0.3f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440 *
                                                   static_cast<double>(first + i) / format.rate));
    return samples;
}

void check_order(const AudioTiming& t) {
    EXPECT_LE(0, t.played);
    EXPECT_LE(t.played, t.committed);
    EXPECT_LE(t.committed, t.written);
}

TEST(Audio, ListsEachOutputByItsDescription) {
    const std::vector<AudioDevice> outputs = platform::list_audio_outputs();
    std::vector<std::string> descriptions, names;
    for (const AudioDevice& device : outputs) {
        descriptions.push_back(device.description);
        names.push_back(device.name);
        EXPECT_FALSE(device.name.empty());
    }
    EXPECT_NE(std::find(descriptions.begin(), descriptions.end(), NULL_OUTPUT), descriptions.end());
    EXPECT_NE(std::find(descriptions.begin(), descriptions.end(), CABLE), descriptions.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(Audio, TheVirtualMicrophoneIsTheCablesRecordingEnd) {
    const auto microphone = platform::ensure_virtual_microphone();
    ASSERT_TRUE(microphone.has_value());
    EXPECT_EQ(microphone->output_device, name_described(CABLE));
    EXPECT_EQ(microphone->microphone, "CABLE Output (VB-Audio Virtual Cable)");
    // A cable is the user's installation: removing ours leaves it.
    platform::remove_virtual_microphone();
    EXPECT_EQ(name_described(CABLE), microphone->output_device);
}

TEST(Audio, PlaysOnTheDevicesClockAndDrains) {
    auto output = platform::open_audio_output("", {48000, 2}, "Framewarden");
    const platform::AudioFormat format = platform::audio_output_format(*output);
    ASSERT_GT(format.rate, 0);
    ASSERT_GT(format.channels, 0);
    const std::string device = platform::audio_output_device(*output);
    bool listed = false;
    for (const AudioDevice& d : platform::list_audio_outputs()) listed |= d.name == device;
    EXPECT_TRUE(listed) << device;

    // Nothing written, nothing played: the stream starts with the first write.
    AudioTiming before = platform::audio_timing(*output);
    EXPECT_EQ(before.written, 0);
    EXPECT_EQ(before.played, 0);

    const auto frames = static_cast<std::size_t>(format.rate) * 3 / 2;  // 1.5 s
    std::size_t sent = 0;
    std::vector<AudioTiming> timings;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (sent < frames && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(platform::wait_audio_writable(*output, 1, 1000ms));
        const std::size_t n = std::min(frames - sent, platform::audio_writable_frames(*output));
        const std::vector<float> samples = tone(format, n, sent);
        platform::write_audio(*output, samples.data(), n);
        sent += n;
        timings.push_back(platform::audio_timing(*output));
        check_order(timings.back());
        EXPECT_EQ(timings.back().written, static_cast<std::int64_t>(sent));
    }
    ASSERT_EQ(sent, frames);
    // The device's clock moves on, never faster than the device plays. (Slower it may: Wine's
    // driver moves it a period each time its timer thread wakes, which a busy machine wakes
    // late.)
    const AudioTiming& a = timings[timings.size() / 3];
    const AudioTiming& b = timings.back();
    const double seconds = std::chrono::duration<double>(b.read_at - a.read_at).count();
    ASSERT_GT(seconds, 0.2);
    EXPECT_GT(b.played, a.played);
    EXPECT_LT(static_cast<double>(b.played - a.played) / seconds, format.rate * 1.1);
    for (std::size_t i = 1; i < timings.size(); ++i) {
        EXPECT_LE(timings[i - 1].played, timings[i].played);
        EXPECT_LE(timings[i - 1].read_at, timings[i].read_at);
    }
    // A moment read lies in the past, never in the future.
    EXPECT_LE(b.read_at, std::chrono::steady_clock::now());

    EXPECT_TRUE(platform::drain_audio(*output, 5000ms));
    const AudioTiming drained = platform::audio_timing(*output);
    EXPECT_EQ(drained.played, static_cast<std::int64_t>(frames));
    EXPECT_EQ(drained.committed, static_cast<std::int64_t>(frames));
    platform::close_audio_output(std::move(output));
}

TEST(Audio, ReplacingKeepsWhatTheDeviceTookAndDropsTheRest) {
    auto output = platform::open_audio_output("", {48000, 2}, "Framewarden");
    const platform::AudioFormat format = platform::audio_output_format(*output);
    const auto rate = static_cast<std::size_t>(format.rate);
    const std::size_t first = platform::audio_writable_frames(*output);
    ASSERT_GE(first, rate / 50);
    std::vector<float> samples = tone(format, first);
    platform::write_audio(*output, samples.data(), first);
    AudioTiming t = platform::audio_timing(*output);
    ASSERT_EQ(t.written, static_cast<std::int64_t>(first));
    ASSERT_LT(t.committed, t.written) << "everything went to the engine at once";

    // From a frame not yet taken: written ends where the replacement ends.
    const std::int64_t from = t.written - 20;
    const std::vector<float> ten = tone(format, 10);
    platform::replace_audio(*output, from, ten.data(), 10);
    t = platform::audio_timing(*output);
    EXPECT_EQ(t.written, from + 10);
    check_order(t);

    // From the very start: the frames the device took stay, the rest of the samples follow them.
    const std::vector<float> again = tone(format, first);
    platform::replace_audio(*output, 0, again.data(), first);
    t = platform::audio_timing(*output);
    EXPECT_EQ(t.written, static_cast<std::int64_t>(first));
    check_order(t);

    // Past the end: silence up to `from`, then the samples.
    platform::replace_audio(*output, t.written + 5, ten.data(), 10);
    EXPECT_EQ(platform::audio_timing(*output).written, static_cast<std::int64_t>(first) + 15);

    EXPECT_THROW(platform::write_audio(*output, samples.data(),
                                       platform::audio_writable_frames(*output) + 1),
                 std::invalid_argument);
    // Closing drops what is queued at once.
    const auto start = std::chrono::steady_clock::now();
    platform::close_audio_output(std::move(output));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Audio, ANamedDeviceIsThatDeviceAndAnUnknownOneIsRefused) {
    const std::string cable = name_described(CABLE);
    ASSERT_FALSE(cable.empty());
    auto output = platform::open_audio_output(cable, {48000, 2}, "Framewarden");
    EXPECT_EQ(platform::audio_output_device(*output), cable);
    const platform::AudioFormat format = platform::audio_output_format(*output);
    const std::vector<float> samples = tone(format, static_cast<std::size_t>(format.rate) / 20);
    platform::write_audio(*output, samples.data(), samples.size() / format.channels);
    EXPECT_TRUE(platform::drain_audio(*output, 5000ms));
    platform::close_audio_output(std::move(output));

    EXPECT_THROW(
        platform::open_audio_output("{0.0.0.00000000}.{no-such-device}", {48000, 2}, "Framewarden"),
        std::runtime_error);
}

TEST(AudioWithoutServer, NoOutputsAndOpeningTheDefaultFails) {
    EXPECT_TRUE(platform::list_audio_outputs().empty());
    EXPECT_FALSE(platform::ensure_virtual_microphone().has_value());
    try {
        platform::open_audio_output("", {48000, 2}, "Framewarden");
        ADD_FAILURE() << "opened an output without a sound server";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("GetDefaultAudioEndpoint"), std::string::npos)
            << e.what();
    }
}

}  // namespace
