// The logon auto-start of this program: <APP_DIR>/<EXE_NAME> --background.
#pragma once

#include <optional>
#include <string>

namespace utils {

// Whether the logon entry exists and may be changed. Never throws.
bool auto_start_enabled();
// The file the logon entry is saved to, where it is a file (Linux); none where it is not
// (Windows: a value of the Run key). Never throws.
std::optional<std::string> auto_start_entry_file();
// Creates or removes the logon entry; logs a failure at ERROR instead of passing it on.
void set_auto_start(bool enable);

}  // namespace utils
