// The watcher's rule, apart from its thread, its lock and its I/O: what one monitoring step does
// with what it found.
#pragma once

#include <optional>

namespace watcher {

// What a tick knows when it decides.
struct TickFacts {
    bool partner_active = false;
    bool auto_start = false;  // "auto_start_streaming_when_partner_detected"
    bool auto_stop = false;   // "stop_streaming_when_partner_gone"
    // Another thread is stopping the child; that stop decides, and the next tick looks again.
    bool stop_under_way = false;
    // The child runs; one that ended by itself has already been taken in.
    bool running = false;
    // Quick ends in a row still hold the next launch back (watcher::Backoff).
    bool launch_held_back = false;
    // config.json is not what the last tick saw.
    bool config_changed = false;
    // Seconds since the last heartbeat of any streamer; none without a heartbeat file.
    std::optional<double> heartbeat_age;
    // Seconds since the running child started.
    double running_for = 0;
    double heartbeat_timeout = 0;
};

enum class TickAction {
    none,
    start,    // start the streamer
    stop,     // stop the running child
    restart,  // stop the running child, then start anew
};

struct TickDecision {
    // What may mend a failure ends the wait for the next try: new settings, or the partner
    // application gone (its return is tried at once).
    bool end_launch_wait = false;
    TickAction action = TickAction::none;

    friend bool operator==(const TickDecision&, const TickDecision&) = default;
};

TickDecision decide_tick(const TickFacts& facts);

// How long the running child has given no sign of life: a new child is not judged by an older
// run's heartbeat, so this counts from the later of the heartbeat and the child's start. None
// without a heartbeat file, which never restarts a child.
std::optional<double> child_silence(const TickFacts& facts);

}  // namespace watcher
