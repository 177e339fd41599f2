#include "streamer/sound_player.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "streamer/sound_clock.h"
#include "streamer/sound_source.h"

namespace streamer {

namespace {

using namespace std::chrono_literals;
using Clock = SoundPlayer::Clock;

// The longest wait for the device's request once it should have room: a stop waits no longer.
constexpr auto REQUEST_WAIT = 20ms;
// How much sooner than the device's room is due the thread wakes, so that it mostly meets the
// request as it comes, when the device's position just read is fresh.
constexpr double REQUEST_MARGIN_SECONDS = 0.010;
// How long a failed device rests before the next try.
constexpr auto RETRY_INTERVAL = 2s;
// The fade that ends the sound at a stop, and how far past what the device has taken it starts.
constexpr double FADE_SECONDS = 0.005;
constexpr double FADE_MARGIN_SECONDS = 0.003;
// What is kept of the samples written, for that fade.
constexpr double HISTORY_SECONDS = 0.5;
constexpr auto DRAIN_TIMEOUT = 500ms;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The last samples written, with their place on the device's timeline.
class History {
  public:
    void reset(int channels, std::size_t frames) {
        _channels = static_cast<std::size_t>(channels);
        _capacity = frames;
        _samples.clear();
    }
    void add(std::int64_t at, const float* samples, std::size_t frames) {
        if (at != _end) _samples.clear();
        _samples.insert(_samples.end(), samples, samples + frames * _channels);
        _end = at + static_cast<std::int64_t>(frames);
        // Cut back only once twice as much is kept: moving what is kept on each write would
        // cost more than the rest of the write.
        const std::size_t kept = _samples.size() / _channels;
        if (kept > 2 * _capacity)
            _samples.erase(
                _samples.begin(),
                _samples.begin() + static_cast<std::ptrdiff_t>((kept - _capacity) * _channels));
    }
    std::int64_t start() const {
        return _end - static_cast<std::int64_t>(_samples.size() / _channels);
    }
    std::int64_t end() const { return _end; }
    const float* at(std::int64_t position) const {
        return _samples.data() + static_cast<std::size_t>(position - start()) * _channels;
    }

