// The running program: its executable, its standard error, its end.
#pragma once

#include <string>

namespace platform {

// What the platform's executables' file names end in: ".exe" on Windows, nothing elsewhere.
extern const char* const EXECUTABLE_SUFFIX;

// Absolute path of the running executable, links resolved. Throws std::system_error. Any thread.
std::string executable_path();

// True when the process has a usable standard-error stream. Any thread.
bool has_stderr();

// Ends this process at once with `code`: its other threads stopped wherever they are, blocked
// or not, no destructor nor exit handler run. Any thread.
[[noreturn]] void end_process_now(int code);

}  // namespace platform
