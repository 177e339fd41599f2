// Runs the monitoring loop alone, for tests: a Watcher on the config.json of this executable's
// folder, until SIGTERM or SIGINT. The folder must also hold the program's executable, which the
// watcher launches as the streamer. Each completed tick prints "tick <0|1>" (streaming or not)
// with a wall-clock time stamp on standard output.
#include <signal.h>

#include <cstdio>
#include <thread>

#include "utils.h"
#include "watcher.h"

int main() {
    // Blocked before any thread starts, so that only the waiting thread below receives them;
    // the watcher's children get an empty mask back.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    utils::setup_logging("INFO");
    utils::SharedConfig cfg(utils::load_config());
    watcher::Watcher w(cfg, [](bool streaming) {
        std::printf("tick %d %.3f\n", streaming ? 1 : 0, utils::now());
        std::fflush(stdout);
    });

    std::thread signals([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        w.stop();
    });
    w.run();  // returns once the signal thread has asked it to stop
    signals.join();
    return 0;
}
