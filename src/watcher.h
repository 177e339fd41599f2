// The watcher: starts, stops and restarts the streamer child as the partner application comes
// and goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "utils.h"

namespace watcher {

class Watcher {
public:
    using StateCallback = std::function<void(bool streaming)>;

    // No thread is started.
    explicit Watcher(utils::SharedConfig& cfg, StateCallback on_state_change = {});
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void start_streamer();
    void stop_streamer();
    void restart_streamer();

    // One monitoring step.
    void tick();
    // The monitoring loop; returns after stop(), once a running streamer has been stopped.
    void run();
    // Asks the loop to end; returns at once; any thread.
    void stop();

    bool streaming() const;
    bool partner_active() const;

    std::vector<std::string> _streamer_cmd() const;

private:
    void _notify();

    utils::SharedConfig& cfg;
    StateCallback on_state_change;
};

}  // namespace watcher
