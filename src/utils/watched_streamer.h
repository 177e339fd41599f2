// What the tray's watcher and the streamer it watches tell each other through files and the
// environment: the stop flag, the mark of a watched streamer, the notice, the heartbeat.
#pragma once

#include <optional>
#include <string>

namespace utils {

// Writes the stop flag. Throws std::system_error.
void request_stop_streamer();
// Removes the stop flag; never fails.
void clear_stop_flag();
bool stop_requested();

// The environment entry ("NAME=VALUE") the watcher starts its streamer with: it names this
// process as the streamer's parent. The watcher owns the stop flag of such a streamer: it
// removes the flag before the start and only once the child has gone, and the child never
// removes it.
std::string watched_streamer_env();
// In a streamer that the watcher started, the id of its parent, the process that started it;
// else none.
std::optional<int> parent_pid();
bool started_by_watcher();

// A word for the tray's user from a streamer that goes on (its sound cannot play, say): the
// watcher shows it once. Never fails: a notice not written is still in the log.
void post_notice(const std::string& text);
// The notice posted and not yet taken, removed as it is read; none when there is none.
std::optional<std::string> take_notice();

// Writes the current wall-clock time to the heartbeat file; never fails.
void touch_heartbeat();
// Seconds since the last heartbeat, or none when it cannot be read.
std::optional<double> heartbeat_age();
// Wall-clock seconds since the Unix epoch, the heartbeat's content: the two processes share no
// monotonic clock.
double wall_clock_seconds();

}  // namespace utils
