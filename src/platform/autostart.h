// Starting a program when the user logs on.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The command that the logon auto-start keeps for `argv` (program path first): on Linux the
// value of a desktop entry's Exec key, quoted and escaped. Throws std::invalid_argument when
// `argv` cannot be expressed there (the program path holds "%" or "=", an argument holds "%", a
// control character or bytes that are not UTF-8). Any thread.
std::string autostart_command(const std::vector<std::string>& argv);

// Where the entry named `name` is kept: $XDG_CONFIG_HOME/autostart/<name>.desktop, by default
// under ~/.config. Any thread.
std::string autostart_entry_path(const std::string& name);

// The file the entry named `name` is saved to (write_file_atomically), where the platform keeps
// it in one: on Linux autostart_entry_path(name); none on Windows, whose entry is a value of the
// Run key. Any thread.
std::optional<std::string> autostart_entry_file(const std::string& name);

// True when the entry exists, whatever it holds, and the user may change it (its folder is
// writable). Never throws. Any thread.
bool autostart_enabled(const std::string& name);

// Creates or replaces the entry so that `command` (from autostart_command) runs at logon.
// Throws std::system_error. Any thread.
void enable_autostart(const std::string& name, const std::string& command);

// Removes the entry; a missing entry is no error. Throws std::system_error. Any thread.
void disable_autostart(const std::string& name);

}  // namespace platform
