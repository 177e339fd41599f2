// The supervisor facility on Linux, with real processes: a child watching the process that
// started it sees it go, however it ends, and no other process counts as its supervisor.
#include "platform/parent_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// What the watching grandchild saw, as one byte per fact.
enum Seen : char { alive_at_start = 'a', gone_later = 'g', never_gone = 'n' };

// Forks a supervisor that forks a watcher of itself, then ends (by `end_signal`, or by exiting
// when it is 0) once the watcher is ready; returns what the watcher reported through a pipe.
std::string watch_a_supervisor_that(int end_signal) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t supervisor = fork();
    if (supervisor == 0) {
        const pid_t self = getpid();
        if (fork() == 0) {
            const platform::ParentProcessPtr watched = platform::hold_parent_process(self);
            std::string seen;
            if (!platform::parent_process_gone(*watched)) seen += alive_at_start;
            if (write(out[1], "r", 1) != 1) _exit(1);  // ready: the supervisor may go
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!platform::parent_process_gone(*watched) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seen += platform::parent_process_gone(*watched) ? gone_later : never_gone;
            if (write(out[1], seen.data(), seen.size()) != static_cast<ssize_t>(seen.size()))
                _exit(1);
            _exit(0);
        }
        char ready;
        if (read(out[0], &ready, 1) != 1) _exit(1);
        if (end_signal) raise(end_signal);
        _exit(0);
    }
    close(out[1]);
    int status = 0;
    waitpid(supervisor, &status, 0);
    std::string seen;
    char c;
    while (read(out[0], &c, 1) == 1) seen += c;
    close(out[0]);
    return seen;
}

}  // namespace

TEST(ParentProcess, ItsEndIsSeenHoweverItEnds) {
    for (const int end_signal : {0, SIGKILL, SIGTERM}) {
        SCOPED_TRACE(end_signal);
        EXPECT_EQ(watch_a_supervisor_that(end_signal), "ag");
    }
}

TEST(ParentProcess, AProcessThatDidNotStartThisOneIsNoSupervisor) {
    // This test's own process did not start itself, and its parent's parent is not its parent.
    EXPECT_TRUE(platform::parent_process_gone(*platform::hold_parent_process(platform::own_pid())));
    EXPECT_FALSE(platform::parent_process_gone(*platform::hold_parent_process(getppid())));
    EXPECT_EQ(platform::own_pid(), getpid());
}
