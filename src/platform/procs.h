// The running processes, each with its name and executable path.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

// One process as the system shows it; UTF-8, an empty text where the system withholds a value.
// `name` is the executable's file name ("livepartner.exe"), `path` its full path.
struct ProcessInfo {
    std::string_view name;
    std::string_view path;
};

// Calls `visit` for each running process until it returns true; returns whether one did.
// Processes that end or deny access while being read are skipped. The views live only for the
// call. Throws std::system_error when the process list itself cannot be read. Any thread.
bool find_process(const std::function<bool(const ProcessInfo&)>& visit);

// Whether a process with the id `pid` runs now, whoever's it is (on Linux one that has ended
// but is not yet reaped counts: its id is still taken). False for an id below 1. Throws
// std::system_error when the system refuses to tell. Any thread.
bool process_running(int pid);

}  // namespace platform
