// The Linux child-process layer against real processes.
#ifdef __linux__

#include "platform/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "linux_test_support.h"

namespace {

using namespace test_support;
using platform::ChildHandle;

// Runs the child in "/" unless told otherwise, with no extra environment entries.
ChildHandle spawn(const std::vector<std::string>& argv, const fs::path& dir = "/") {
    return platform::spawn_child(argv, utf8(dir));
}

// touch gets names a shell would split, expand or glob; only if argv reaches exec verbatim do
// exactly these files appear in the working folder.
TEST(Child, PassesArgumentsVerbatimInItsWorkingFolder) {
    TempDir dir;
    // Each would mean something else to a shell.
    const std::vector<std::string> names = {"a b", "$HOME", "x;y", "'q'", "*", "直播伴侣"};
    std::vector<std::string> argv = {"/usr/bin/touch"};
    argv.insert(argv.end(), names.begin(), names.end());
    ChildHandle child = spawn(argv, dir.path);
    ASSERT_TRUE(platform::wait_child(*child, 10));
    EXPECT_EQ(platform::child_exit_code(*child), 0);
    // The name goes through u8string so the Chinese name maps to the same bytes on disk.
    for (const std::string& name : names)
        EXPECT_TRUE(fs::exists(dir.path / fs::path(std::u8string(name.begin(), name.end()))))
            << name;
    // The count rules out extras, as from "*" being globbed or "a b" split into two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()),
              static_cast<long>(names.size()));
}

// The child inherits this process's environment; given entries replace same-named ones rather than
// duplicate them, and new ones are added.
TEST(Child, GetsThisEnvironmentWithTheGivenEntriesInPlace) {
    TempDir dir;
    ::setenv("FW_CHILD_KEPT", "kept", 1);
    ::setenv("FW_CHILD_REPLACED", "old", 1);
    // The shell writes the three values, then how many FW_CHILD_REPLACED lines env shows, which
    // must be 1; the new value holds '=' and non-ASCII text.
    ChildHandle child = platform::spawn_child(
        {"/bin/sh", "-c",
         "printf '%s|%s|%s' \"$FW_CHILD_KEPT\" \"$FW_CHILD_REPLACED\" "
         "\"$FW_CHILD_NEW\" > env.txt; env | grep -c '^FW_CHILD_REPLACED=' >> env.txt"},
        utf8(dir.path), {"FW_CHILD_REPLACED=new", "FW_CHILD_NEW=直播 = 伴侣"});
    ::unsetenv("FW_CHILD_KEPT");
    ::unsetenv("FW_CHILD_REPLACED");
    ASSERT_TRUE(platform::wait_child(*child, 10));
    std::ifstream in(dir.path / "env.txt");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "kept|new|直播 = 伴侣1\n");

    // An entry with no '=' or with an empty name before it is refused with invalid_argument.
    for (const char* bad : {"NO_EQUALS", "=value"})
        EXPECT_THROW(platform::spawn_child({"/bin/true"}, "/", {bad}), std::invalid_argument)
            << bad;
}

// child_exit_code gives a child's own exit status as is and a death by signal as the negated
// signal number, for example -SIGTERM.
TEST(Child, ExitCodesAndSignals) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        void (*end)(platform::Child&);
        int code;
    };
    const std::vector<Case> cases = {
        {"own exit status", {"/bin/sh", "-c", "exit 7"}, nullptr, 7},
        {"killed by its own signal", {"/bin/sh", "-c", "kill -USR1 $$"}, nullptr, -SIGUSR1},
        {"terminated", {"/bin/sleep", "30"}, platform::terminate_child, -SIGTERM},
        {"killed", {"/bin/sleep", "30"}, platform::kill_child, -SIGKILL},
    };
    for (const Case& c : cases) {
        ChildHandle child = spawn(c.argv);
        // Before terminate or kill the sleep is still running, so there is no exit code yet.
        if (c.end) {
            EXPECT_FALSE(platform::child_exit_code(*child).has_value()) << c.what;
            c.end(*child);
        }
        ASSERT_TRUE(platform::wait_child(*child, 10)) << c.what;
        EXPECT_EQ(platform::child_exit_code(*child), c.code) << c.what;
        // Asking again gives the same answer; signalling an ended child is harmless.
        EXPECT_EQ(platform::child_exit_code(*child), c.code) << c.what;
        // The child has already ended, so killing it again must not throw.
        EXPECT_NO_THROW(platform::kill_child(*child)) << c.what;
    }
}

// wait_child takes a timeout in seconds and returns false if the child still runs after it; a
// timeout of 0 checks without waiting.
TEST(Child, WaitTimesOutWhileTheChildRuns) {
    ChildHandle child = spawn({"/bin/sleep", "30"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::wait_child(*child, 0.3));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 0.29 rather than 0.3 leaves room for clock rounding; the upper bound only catches a wait
    // that ignored its timeout.
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 5.0);
    EXPECT_FALSE(platform::child_exit_code(*child).has_value());
    EXPECT_FALSE(platform::wait_child(*child, 0));
}

TEST(Child, WaitReturnsWhenTheChildEnds) {
    ChildHandle child = spawn({"/bin/sleep", "0.2"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::wait_child(*child, 20));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              10.0);
    EXPECT_EQ(platform::child_exit_code(*child), 0);
}

