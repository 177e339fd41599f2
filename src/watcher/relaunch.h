// When the watcher may launch the streamer again after it ended by itself: a child that ends
// soon after it started failed at something a retry rarely mends (no video, no camera driver),
// so each such end doubles the wait before the next try instead of relaunching at every tick.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "utils/config.h"

namespace watcher {

using Clock = std::chrono::steady_clock;

// A child that ends within this long of its start counts as a quick end.
constexpr double QUICK_END_SECONDS = 10;
// A child that ran this long clears the count of quick ends.
constexpr double HEALTHY_RUN_SECONDS = 30;
// The longest wait between two tries.
constexpr double MAX_WAIT_SECONDS = 60;

class Backoff {
  public:
    // A child ended by itself `ran_seconds` after it started; the watcher ticks every
    // `tick_seconds`. After the n-th quick end in a row the next try waits 2^n ticks.
    void child_ended(double ran_seconds, double tick_seconds, Clock::time_point now);
    // Something changed that may mend the failure (the settings, a start by hand, the partner
    // application gone): the next try may come at once. The count of quick ends is kept.
    void end_wait();
    // Forgets every quick end, as a child that ran long enough does.
    void reset();
    bool may_launch(Clock::time_point now) const;
    // Quick ends in a row so far.
    int quick_ends() const { return _quick_ends; }

  private:
    int _quick_ends = 0;
    std::optional<Clock::time_point> _not_before;
};

// A failure worth a word to the user, who can mend it.
struct Notice {
    std::string cause;  // the same cause is told once, until another one comes
    std::string text;
};

// What to tell the user of a child that ended by itself with `code`, after `quick_ends` quick
// ends in a row (this one included); none when a retry may still mend it. `cfg` is the
// configuration it was started with; `camera_held`: another program holds the camera it asked
// for, which only that program can give back.
std::optional<Notice> notice_for(int code, int quick_ends, const utils::Config& cfg,
                                 bool camera_held);

}  // namespace watcher
