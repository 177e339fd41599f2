// Helper of bench/detect: idle processes to detect among, and the program's own detection timed.
//
//   fw_bench_detect idle N             forks N idle processes, prints "ready", and keeps them
//                                      until its standard input closes
//   fw_bench_detect time SECONDS KW... runs utils::is_process_running on the keywords for at
//                                      least SECONDS (and 3 calls), prints "calls seconds found"
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "utils/detection.h"

namespace {

int idle(int count) {
    const pid_t parent = ::getpid();
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fork");
            break;
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            // Half of them with a name of 15 bytes or more, which makes a scan read the command
            // line too, as long-named daemons do.
            if (i % 2) ::prctl(PR_SET_NAME, "idle-worker-long");
            for (;;) ::pause();
        }
        children.push_back(pid);
    }
    std::printf("ready %zu\n", children.size());
    std::fflush(stdout);
    char buf[64];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    return 0;
}

int timed(double seconds, const utils::JsonArray& keywords) {
    using clock = std::chrono::steady_clock;
    bool found = utils::is_process_running(keywords);  // warm-up: caches, first page faults
    int calls = 0;
    const auto start = clock::now();
    double elapsed = 0;
    while (calls < 3 || elapsed < seconds) {
        found = utils::is_process_running(keywords);
        ++calls;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    }
    std::printf("%d %.6f %d\n", calls, elapsed, found ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "idle") == 0) return idle(std::stoi(argv[2]));
    if (argc >= 3 && std::strcmp(argv[1], "time") == 0) {
        utils::JsonArray keywords;
        for (int i = 3; i < argc; ++i) keywords.emplace_back(std::string(argv[i]));
        return timed(std::stod(argv[2]), keywords);
    }
    std::fprintf(stderr, "usage: fw_bench_detect idle N | time SECONDS KEYWORD...\n");
    return 2;
}
