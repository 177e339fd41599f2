#include "platform/procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include "platform/linux/posix.h"

namespace platform {

namespace {

// The kernel cuts comm at TASK_COMM_LEN - 1 bytes.
constexpr size_t COMM_MAX = 15;

struct Dir {
    DIR* dir;
    ~Dir() { ::closedir(dir); }
};

// Reads a small /proc file relative to the /proc folder, or its first 8 KiB; false when it
// cannot be read.
bool read_proc_file(int proc_fd, const char* rel, std::string& out) {
    const posix::Fd fd(::openat(proc_fd, rel, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && posix::retry_after_eintr()) continue;
        if (n < 0) return false;
        out.append(buf, static_cast<size_t>(n));
        // These files are generated on read, so a short read is their end; the first argument
        // is all we need of a long command line.
        if (static_cast<size_t>(n) < sizeof buf || out.size() >= 8192) break;
    }
    return true;
}

// The first argument of a command line as /proc gives it: NUL-separated, or space-separated
// for programs that rewrote their argument area without a final NUL. One cut at 8 KiB is taken
// as NUL-separated when it holds a NUL.
std::string_view first_argument(std::string_view cmdline) {
    const bool nul_separated =
        !cmdline.empty() &&
        (cmdline.back() == '\0' ||
         (cmdline.size() >= 8192 && cmdline.find('\0') != std::string_view::npos));
    return cmdline.substr(0, cmdline.find(nul_separated ? '\0' : ' '));
}

std::string_view base_name(std::string_view path, const char* separators) {
    const auto cut = path.find_last_of(separators);
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Wine's loader is the executable of every Windows program it runs; the program itself shows
// only in the command line.
bool is_wine_loader(std::string_view exe) {
    const std::string_view base = base_name(exe, "/");
    return base == "wine" || base == "wine64" || base == "wine-preloader" ||
           base == "wine64-preloader";
}

bool is_pid(const char* name) {
    if (*name == '\0') return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

}  // namespace

bool find_process(const std::function<bool(const ProcessInfo&)>& visit) {
    Dir proc{::opendir("/proc")};
    if (!proc.dir) posix::throw_errno("/proc");
    const int proc_fd = ::dirfd(proc.dir);

    std::string comm, cmdline, rel;
    char exe_buf[PATH_MAX];
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(proc.dir);
        if (!entry) {
            if (errno != 0) posix::throw_errno("/proc");
            return false;
        }
        if (!is_pid(entry->d_name)) continue;

        // One system call for most processes: the name is the executable's file name, as in
        // the process list of Windows, so the link gives both. Kernel threads and zombies have
        // no executable, hence neither name nor path; only where the link is withheld (another
        // user's process) does the name come from comm.
        rel.assign(entry->d_name).append("/exe");
        const ssize_t n = ::readlinkat(proc_fd, rel.c_str(), exe_buf, sizeof exe_buf);
        std::string_view path, name;
        if (n < 0 && errno == ENOENT) {
            // No executable (or gone already): nothing to read.
        } else if (n > 0) {
            path = std::string_view(exe_buf, static_cast<size_t>(n));
            constexpr std::string_view DELETED = " (deleted)";
            if (path.ends_with(DELETED)) {
                const std::string without(path.substr(0, path.size() - DELETED.size()));
                struct stat st;
                if (::stat(without.c_str(), &st) != 0) path.remove_suffix(DELETED.size());
            }
            name = base_name(path, "/");
            if (is_wine_loader(path)) {
                // A Windows program: its own path, Unix- or Windows-style, is in the command line.
                rel.assign(entry->d_name).append("/cmdline");
                if (!read_proc_file(proc_fd, rel.c_str(), cmdline)) continue;
                if (const std::string_view arg0 = first_argument(cmdline); !arg0.empty()) {
                    path = arg0;
                    name = base_name(arg0, "/\\");
                }
            }
        } else {
            rel.assign(entry->d_name).append("/comm");
            // Gone, or hidden from us: skipped.
            if (!read_proc_file(proc_fd, rel.c_str(), comm)) continue;
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            name = comm;
            if (comm.size() >= COMM_MAX) {
                // comm is cut at 15 bytes; the command line may hold the rest.
                rel.assign(entry->d_name).append("/cmdline");
                if (read_proc_file(proc_fd, rel.c_str(), cmdline)) {
                    const std::string_view full = base_name(first_argument(cmdline), "/");
                    if (full.size() > comm.size() && full.starts_with(comm)) name = full;
                }
            }
        }

        if (visit(ProcessInfo{name, path})) return true;
    }
}

bool process_running(int pid) {
    if (pid < 1) return false;  // 0 and negative ids name process groups
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    if (errno == EPERM) return true;  // another user's
    if (errno == ESRCH) return false;
    posix::throw_errno("kill " + std::to_string(pid));
}

}  // namespace platform
