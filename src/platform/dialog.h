// The system's open-file dialog.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// A named filter; patterns as Windows writes them ("*.mp4", "*.*" for every file).
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
};

// Shows a modal open-file dialog without an owner window for one existing file, with the first
// filter active, and blocks until it closes (the tray loop keeps running meanwhile). Returns the
// chosen file's full path as the file system names it (on Linux its bytes, which need not be
// UTF-8; a typed name need not exist), or none when the user cancels. Throws
// std::runtime_error when the dialog cannot be shown. Tray thread.
std::optional<std::string> choose_file(const std::string& title,
                                       const std::vector<FileFilter>& filters);

// Closes a dialog that choose_file() shows, as if cancelled; nothing when none is open. Tray
// thread.
void cancel_file_dialog();

// The patterns as this platform's dialog is given them, so that they match as they do on
// Windows: letters without regard to case, "*.*" every name.
std::vector<std::string> dialog_patterns(const FileFilter& filter);

// Brings up the dialog toolkit without showing a dialog. Throws std::runtime_error. Main thread.
void probe_dialog();

}  // namespace platform
