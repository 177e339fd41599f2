// Files as the platform writes and compares them: atomic replacement, appends that never tear,
// path comparison.
#pragma once

#include <string>
#include <string_view>

#include "platform/owned.h"

namespace platform {

// Whether two full paths name the same file as the file system compares names: letter case
// ignored on Windows, byte for byte elsewhere. Any thread.
bool same_path(std::string_view a, std::string_view b);

// Replaces the file at `path` with `bytes` atomically: a temporary file in the same folder
// (save_temporary_path), flushed to disk, then renamed over the old one, which stays whole if
// anything fails. Throws std::system_error. Any thread.
void write_file_atomically(const std::string& path, std::string_view bytes);

// The temporary file that write_file_atomically(path, ...) writes in the process `pid`
// (own_pid() there) before renaming it over `path`: "<path>.tmp<pid>". Only that process ever
// writes it, and it outlives the save only when that process ended halfway (killed, the
// machine stopped). Any thread.
inline std::string save_temporary_path(const std::string& path, int pid) {
    return path + ".tmp" + std::to_string(pid);
}

// A file opened for appending, as the log is: each append is a single write, so that entries
// of processes appending at the same time never tear or mix.
struct AppendFile;
using AppendFilePtr = Owned<AppendFile>;

// Opens (creating when missing) the file at `path` for appending. Throws std::system_error.
// Any thread.
AppendFilePtr open_for_append(const std::string& path);

// Appends `bytes` at the end of the file in one write. Throws std::system_error. One thread at
// a time per file.
void append(AppendFile& file, std::string_view bytes);

// A file kept from being written, replaced or deleted by other programs while this lives, where
// the system can do that: on Windows a handle that lets others only read (so a copy saved over
// a video that plays is refused, as it is for any player); Linux cannot keep writers out, and
// returns null.
struct WriteGuard;
using WriteGuardPtr = Owned<WriteGuard>;

// Guards the existing file at `path` as above. Throws std::system_error, such as when another
// program has it open for writing. Any thread.
WriteGuardPtr guard_against_writers(const std::string& path);

}  // namespace platform
