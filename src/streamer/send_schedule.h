// When each frame goes to the camera: the pacing is the streamer's, whatever camera it feeds.
#pragma once

#include <chrono>
#include <cstdint>

namespace streamer {

// The absolute schedule of the frames on the monotonic clock: frame n is due at
// start + n / fps, the start being the first frame, so waits never add up to drift.
class SendSchedule {
  public:
    using Clock = std::chrono::steady_clock;

    // `fps` must be positive and finite; throws std::invalid_argument otherwise.
    explicit SendSchedule(double fps);

    // When the next frame is due, given the time now. The first frame is due at once; when more
    // than one frame interval late, the schedule restarts at now rather than bursting to catch up.
    Clock::time_point next_due(Clock::time_point now);

  private:
    double _fps;
    Clock::duration _interval;
    Clock::time_point _start{};
    std::int64_t _index = -1;
};

// Sleeps until the schedule's next frame is due. Never throws. Calling thread.
void wait_for_frame(SendSchedule& schedule);

}  // namespace streamer
