/*
 * Turns the facts gathered by a tick into a decision: whether to end the launch wait, and one
 * action. Start, stop and heartbeat restart are tested in that order, and no action is taken while
 * a stop is under way.
 */
#include "watcher/tick_rule.h"

#include <algorithm>

namespace watcher {

std::optional<double> child_silence(const TickFacts& facts) {
    if (!facts.heartbeat_age) return std::nullopt;
    return std::min(*facts.heartbeat_age, facts.running_for);
}

TickDecision decide_tick(const TickFacts& facts) {
    TickDecision decision;
    decision.end_launch_wait = facts.config_changed || !facts.partner_active;
    // A config change lets this tick launch even while quick ends hold it back.
    const bool may_launch = decision.end_launch_wait || !facts.launch_held_back;
    if (facts.stop_under_way) return decision;
    if (facts.partner_active && !facts.running && facts.auto_start) {
        if (may_launch) decision.action = TickAction::start;
    } else if (!facts.partner_active && facts.running && facts.auto_stop) {
        decision.action = TickAction::stop;
    } else if (facts.running) {
        const std::optional<double> silence = child_silence(facts);
        if (silence && *silence > facts.heartbeat_timeout) decision.action = TickAction::restart;
    }
    return decision;
}

}  // namespace watcher
