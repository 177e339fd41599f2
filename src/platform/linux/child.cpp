#include "platform/child.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/common/environment.h"
#include "platform/linux/posix.h"

extern char** environ;

namespace platform {

struct Child {
    pid_t pid;
    posix::Fd pidfd;               // readable once the child has ended
    std::optional<int> exit_code;  // set once reaped
};

namespace {

using posix::throw_errno;

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Reaps the child if it has ended; true once it has.
bool reap(Child& child, bool block) {
    if (child.exit_code) return true;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(child.pid, &status, block ? 0 : WNOHANG);
        if (r == child.pid) {
            child.exit_code = decode_status(status);
            return true;
        }
        if (r == 0) return false;
        if (posix::retry_after_eintr()) continue;
        throw_errno("waitpid " + std::to_string(child.pid));
    }
}

void send_signal(Child& child, int sig) {
    // An ended child that is not yet reaped still takes signals harmlessly; a reaped one's pid
    // may belong to another process by now.
    if (child.exit_code) return;
    if (::kill(child.pid, sig) != 0 && errno != ESRCH)
        throw_errno("kill " + std::to_string(child.pid));
}

struct SpawnAttributes {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnAttributes() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// environ with `added` in place of the variables of the same names.
std::vector<std::string> child_environment(const std::vector<std::string>& added) {
    std::vector<std::string_view> own;
    for (char** e = environ; *e; ++e) own.emplace_back(*e);
    return environment::merged(own, added, environment::Names::exact);
}

// A source of the main loop that only wakes it, removed when it goes out of scope.
struct WakingSource {
    GSource* source;
    WakingSource(GSource* made, GSourceFunc callback) : source(made) {
        g_source_set_callback(source, callback, nullptr, nullptr);
        g_source_attach(source, g_main_context_default());
    }
    ~WakingSource() {
        g_source_destroy(source);
        g_source_unref(source);
    }
    WakingSource(const WakingSource&) = delete;
    WakingSource& operator=(const WakingSource&) = delete;
};

gboolean on_child_readable(gint, GIOCondition, gpointer) {
    return G_SOURCE_CONTINUE;
}

gboolean on_wait_over(gpointer) {
    return G_SOURCE_CONTINUE;
}

// The wait on the thread that runs the main loop (the tray's): the loop is served meanwhile, so
// the menu still answers, and the wait ends as soon as the child has ended or the time is up.
bool wait_serving_loop(Child& child, std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    const WakingSource ended(g_unix_fd_source_new(child.pidfd.get(), G_IO_IN),
                             G_SOURCE_FUNC(on_child_readable));
    for (;;) {
        if (reap(child, false)) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return false;
        const WakingSource timer(
            g_timeout_source_new(static_cast<guint>(std::min<long long>(left.count(), 1 << 30))),
            on_wait_over);
        g_main_context_iteration(g_main_context_default(), TRUE);
    }
}

}  // namespace

template <>
void Deleter<Child>::operator()(Child* child) const noexcept {
    if (!child) return;
    try {
        if (!reap(*child, false)) {
            send_signal(*child, SIGKILL);
            reap(*child, true);
        }
    } catch (const std::system_error&) {
        // Nothing is left to do for a child the system no longer knows.
    }
    delete child;
}

namespace {

// spawn_child, its standard output on `output_fd` when that is one.
ChildHandle spawn(const std::vector<std::string>& argv, const std::string& working_dir,
                  const std::vector<std::string>& environment, int output_fd) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    environment::check_entries(environment);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> env_entries =
        environment.empty() ? std::vector<std::string>{} : child_environment(environment);
    std::vector<char*> env;
    for (const std::string& e : env_entries) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    SpawnAttributes sa;
    int err = posix_spawn_file_actions_addchdir_np(&sa.actions, working_dir.c_str());
    if (err != 0) throw_errno(working_dir, err);
    if (output_fd >= 0) {
        err = posix_spawn_file_actions_adddup2(&sa.actions, output_fd, STDOUT_FILENO);
        if (err != 0) throw_errno("posix_spawn_file_actions_adddup2", err);
    }
    // The child starts with default signal handling and an empty mask, whatever this thread
    // blocks or ignores (SIGPIPE is ignored here, SIGTERM may be blocked for sigwait).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    err = ::posix_spawn(&pid, args[0], &sa.actions, &sa.attr, args.data(),
                        environment.empty() ? environ : env.data());
    if (err != 0) throw_errno(argv[0], err);

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int open_err = errno;
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && posix::retry_after_eintr()) {
        }
        throw_errno("pidfd_open", open_err);
    }
    return ChildHandle(new Child{pid, posix::Fd(pidfd), std::nullopt});
}

}  // namespace

ChildHandle spawn_child(const std::vector<std::string>& argv, const std::string& working_dir,
                        const std::vector<std::string>& environment) {
    return spawn(argv, working_dir, environment, -1);
}

std::optional<int> child_exit_code(Child& child) {
    if (reap(child, false)) return child.exit_code;
    return std::nullopt;
}

bool wait_child(Child& child, double seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, seconds)));
    if (g_main_context_is_owner(g_main_context_default()))
        return wait_serving_loop(child, deadline);
    for (;;) {
        if (reap(child, false)) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return false;
        pollfd p{child.pidfd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (r < 0 && !posix::retry_after_eintr()) throw_errno("poll");
    }
}

void terminate_child(Child& child) {
    send_signal(child, SIGTERM);
}

void kill_child(Child& child) {
    send_signal(child, SIGKILL);
}

int child_pid(const Child& child) {
    return child.pid;
}

std::optional<ChildOutput> run_child_output(const std::vector<std::string>& argv,
                                            const std::string& working_dir, double seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, seconds)));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno("pipe2");
    posix::Fd reading(ends[0]), writing(ends[1]);
    ChildHandle child = spawn(argv, working_dir, {}, writing.get());
    writing.close();
    // Read to the end of the output (the child and whatever it left holding the pipe have
    // ended), then until the child has ended, all by the one deadline.
    std::string output;
    pollfd watched[2] = {{reading.get(), POLLIN, 0}, {child->pidfd.get(), POLLIN, 0}};
    for (;;) {
        if (!reading && reap(*child, false)) return ChildOutput{*child->exit_code, output};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return std::nullopt;  // the handle kills it
        pollfd* first = reading ? &watched[0] : &watched[1];
        const int r = ::poll(first, static_cast<nfds_t>(&watched[2] - first),
                             static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (r < 0 && errno != EINTR) throw_errno("poll");
        if (!reading || !(watched[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t got = ::read(reading.get(), buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            reading.close();
        } else if (errno != EINTR && errno != EAGAIN) {
            throw_errno("read");
        }
    }
}

}  // namespace platform
