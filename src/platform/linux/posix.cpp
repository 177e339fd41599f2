/*
 * Helpers for Linux system calls: errno turned into std::system_error, an owning descriptor, the
 * EINTR retry rule, and writes carried through to the last byte.
 */
#include "platform/linux/posix.h"

#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "platform/interrupt.h"

namespace platform::posix {

void throw_errno(const std::string& what, int err) {
    throw std::system_error(err, std::generic_category(), what);
}

int Fd::close() {
    // The exchange leaves -1 behind, so a second close, or the destructor after an explicit close,
    // closes nothing.
    const int fd = std::exchange(_fd, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

bool retry_after_eintr() {
    return errno == EINTR && !platform::interrupted();
}

void write_all(int fd, std::span<iovec> pieces, const std::string& what) {
    iovec* iov = pieces.data();
    int count = static_cast<int>(pieces.size());
    while (count > 0) {
        const ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (retry_after_eintr()) continue;
            throw_errno(what);
        }
        size_t done = static_cast<size_t>(n);
        // Advances past fully written pieces. For example, with pieces of 3 and 5 bytes and a
        // write of 4, the first piece is skipped and the second starts 1 byte in with 4 left. The
        // caller's iovecs are changed in place.
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov, --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
}

void write_all(int fd, std::string_view bytes, const std::string& what) {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    write_all(fd, std::span(&piece, 1), what);
}

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    return set;
}

}  // namespace platform::posix
