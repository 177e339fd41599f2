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
#include "relaunch.h"
#include "utils.h"

namespace watcher {

class Watcher {
  public:
    using StateCallback = std::function<void(bool streaming)>;
    // What the user should be told of a failure they can mend; already logged. Must not block.
    using NoticeCallback = std::function<void(const std::string& text)>;

    // No thread is started.
    explicit Watcher(utils::SharedConfig& cfg, StateCallback on_state_change = {},
                     NoticeCallback on_notice = {});
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // A start asked by the user: it comes at once, whatever earlier failures made the watcher
    // wait; none once stop() was called.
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
    // How a child that ended by itself ended, and the quick ends in a row with it.
    struct Ended {
        int code;
        int quick_ends;
    };
    // Takes in a child that ended by itself: its one WARNING and the wait before the next
    // launch.
    Ended _child_ended_locked();
    void _tell(const relaunch::Notice& notice);
    // Whether another program holds the camera `cfg` asks for (see platform/camera_mode.h).
    static bool _camera_held(const utils::Config& cfg);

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
    bool _stop_asked();

    utils::SharedConfig& cfg;
    StateCallback on_state_change;
    NoticeCallback on_notice;

    // Guards proc, _stopping and _started; see watcher.cpp for how the two threads share them.
    mutable std::mutex _mutex;
    std::condition_variable _stop_finished;
    platform::ChildHandle proc;
    bool _stopping = false;
    std::chrono::steady_clock::time_point _started;
    relaunch::Backoff _backoff;
    // config.json as last seen by a tick: a change ends a wait after failed launches.
    std::optional<utils::FileStamp> _config_seen;
    // The cause of the last notice shown; the same one is not shown again until it changes.
    std::string _noticed;  // monitoring thread
    std::atomic<bool> _interval_warned{false};

    // The manual-reset stop event of the monitoring loop.
    std::mutex _event_mutex;
    std::condition_variable _event_cv;
    bool _stop_event = false;
};

}  // namespace watcher
