// Shared by the Linux platform files: errno as exceptions, file descriptor ownership, the one
// rule for interrupted calls, whole writes.
#pragma once

#include <signal.h>
#include <sys/uio.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform::posix {

// Throws std::system_error("what: <strerror(err)>").
[[noreturn]] void throw_errno(const std::string& what, int err = errno);

// A file descriptor closed when it goes out of scope; -1 holds nothing.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    Fd(Fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(_fd, other._fd);
        return *this;
    }
    ~Fd() { close(); }

    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    // Closes now; returns errno of a failed close(), 0 otherwise.
    int close();

  private:
    int _fd = -1;
};

// Whether a call that failed with errno should be made again: an EINTR is retried unless it
// came from our own interrupt (Ctrl+C, see platform/interrupt.h), which ends a blocking call.
bool retry_after_eintr();

// Writes every byte of the pieces, continuing after partial writes (a pipe takes what fits).
// Throws std::system_error naming `what`.
void write_all(int fd, std::span<iovec> pieces, const std::string& what);
void write_all(int fd, std::string_view bytes, const std::string& what);

// The signals by which the session asks the program to end: SIGTERM, SIGINT and SIGHUP, held
// back during the start (platform/interrupt.h) and taken by the tray.
sigset_t termination_signals();

}  // namespace platform::posix
