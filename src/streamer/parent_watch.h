// A watch on the streamer's parent, the process that started it, on a thread of its own: the frame
// loop may be blocked in a camera write or a decode that never returns, and must still not
// outlive it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace streamer {

// What the watch does after one look at the parent.
enum class ParentWatchAction {
    none,
    stop_stream,  // the parent has just been seen gone: the frame loop is asked to end
    end_process,  // the frame loop has not ended within the grace since
};

// The watch's rule, apart from its thread and clock: the stream is asked to end once, when the
// parent is first seen gone, and the process ended once, a grace after that.
class ParentWatchRule {
  public:
    explicit ParentWatchRule(double grace_seconds) : _grace(grace_seconds) {}

    // One look at `now` (seconds on a steady clock) with what the parent's probe said.
    ParentWatchAction look(double now, bool parent_gone);

  private:
    double _grace;
    bool _seen_gone = false, _ended = false;
    double _gone_since = 0;
};

class ParentWatch {
  public:
    struct Timing {
        double every = 0.25;  // seconds between looks
        double grace = 3.0;   // seconds the frame loop has to end once asked
    };

    // Looks with `gone` every `timing.every` seconds on a thread of its own; calls `overdue`
    // there once the stream has not ended within the grace (it is expected to end the process).
    // `gone` and `overdue` must be callable from any thread.
    ParentWatch(std::function<bool()> gone, std::function<void()> overdue, Timing timing);
    // Stops the watch and waits for its thread: at most the look it is taking.
    ~ParentWatch();
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

    // True once the parent has been seen gone: the frame loop's sign to end. Any thread.
    bool stream_must_end() const { return _must_end.load(); }

  private:
    void _run();

    std::function<bool()> _gone;
    std::function<void()> _overdue;
    Timing _timing;
    std::atomic<bool> _must_end{false};
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::thread _thread;  // last: started once everything it uses is in place
};

}  // namespace streamer
