// The watcher's rule over the facts of one tick.
#include "watcher/tick_rule.h"

#include <gtest/gtest.h>

#include <vector>

using watcher::decide_tick;
using watcher::TickAction;
using watcher::TickDecision;
using watcher::TickFacts;

namespace {

// Auto-start and auto-stop on, a heartbeat fresh from a child that runs for a minute.
TickFacts base() {
    TickFacts facts;
    facts.auto_start = true;
    facts.auto_stop = true;
    facts.heartbeat_age = 1;
    facts.running_for = 60;
    // A heartbeat 1 s old against a 10 s timeout, so the base facts alone never call for a
    // restart.
    facts.heartbeat_timeout = 10;
    return facts;
}

// Each case's lambda changes only what it is about, often several fields at once through the comma
// operator.
template <typename Change>
TickFacts with(Change change) {
    TickFacts facts = base();
    change(facts);
    return facts;
}

}  // namespace

// In these cases the decision's first member is true whenever the partner is not active, and also
// when a held-back launch meets changed settings.
TEST(TickRule, StartsStopsAndRestartsAsThePartnerAndTheChildSay) {
    struct Case {
        const char* what;
        TickFacts facts;
        TickDecision decision;
    };
    // A stop under way suppresses every action, whatever the partner does; a held-back launch
    // suppresses the start unless the settings changed.
    const std::vector<Case> cases = {
        {"the partner comes: a start",
         with([](TickFacts& f) { f.partner_active = true; }),
         {false, TickAction::start}},
        {"the partner comes, auto-start off",
         with([](TickFacts& f) { f.partner_active = true, f.auto_start = false; }),
         {false, TickAction::none}},
        {"the partner stays, the child runs",
         with([](TickFacts& f) { f.partner_active = f.running = true; }),
         {false, TickAction::none}},
        {"the partner goes: a stop, and no wait for its return",
         with([](TickFacts& f) { f.running = true; }),
         {true, TickAction::stop}},
        {"the partner goes, auto-stop off: the child streams on",
         with([](TickFacts& f) { f.running = true, f.auto_stop = false; }),
         {true, TickAction::none}},
        {"no partner, nothing runs", with([](TickFacts&) {}), {true, TickAction::none}},
        {"quick ends hold the launch back",
         with([](TickFacts& f) { f.partner_active = f.launch_held_back = true; }),
         {false, TickAction::none}},
        {"quick ends, then new settings: tried at once",
         with(
             [](TickFacts& f) { f.partner_active = f.launch_held_back = f.config_changed = true; }),
         {true, TickAction::start}},
        {"another thread stops the child: that stop decides",
         with([](TickFacts& f) { f.running = f.stop_under_way = true; }),
         {true, TickAction::none}},
        {"a stop under way while the partner comes",
         with([](TickFacts& f) { f.partner_active = f.stop_under_way = true; }),
         {false, TickAction::none}},
    };
    // The whole decision is compared, its first member as well as the action.
    for (const Case& c : cases) EXPECT_EQ(decide_tick(c.facts), c.decision) << c.what;
}

// The silence is the heartbeat's age, but never more than the child has run, and a restart needs
// it strictly above the timeout: 30 s restarts, exactly 10 s does not.
TEST(TickRule, AChildSilentBeyondTheTimeoutIsRestartedOnlyByItsOwnSilence) {
    struct Case {
        const char* what;
        std::optional<double> heartbeat_age;
        double running_for;
        bool partner_active;
        TickAction action;
    };
    const std::vector<Case> cases = {
        {"silent beyond the timeout", 30, 60, true, TickAction::restart},
        {"silent beyond it, the partner gone and auto-stop off", 30, 60, false,
         TickAction::restart},
        {"silent exactly the timeout", 10, 60, true, TickAction::none},
        // An older run's heartbeat: the child is judged from its own start.
        {"an old heartbeat, a child started 5 s ago", 500, 5, true, TickAction::none},
        {"an old heartbeat, a child started 11 s ago", 500, 11, true, TickAction::restart},
        {"no heartbeat file", std::nullopt, 600, true, TickAction::none},
    };
    // Auto-stop is off in every case, so a partner that has gone cannot bring a stop and only the
    // silence decides.
    for (const Case& c : cases) {
        const TickFacts facts = with([&](TickFacts& f) {
            f.running = true;
            f.auto_stop = false;
            f.partner_active = c.partner_active;
            f.heartbeat_age = c.heartbeat_age;
            f.running_for = c.running_for;
        });
        EXPECT_EQ(decide_tick(facts).action, c.action) << c.what;
    }
    // A heartbeat 500 s old from a child that has run 7 s counts as 7 s of silence.
    EXPECT_EQ(watcher::child_silence(
                  with([](TickFacts& f) { f.heartbeat_age = 500, f.running_for = 7; })),
              7);
}
