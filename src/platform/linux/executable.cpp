/*
 * Linux answers for where the executable is, whether stderr is open, and immediate exit.
 */
#include "platform/executable.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include "platform/linux/posix.h"

namespace platform {

const char* const EXECUTABLE_SUFFIX = "";

std::string executable_path() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) posix::throw_errno("/proc/self/exe");
    // readlink writes no terminating NUL, so only n bytes are used.
    return std::string(buf, static_cast<size_t>(n));
}

bool has_stderr() {
    return ::fcntl(STDERR_FILENO, F_GETFD) != -1;
}

// _exit skips atexit handlers and the flushing of stdio buffers.
void end_process_now(int code) {
    ::_exit(code);
}

}  // namespace platform
