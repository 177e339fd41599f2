// Whether the partner application runs: a process by name or path, else a window title.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/procs.h"
#include "utils/json.h"

namespace utils {

// Where detection looks: the platform's process and window enumerators, or stand-ins.
struct Enumerators {
    std::function<bool(const std::function<bool(const platform::ProcessInfo&)>& visit)> processes =
        platform::find_process;
    std::function<std::vector<std::string>()> window_titles = platform::visible_window_titles;
};

// True when the partner application runs: a process or else a window holds one of the
// `keywords` ("target_processes"). Throws std::runtime_error when they are neither a list, a
// text, a number nor null.
bool partner_running(const Json& keywords, const Enumerators& look = {});
// True when a process's name or path holds one of the keywords; this program's own processes
// never count.
bool is_process_running(const Json& keywords, const Enumerators& look = {});
// True when a visible top-level window's title holds one of the keywords; false when the
// desktop cannot be asked.
bool window_title_matches(const Json& keywords, const Enumerators& look = {});

}  // namespace utils
