// Process-wide facts and small file-system services of the operating system.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Absolute path of the running executable, links resolved. Throws std::system_error. Any thread.
std::string executable_path();

// Whether two full paths name the same file as the file system compares names: letter case
// ignored on Windows, byte for byte elsewhere. Any thread.
bool same_path(std::string_view a, std::string_view b);

// True when the process has a usable standard-error stream. Any thread.
bool has_stderr();

// Replaces the file at `path` with `bytes` atomically: a temporary file in the same folder,
// flushed to disk, then renamed over the old one, which stays whole if anything fails.
// Throws std::system_error. Any thread.
void write_file_atomically(const std::string& path, std::string_view bytes);

// A file opened for appending, as the log is: each append is a single write, so that entries
// of processes appending at the same time never tear or mix.
struct AppendFile;
struct AppendFileDeleter {
    void operator()(AppendFile* file) const noexcept;
};
using AppendFilePtr = std::unique_ptr<AppendFile, AppendFileDeleter>;

// Opens (creating when missing) the file at `path` for appending. Throws std::system_error.
// Any thread.
AppendFilePtr open_for_append(const std::string& path);

// Appends `bytes` at the end of the file in one write. Throws std::system_error. One thread at
// a time per file.
void append(AppendFile& file, std::string_view bytes);

// Unicode lower case of UTF-8 text; text that is not valid UTF-8 has only its ASCII letters
// lowered. Any thread.
std::string utf8_lower(std::string_view text);

// Makes SIGINT (Ctrl+C) set a flag instead of ending the process, and a reader that went away
// an EPIPE error instead of a signal. Main thread, before other threads start.
void catch_interrupt();

// True once an interrupt arrived after catch_interrupt(). Any thread.
bool interrupted();

// Ends this process at once with `code`: its other threads stopped wherever they are, blocked
// or not, no destructor nor exit handler run. Any thread.
[[noreturn]] void end_process_now(int code);

// The kind of virtual camera driver this platform's cameras feed, which advice on installing one
// names. Any thread.
enum class CameraDrivers {
    unitycapture_or_obs,  // the UnityCapture or OBS virtual camera DirectShow filters
    v4l2loopback,         // the v4l2loopback kernel module
};
CameraDrivers camera_drivers();

}  // namespace platform

namespace platform {

// Opens the folder in the desktop's file browser (its default handler, never through a shell).
// Throws std::runtime_error with the system's message. Any thread.
void open_folder(const std::string& path);

// A lock that one process at a time may hold; it goes with the process, however that ends.
struct InstanceLock;
struct InstanceLockDeleter {
    void operator()(InstanceLock* lock) const noexcept;
};
using InstanceLockPtr = std::unique_ptr<InstanceLock, InstanceLockDeleter>;

// Takes the lock kept in the file at `path` (created when missing), or returns null when another
// process holds it. Child processes do not inherit it. Throws std::system_error. Any thread.
InstanceLockPtr try_lock_instance(const std::string& path);

}  // namespace platform
