/*
 * Works out when each frame is due on the steady clock, counted from a fixed start, and sleeps the
 * calling thread until then; next_due keeps the start and count between calls and resets both when
 * the caller falls too far behind.
 */
#include "streamer/send_schedule.h"

#include <cmath>
#include <stdexcept>
#include <thread>

namespace streamer {

namespace {

SendSchedule::Clock::duration seconds(double s) {
    return std::chrono::round<SendSchedule::Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

SendSchedule::SendSchedule(double fps) : _fps(fps), _interval(seconds(1.0 / fps)) {
    if (!(fps > 0) || !std::isfinite(fps))
        throw std::invalid_argument("frame rate must be positive and finite");
}

SendSchedule::Clock::time_point SendSchedule::next_due(Clock::time_point now) {
    if (_index >= 0) {
        ++_index;
        // Each due time is computed from the start, never from the previous one.
        const Clock::time_point due = _start + seconds(static_cast<double>(_index) / _fps);
        // E.g. at 30 fps frame 3 is due 100 ms after the start; called at 140 ms it is 40 ms late,
        // over the 33.3 ms interval, so the schedule restarts at now.
        if (now - due <= _interval) return due;
    }
    _start = now;
    _index = 0;
    return now;
}

void wait_for_frame(SendSchedule& schedule) {
    std::this_thread::sleep_until(schedule.next_due(SendSchedule::Clock::now()));
}

}  // namespace streamer
