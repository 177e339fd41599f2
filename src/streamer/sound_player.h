// The video's sound played on the picture's clock, on a thread of its own: the sample of the
// video's moment t is heard when the camera shows the frame of moment t, the device's latency
// read from the device and its clock followed by resampling. A sound that cannot play (no
// device, no server, undecodable) is told once and the picture goes on; the sound comes back by
// itself once its device does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <optional>
#include <vector>

#include "platform/audio.h"
#include "stream_contract/settings.h"

namespace streamer {

using stream_contract::SoundOutput;

class SoundPlayer {
  public:
    using Clock = std::chrono::steady_clock;
    // Tells the user of a failure (once per kind of failure).
    using Notify = std::function<void(const std::string& text)>;

    SoundPlayer(std::string path, SoundOutput output, bool loop, double camera_fps, Notify notify);
    // Ends the sound with the picture: a few milliseconds' fade, nothing left queued.
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    // Camera frame `index` (0 the first) went out at `sent`. Any thread; never blocks.
    void frame_sent(std::int64_t index, Clock::time_point sent);

  private:
    void _run();

    std::string _path;
    SoundOutput _output;
    bool _loop;
    double _camera_fps;
    Notify _notify;
    // The latest frame sent: the picture's clock.
    std::mutex _lock;
    std::condition_variable _wake;
    std::int64_t _frame = -1;
    Clock::time_point _frame_sent;
    bool _stopping = false;
    std::thread _thread;  // last: started once everything above is set
};

}  // namespace streamer
