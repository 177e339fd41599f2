// The watcher: starts, stops and restarts the streamer child as the partner application comes
// and goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/child.h"
#include "utils.h"

namespace watcher {

class Watcher {
  public:
    using StateCallback = std::function<void(bool streaming)>;

    // No thread is started.
    explicit Watcher(utils::SharedConfig& cfg, StateCallback on_state_change = {});
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void start_streamer();
    void stop_streamer();
    void restart_streamer();

    // One monitoring step.
    void tick();
    // The monitoring loop; returns after stop(), once a running streamer has been stopped.
    void run();
    // Asks the loop to end; returns at once; any thread.
    void stop();

    bool streaming() const;
    bool partner_active() const;

    std::vector<std::string> _streamer_cmd() const;

  private:
    void _notify();

    // "check_interval" as seconds: 2 when it is not a number (one WARNING per watcher).
    double _check_interval();
    double _heartbeat_timeout();
    bool _running_locked() const;
    void _start_locked();
    // Takes the running child out of `proc` and marks a stop as under way; none when there is
    // nothing to stop or another thread is already stopping it.
    platform::ChildHandle _begin_stop_locked();
    // The stop sequence on a child taken by _begin_stop_locked, run without the lock held.
    void _finish_stop(platform::ChildHandle child);
    // Waits until the stop event is set or `seconds` have passed; true when it is set.
    bool _wait_stop_event(double seconds);

    utils::SharedConfig& cfg;
    StateCallback on_state_change;

    // Guards proc, _stopping and _started; see watcher.cpp for how the two threads share them.
    mutable std::mutex _mutex;
    std::condition_variable _stop_finished;
    platform::ChildHandle proc;
    bool _stopping = false;
    std::chrono::steady_clock::time_point _started;
    std::atomic<bool> _interval_warned{false};

    // The manual-reset stop event of the monitoring loop.
    std::mutex _event_mutex;
    std::condition_variable _event_cv;
    bool _stop_event = false;
};

}  // namespace watcher
