// The logon auto-start of this program: <APP_DIR>/<EXE_NAME> --background.
#pragma once

namespace utils {

// Whether the logon entry exists and may be changed. Never throws.
bool auto_start_enabled();
// Creates or removes the logon entry; logs a failure at ERROR instead of passing it on.
void set_auto_start(bool enable);

}  // namespace utils
