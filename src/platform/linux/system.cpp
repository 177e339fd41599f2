/*
 * Provides the Linux side of the platform's process and file services: finding the executable,
 * append and atomic file writes, a single-instance lock, a SIGINT flag, lowercasing and opening a
 * folder. Fd closes its descriptor when it leaves scope, and AppendFile and InstanceLock each own
 * one, so deleting them closes the file and drops any lock on it. interrupted() can only turn true
 * after catch_interrupt has installed the handler.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>

namespace platform {

namespace {

// Set only from the SIGINT handler, where a lock-free atomic store is allowed.
std::atomic<bool> g_interrupted{false};

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void on_interrupt(int) {
    g_interrupted.store(true);
}

// Holds -1 for no descriptor; code that closes the descriptor itself sets -1 so the destructor
// does not close it again.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string executable_path() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length n.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) throw_errno("/proc/self/exe");
    return std::string(buf, static_cast<size_t>(n));
}

bool same_path(std::string_view a, std::string_view b) {
    return a == b;
}

bool has_stderr() {
    // F_GETFD fails with EBADF when descriptor 2 is not open, for example when the process was
    // started with it closed.
    return ::fcntl(STDERR_FILENO, F_GETFD) != -1;
}

struct AppendFile {
    Fd file;
    std::string path;
};

void AppendFileDeleter::operator()(AppendFile* file) const noexcept {
    delete file;
}

AppendFilePtr open_for_append(const std::string& path) {
    AppendFilePtr file(new AppendFile{{}, path});
    file->file.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file->file.fd < 0) throw_errno(path);
    return file;
}

void append(AppendFile& file, std::string_view bytes) {
    // O_APPEND places each write at the end as a whole; only a full disk makes one short.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(file.file.fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write wrote nothing, so it is retried with done unchanged.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno(file.path);
        done += static_cast<size_t>(n);
    }
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // For "/a/b.json" in process 1234 this gives dir "/a/" and tmp "/a/b.json.tmp1234"; a path
    // with no slash uses ".". The temporary file sits beside the target so the rename stays on one
    // filesystem.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());

    Fd file;
    // 0666 minus the umask, as any newly written file of the user.
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) throw_errno(tmp);
    try {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_errno(tmp);
            done += static_cast<size_t>(n);
        }
        // The data reaches the disk before the rename, so the final name never refers to unflushed
        // contents.
        if (::fsync(file.fd) != 0) throw_errno(tmp);
        if (::close(file.fd) != 0) {
            // The descriptor is released even when close fails.
            file.fd = -1;
            throw_errno(tmp);
        }
        file.fd = -1;
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // Make the rename itself durable; a folder that cannot be synced changes nothing above.
    Fd folder;
    folder.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd >= 0) ::fsync(folder.fd);
}

std::string utf8_lower(std::string_view text) {
    // g_utf8_strdown needs valid UTF-8; otherwise only ASCII letters are lowered and every other
    // byte passes through unchanged.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

void catch_interrupt() {
    // sa_flags stays zero, so there is no SA_RESTART, and a blocking call cut short by SIGINT
    // fails with EINTR.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

bool interrupted() {
    return g_interrupted.load();
}

// _exit runs no atexit handlers and flushes no stdio buffers.
void end_process_now(int code) {
    ::_exit(code);
}

void open_folder(const std::string& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    // GIO spawns the handler of inode/directory with an argument list, never a shell.
    if (uri && g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        g_free(uri);
        return;
    }
    g_free(uri);
    std::string message = error ? error->message : "cannot open " + path;
    if (error) g_error_free(error);
    throw std::runtime_error(message);
}

struct InstanceLock {
    Fd file;
};

void InstanceLockDeleter::operator()(InstanceLock* lock) const noexcept {
    delete lock;
}

InstanceLockPtr try_lock_instance(const std::string& path) {
    InstanceLockPtr lock(new InstanceLock);
    // O_CLOEXEC: a streamer child must not keep the lock after the tray process is gone.
    lock->file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock->file.fd < 0) throw_errno(path);
    // With LOCK_NB, a lock already held by another descriptor fails with EWOULDBLOCK, which gives
    // nullptr. The lock lasts as long as the descriptor stays open.
    while (::flock(lock->file.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return nullptr;
        throw_errno(path);
    }
    return lock;
}

CameraDrivers camera_drivers() {
    return CameraDrivers::v4l2loopback;
}

}  // namespace platform
