// Runs the monitoring loop alone, for tests: a Watcher on the config.json of this executable's
// folder, until SIGTERM or SIGINT. The folder must also hold the program's executable, which the
// watcher launches as the streamer. Each completed tick prints "tick <0|1> <time>" (streaming or
// not, wall-clock seconds) on standard output.
//
//   fw_watch_loop [--menu-storm SECONDS | --start-stop PAIRS]
//
// --menu-storm plays a restless tray user on the main thread for SECONDS while the loop runs:
// start, stop, restart and the status queries in random order with random pauses.
// --start-stop asks for a start and at once for a stop, PAIRS times, the stop reaching the
// streamer while it is still starting; "pairs over" follows on standard output.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "utils/config.h"
#include "utils/log.h"
#include "utils/watched_streamer.h"
#include "watcher/watcher.h"

namespace {

void menu_storm(watcher::Watcher& w, double seconds) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> action(0, 4), pause_ms(0, 300);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        switch (action(random)) {
            case 0:
                w.start_streamer();
                break;
            case 1:
                w.stop_streamer();
                break;
            case 2:
                w.restart_streamer();
                break;
            case 3:
                (void)w.streaming();
                break;
            default:
                (void)w.partner_active();
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    }
    std::printf("storm over\n");
    std::fflush(stdout);
}

void start_stop(watcher::Watcher& w, int pairs) {
    for (int i = 0; i < pairs; ++i) {
        w.start_streamer();
        w.stop_streamer();
    }
    std::printf("pairs over\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double storm_seconds = 0;
    int pairs = 0;
    if (argc == 3 && std::strcmp(argv[1], "--menu-storm") == 0) {
        storm_seconds = std::stod(argv[2]);
    } else if (argc == 3 && std::strcmp(argv[1], "--start-stop") == 0) {
        pairs = std::stoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: fw_watch_loop [--menu-storm SECONDS | --start-stop PAIRS]\n");
        return 2;
    }

    // Blocked before any thread starts, so that only the waiting thread below receives them;
    // the watcher's children get an empty mask back.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    utils::setup_logging("INFO");
    utils::SharedConfig cfg(utils::load_config());
    // The callback runs only once the loop ticks, long after `w` is made.
    watcher::Watcher w(cfg, [&w] {
        std::printf("tick %d %.3f\n", w.streaming() ? 1 : 0, utils::wall_clock_seconds());
        std::fflush(stdout);
    });

    std::thread monitoring([&] { w.run(); });
    if (storm_seconds > 0) menu_storm(w, storm_seconds);
    if (pairs > 0) start_stop(w, pairs);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    w.end_loop();
    monitoring.join();
    return 0;
}
