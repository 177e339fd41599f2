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
#include "utils/config.h"
#include "utils/files.h"
#include "watcher/relaunch.h"

namespace watcher {

class Watcher {
  public:
    // After each tick that ran to its end: the state the menu shows may have changed. Must not
    // block.
    using StateCallback = std::function<void()>;
    // What the user should be told of a failure they can mend; already logged. Must not block.
    using NoticeCallback = std::function<void(const std::string& text)>;

    // No thread is started.
    explicit Watcher(utils::SharedConfig& cfg, StateCallback on_state_change = {},
                     NoticeCallback on_notice = {});
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // A start asked by the user: it comes at once, whatever earlier failures made the watcher
    // wait; none once end_loop() was called.
    void start_streamer();
    void stop_streamer();
    void restart_streamer();

    // The monitoring loop; returns after end_loop(), once a running streamer has been stopped.
    void run();
    // Asks the monitoring loop to end; returns at once; any thread.
    void end_loop();

    bool streaming() const;
    // Whether the last tick found the partner application running; false before the first.
    // Any thread, never waits.
    bool partner_active() const;

    // The command line of the streamer child.
    std::vector<std::string> streamer_command() const;

  private:
    // One monitoring step: gathers the facts, lets decide_tick (watcher/tick_rule.h) choose,
    // and carries it out.
    void _tick();
    void _notify();
    // How a child that ended by itself ended, and the quick ends in a row with it.
    struct Ended {
        int code;
        int quick_ends;
    };
    // Takes in a child that ended by itself: its one WARNING and the wait before the next
    // launch.
    Ended _child_ended_locked();
    void _tell(const Notice& notice);
    // Whether another program holds the camera `cfg` asks for (see platform/camera_mode.h).
    static bool _camera_held(const utils::Config& cfg);

    // "check_interval" as seconds: 2 when it is not a number (one WARNING per watcher).
    double _check_interval();
    double _heartbeat_timeout();
    bool _running_locked() const;
    void _start_locked();
    // Takes the running child out of `_child` and marks a stop as under way; none when there is
    // nothing to stop or another thread is already stopping it.
    platform::ChildHandle _begin_child_stop_locked();
    // The stop sequence on a child taken by _begin_child_stop_locked, run without the lock held.
    void _finish_child_stop(platform::ChildHandle child);
    // Waits until the stop event is set or `seconds` have passed; true when it is set.
    bool _wait_loop_end(double seconds);
    bool _loop_end_asked();

    utils::SharedConfig& _cfg;
    StateCallback _on_state_change;
    NoticeCallback _on_notice;

    // Guards _child, _child_stopping and _started; see watcher.cpp for how the two threads share
    // them.
    mutable std::mutex _mutex;
    std::condition_variable _child_stopped;
    platform::ChildHandle _child;
    bool _child_stopping = false;
    std::chrono::steady_clock::time_point _started;
    Backoff _backoff;
    // config.json as last seen by a tick: a change ends a wait after failed launches.
    std::optional<utils::FileStamp> _config_seen;
    // The cause of the last notice shown; the same one is not shown again until it changes.
    std::string _noticed;  // monitoring thread
    std::atomic<bool> _interval_warned{false};
    std::atomic<bool> _partner_active{false};

    // The manual-reset stop event of the monitoring loop.
    std::mutex _loop_mutex;
    std::condition_variable _loop_cv;
    bool _loop_ending = false;
};

}  // namespace watcher
