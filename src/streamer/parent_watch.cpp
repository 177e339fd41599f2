/*
 * Watches the parent on a thread of its own. _run wakes every _timing.every seconds, asks _gone,
 * and passes the answer with a steady-clock time to ParentWatchRule, which sets _must_end once
 * and, a grace later, has _overdue called once. The destructor sets _stopping under _mutex and
 * wakes the wait, so the thread returns without waiting out the interval.
 */
#include "streamer/parent_watch.h"

#include <chrono>

namespace streamer {

ParentWatchAction ParentWatchRule::look(double now, bool parent_gone) {
    if (!_seen_gone) {
        if (!parent_gone) return ParentWatchAction::none;
        _seen_gone = true;
        _gone_since = now;
        return ParentWatchAction::stop_stream;
    }
    // Once the parent has been seen gone, its later state is ignored. With a grace of 3 and the
    // first gone look at 10.0, looks before 13.0 give none, the first look at 13.0 or after gives
    // end_process, and every look after that gives none.
    if (_ended || now - _gone_since < _grace) return ParentWatchAction::none;
    _ended = true;
    return ParentWatchAction::end_process;
}

ParentWatch::ParentWatch(std::function<bool()> gone, std::function<void()> overdue, Timing timing)
    : _gone(std::move(gone)),
      _overdue(std::move(overdue)),
      _timing(timing),
      _thread([this] { _run(); }) {}

ParentWatch::~ParentWatch() {
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
}

void ParentWatch::_run() {
    using clock = std::chrono::steady_clock;
    const auto every = std::chrono::duration<double>(_timing.every);
    ParentWatchRule rule(_timing.grace);
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_wake.wait_for(lock, every, [this] { return _stopping; })) return;
        const double now = std::chrono::duration<double>(clock::now().time_since_epoch()).count();
        switch (rule.look(now, _gone())) {
            case ParentWatchAction::none:
                break;
            case ParentWatchAction::stop_stream:
                _must_end.store(true);
                break;
            case ParentWatchAction::end_process:
                // Held under the lock: a stream that ends now waits in the destructor, and the
                // process ends either way.
                _overdue();
                break;
        }
    }
}

}  // namespace streamer