  private:
    std::size_t _channels = 1, _capacity = 0;
    std::vector<float> _samples;
    std::int64_t _end = 0;
};

// Fades `frames` frames of `channels` channels from full to nothing.
void fade_out(float* samples, std::size_t frames, int channels) {
    for (std::size_t i = 0; i < frames; ++i) {
        const float gain = 1.0f - static_cast<float>(i + 1) / static_cast<float>(frames);
        for (int c = 0; c < channels; ++c) samples[i * channels + c] *= gain;
    }
}

}  // namespace

SoundPlayer::SoundPlayer(std::string path, SoundOutput output, bool loop, double camera_fps,
                         Notify notify)
    : _path(std::move(path)),
      _output(std::move(output)),
      _loop(loop),
      _camera_fps(camera_fps),
      _notify(std::move(notify)),
      _thread([this] { _run(); }) {}

SoundPlayer::~SoundPlayer() {
    {
        std::lock_guard lock(_lock);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
}

void SoundPlayer::frame_sent(std::int64_t index, Clock::time_point sent) {
    std::lock_guard lock(_lock);
    _frame = index;
    _frame_sent = sent;
}

namespace {

// The output the setting names, opened. Throws std::runtime_error with what a user reads.
platform::AudioOutputPtr open_output(const SoundOutput& output,
                                     const platform::AudioFormat& wanted) {
    std::string device;
    switch (output.kind) {
        case SoundOutput::Kind::system_default:
            break;
        case SoundOutput::Kind::virtual_microphone: {
            const std::optional<platform::VirtualMicrophone> microphone =
                platform::ensure_virtual_microphone();
            if (!microphone)
                throw std::runtime_error(
                    "没有找到虚拟音频线 (virtual audio cable)：请安装 VB-Audio Virtual Cable，"
                    "并在直播伴侣中选用 \"CABLE Output\" 作为麦克风");
            device = microphone->output_device;
            break;
        }
        case SoundOutput::Kind::named: {
            const std::optional<platform::AudioDevice> found =
                stream_contract::choose_audio_output(platform::list_audio_outputs(), output.text);
            if (!found)
                throw std::runtime_error("没有名称含 \"" + output.text + "\" 的声音输出设备");
            device = found->name;
            break;
        }
        default:
            throw std::logic_error("no sound output chosen");
    }
    return platform::open_audio_output(device, wanted, "Framewarden");
}

}  // namespace

void SoundPlayer::_run() {
    std::unique_ptr<SoundSource> source;
    try {
        source = SoundSource::open(_path, _loop);
    } catch (const UndecodableSound& e) {
        spdlog::warn("视频的声音无法解码，画面照常推流: {}", e.what());
        _notify("视频的声音无法解码，只推送画面: " + std::string(e.what()));
        return;
    }
    if (!source) return;  // a video without sound plays silently

    const auto stopping = [this] {
        std::lock_guard lock(_lock);
        return _stopping;
    };
    SoundClock clock;
    std::optional<DevicePosition> position;
    DevicePosition pictures(_camera_fps);
    const Clock::time_point epoch = Clock::now();
    History history;
    platform::AudioOutputPtr out;
    platform::AudioFormat format;
    std::vector<float> buffer;
    std::size_t chunk = 0;
    bool request_late = false;
    Clock::time_point last_update{};
    bool updated = false;
    double stretch_ppm = 0;
    bool failing = false, told = false;
    const auto failed = [&](const std::string& why) {
        out.reset();
        if (failing) return;
        failing = true;
        spdlog::warn("视频的声音无法播放，画面照常推流: {}", why);
        if (!told) _notify("视频的声音无法播放，只推送画面: " + why);
        told = true;
    };

    while (!stopping()) {
        if (!out) {
            try {
                out = open_output(_output, {source->rate(), source->channels()});
                format = platform::audio_output_format(*out);
                source->set_output(format.rate, format.channels);
                chunk = platform::audio_request_frames(*out);
                buffer.assign(2 * chunk * static_cast<std::size_t>(format.channels), 0.0f);
                history.reset(format.channels,
                              static_cast<std::size_t>(format.rate * HISTORY_SECONDS));
                clock.restart();
                position.emplace(format.rate);
                updated = false;
                if (failing)
                    spdlog::info("视频的声音已恢复: {}", platform::audio_output_device(*out));
                else
                    spdlog::info("视频的声音 -> {} ({} Hz, {} 声道)",
                                 platform::audio_output_device(*out), format.rate, format.channels);
                failing = false;
            } catch (const UndecodableSound& e) {
                spdlog::warn("视频的声音无法解码，画面照常推流: {}", e.what());
                _notify("视频的声音无法解码，只推送画面: " + std::string(e.what()));
                return;
            } catch (const std::exception& e) {
                failed(e.what());
                std::unique_lock lock(_lock);
                _wake.wait_for(lock, RETRY_INTERVAL, [this] { return _stopping; });
                continue;
            }
        }
        try {
            const std::size_t writable = platform::audio_writable_frames(*out);
            // A server may ask for less than it said it would: what it asked for is written once
            // the wait for a whole request is over.
            if (writable < chunk && !(request_late && writable > 0)) {
                // Asleep until the device has taken enough to ask for more (a stop wakes it), then
                // woken by the request itself.
                const double room_in =
                    static_cast<double>(chunk - writable) / format.rate - REQUEST_MARGIN_SECONDS;
                if (room_in > 0) {
                    std::unique_lock lock(_lock);
                    _wake.wait_for(lock, std::chrono::duration<double>(room_in),
                                   [this] { return _stopping; });
                }
                request_late = !platform::wait_audio_writable(*out, chunk, REQUEST_WAIT);
                continue;
            }
            request_late = false;
            std::int64_t frame;
            Clock::time_point sent;
            {
                std::lock_guard lock(_lock);
                frame = _frame;
                sent = _frame_sent;
            }
            if (frame < 0) {
                // No picture yet: nothing to be in step with.
                std::unique_lock lock(_lock);
                _wake.wait_for(lock, 5ms, [this] { return _stopping; });
                continue;
            }
            const platform::AudioTiming timing = platform::audio_timing(*out);
            // When the next frame written reaches the device (where a recording of it gets it),
            // and the picture's moment then.
            const double now = seconds(timing.read_at - epoch);
            // A device never takes more than it was given.
            const double reached = std::min(position->update(now, timing.committed, timing.written),
                                            static_cast<double>(timing.written));
            std::size_t frames = std::min(writable, buffer.size() / format.channels);
            if (!updated && !position->steady()) {
                // Silence until the device plays on at its rate: the sound starts where it is
                // heard.
                std::fill(buffer.begin(), buffer.begin() + frames * format.channels, 0.0f);
                platform::write_audio(*out, buffer.data(), frames);
                history.add(timing.written, buffer.data(), frames);
                continue;
            }
            const double heard =
                now + (static_cast<double>(timing.written) - reached) / format.rate;
            // The camera's frames are late at times, never early: their schedule is the
            // envelope of their sends, as a device's is of its readings.
            const double sent_at = seconds(sent - epoch);
            const double shown_frame =
                pictures.update(sent_at, frame, std::numeric_limits<std::int64_t>::max());
            const double picture = shown_frame / _camera_fps + heard - sent_at;
            // A position not yet settled is no ground for a change: the sound plays on as it was.
            SoundClock::Step step{0, stretch_ppm};
            if (position->settled()) {
                const double elapsed = updated ? seconds(timing.read_at - last_update) : 0;
                last_update = timing.read_at;
                updated = true;
                step = clock.update(source->moment() - picture, elapsed);
            }
            stretch_ppm = step.stretch_ppm;
            source->stretch(step.stretch_ppm);
            if (step.jump_seconds < 0) {
                // Early: silence until the picture catches up.
                frames = std::min<std::size_t>(
                    frames, static_cast<std::size_t>(-step.jump_seconds * format.rate) + 1);
                std::fill(buffer.begin(), buffer.begin() + frames * format.channels, 0.0f);
            } else {
                if (step.jump_seconds > 0) source->skip(step.jump_seconds);
                source->read(buffer.data(), frames);
            }
            platform::write_audio(*out, buffer.data(), frames);
            history.add(timing.written, buffer.data(), frames);
        } catch (const std::exception& e) {
            failed(e.what());
        }
    }

    if (!out) return;
    // The sound ends with the picture: what is queued past a few milliseconds from now is
    // replaced by a fade to silence.
    try {
        const platform::AudioTiming timing = platform::audio_timing(*out);
        const auto fade = static_cast<std::size_t>(FADE_SECONDS * format.rate);
        const std::int64_t from = std::max(
            timing.committed + static_cast<std::int64_t>(FADE_MARGIN_SECONDS * format.rate),
            history.start());
        std::vector<float> tail(fade * format.channels, 0.0f);
        if (from < history.end()) {
            const auto have =
                static_cast<std::size_t>(std::min<std::int64_t>(history.end() - from, fade));
            std::copy(history.at(from), history.at(from) + have * format.channels, tail.begin());
            fade_out(tail.data(), fade, format.channels);
            platform::replace_audio(*out, from, tail.data(), fade);
        } else {
            source->read(tail.data(), fade);
            fade_out(tail.data(), fade, format.channels);
            platform::write_audio(*out, tail.data(),
                                  std::min(fade, platform::audio_writable_frames(*out)));
        }
        platform::drain_audio(*out, DRAIN_TIMEOUT);
        platform::close_audio_output(std::move(out));
    } catch (const std::exception& e) {
        spdlog::warn("停止视频的声音时出错: {}", e.what());
    }
}

}  // namespace streamer
