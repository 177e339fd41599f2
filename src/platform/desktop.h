// The visible top-level windows of the user's desktop.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Titles (UTF-8) of the visible top-level windows whose title is not empty, in the system's
// enumeration order. Empty when there is no desktop to ask. A window that goes away while being
// read is skipped. Throws std::runtime_error when the desktop connection fails part-way.
// Any thread (each call uses its own connection).
std::vector<std::string> visible_window_titles();

}  // namespace platform
