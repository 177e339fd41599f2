// Small fixtures shared by the tests of the Linux platform layers.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace test_support {

// Polls until `ready()` or the time-out; returns its last answer.
inline bool wait_until(const std::function<bool()>& ready, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A copy of the system's sleep at `exe` (folders created).
inline fs::path copy_of_sleep(const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    return exe;
}

// A process started from `exe` with a command line of our choosing (argv[0] included), killed
// and reaped when it goes out of scope.
struct TestProcess {
    pid_t pid = -1;
    TestProcess(const fs::path& exe, const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
            pid = -1;
            return;
        }
        // posix_spawn returns while the kernel is still inside execve: the new name and
        // executable are in place, the command line not yet.
        const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
        wait_until([&] { return std::ifstream(cmdline).peek() != EOF; });
    }
    ~TestProcess() { end(); }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;
};

}  // namespace test_support
