// The running program: its executable and its standard error.
#pragma once

#include <string>

namespace platform {

// What the platform's executables' file names end in: ".exe" on Windows, nothing elsewhere.
extern const char* const EXECUTABLE_SUFFIX;

// Absolute path of the running executable, links resolved. Throws std::system_error. Any thread.
std::string executable_path();

// True when the process has a usable standard-error stream. Any thread.
bool has_stderr();

}  // namespace platform