// Destroying the handle must end a running child and reap an ended one, leaving no process at that
// pid.
TEST(Child, HandleLeavesNoProcessNorZombieBehind) {
    for (bool ended : {false, true}) {
        ChildHandle child = spawn({"/bin/sleep", ended ? "0" : "30"});
        const int pid = platform::child_pid(*child);
        // An ended child that nobody has asked about is a zombie until reaped.
        if (ended) {
            // The state letter follows ") " in /proc/pid/stat; the loop waits for Z so the reset
            // below must do the reaping.
            ASSERT_TRUE(wait_until([&] {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string line;
                std::getline(stat, line);
                return line.find(") Z ") != std::string::npos;
            }));
        }
        // Drops the only handle, which is what must end and reap the child.
        child.reset();
        // kill(pid, 0) still succeeds on a zombie; only a reaped child is gone.
        EXPECT_EQ(::kill(pid, 0), -1) << "ended=" << ended;
        EXPECT_EQ(errno, ESRCH) << "ended=" << ended;
    }
}

// Failures to start throw system_error carrying the system's errno: a missing program or working
// folder ENOENT, a file without execute permission EACCES.
TEST(Child, RefusedStartsThrowTheSystemsError) {
    TempDir dir;
    const fs::path not_executable = dir.path / "data.txt";
    std::ofstream(not_executable) << "x";
    struct Case {
        std::vector<std::string> argv;
        fs::path working_dir;
        int error;
    };
    const std::vector<Case> cases = {
        {{utf8(dir.path / "missing")}, "/", ENOENT},
        {{utf8(not_executable)}, "/", EACCES},
        {{"/bin/true"}, dir.path / "no-such-folder", ENOENT},
    };
    for (const Case& c : cases) {
        try {
            spawn(c.argv, c.working_dir);
            // Reached only if spawn returned a child instead of throwing.
            ADD_FAILURE() << c.argv[0] << " started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << c.argv[0] << ": " << e.what();
        }
    }
}

// The standard signals (1 to 31) in a mask line ("SigBlk:", "SigIgn:") of /proc's status.
// glibc's posix_spawn leaves its own internal real-time signals ignored; they are not ours.
unsigned long standard_signals(int pid, const std::string& field) {
    // The mask is hex with bit n-1 standing for signal n, so & 0x7FFFFFFF keeps signals 1 to 31; a
    // missing field returns all ones, which fails the comparison with 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field))
            return std::stoul(line.substr(field.size()), nullptr, 16) & 0x7FFFFFFFul;
    return ~0ul;
}

// SIGTERM is blocked and SIGPIPE ignored only around the spawn and restored straight after, so the
// rest of the tests are unaffected.
TEST(Child, StartsWithDefaultSignalsWhateverTheParentBlocks) {
    // A parent that blocks SIGTERM for sigwait and ignores SIGPIPE must not pass that on.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // pthread_sigmask is used because the blocked set belongs to the calling thread.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ChildHandle child = spawn({"/bin/sleep", "30"});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    const int pid = platform::child_pid(*child);
    EXPECT_EQ(standard_signals(pid, "SigBlk:"), 0u);
    EXPECT_EQ(standard_signals(pid, "SigIgn:"), 0u);
    // Since the child does not block SIGTERM, it dies of it, which the exit code shows.
    platform::terminate_child(*child);
    ASSERT_TRUE(platform::wait_child(*child, 10));
    EXPECT_EQ(platform::child_exit_code(*child), -SIGTERM);
}

// stderr is pointed at a file only around the spawn; the child's echo landing there shows it
// inherited fd 2.
TEST(Child, InheritsTheStandardStreams) {
    TempDir dir;
    const fs::path captured = dir.path / "stderr.txt";
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    // A duplicate of the original stderr so it can be put back once the child has started.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    ChildHandle child = spawn({"/bin/sh", "-c", "echo 推流 >&2"});
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ASSERT_TRUE(platform::wait_child(*child, 10));
    std::ifstream in(captured);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "推流\n");
}

// run_child_output returns the exit code and all bytes written to stdout; 200000 bytes is more
// than the pipe buffers, so the output must be read while the child runs.
TEST(Child, RunsToItsEndWithItsOutputRead) {
    TempDir dir;
    // More than a pipe holds at once, NUL bytes among it, in the folder given.
    const auto ran = platform::run_child_output(
        {"/bin/sh", "-c", "pwd; head -c 200000 /dev/zero; printf 'a\\0b'; exit 3"}, utf8(dir.path),
        30);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 3);
    // pwd prints the folder with symlinks resolved, so it is compared with the canonical path.
    const std::string first_line = utf8(fs::canonical(dir.path)) + "\n";
    // The first line, 200000 zero bytes and the three bytes of "a\0b".
    ASSERT_EQ(ran->output.size(), first_line.size() + 200000 + 3);
    EXPECT_EQ(ran->output.substr(0, first_line.size()), first_line);
    EXPECT_EQ(ran->output.substr(ran->output.size() - 3), std::string("a\0b", 3));
}

// With a 0.5 second limit the sleeping child must be killed and an empty result returned, well
// within thirty seconds, even though its output closed early.
TEST(Child, RunForOutputKillsAChildThatDoesNotEndInTime) {
    // It closes its output first: the wait is for its end too, not only for the output's.
    const auto started = std::chrono::steady_clock::now();
    const auto ran = platform::run_child_output(
        {"/bin/sh", "-c", "echo early; exec >&-; exec sleep 60"}, "/", 0.5);
    EXPECT_FALSE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // A program that cannot start throws system_error instead of returning an empty result.
    EXPECT_THROW(platform::run_child_output({"/nonexistent/program"}, "/", 5), std::system_error);
}

}  // namespace

#endif
