#include "watcher.h"

namespace watcher {

Watcher::Watcher(utils::SharedConfig& cfg, StateCallback on_state_change)
    : cfg(cfg), on_state_change(std::move(on_state_change)) {}
Watcher::~Watcher() = default;
void Watcher::start_streamer() {}
void Watcher::stop_streamer() {}
void Watcher::restart_streamer() {}
void Watcher::tick() {}
void Watcher::run() {}
void Watcher::stop() {}
bool Watcher::streaming() const { return false; }
bool Watcher::partner_active() const { return false; }
std::vector<std::string> Watcher::_streamer_cmd() const { return {}; }
void Watcher::_notify() {}

}  // namespace watcher
