// The streamer's watch on its supervisor: its rule over injected looks, and its thread with an
// injected probe and end.
#include "streamer/parent_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using streamer::ParentWatch;
using streamer::ParentWatchAction;
using streamer::ParentWatchRule;
using namespace std::chrono_literals;

namespace {

struct Look {
    double now;
    bool gone;
    ParentWatchAction action;
};

// Waits, with a bound far above any busy machine's delay, for `done`.
template <typename Done>
bool eventually(Done done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

}  // namespace

TEST(ParentWatchRule, AsksTheStreamToEndOnceAndEndsTheProcessOnceTheGraceAfter) {
    const std::vector<std::pair<const char*, std::vector<Look>>> cases = {
        {"a supervisor that stays",
         {{0, false, ParentWatchAction::none}, {100, false, ParentWatchAction::none}}},
        {"gone, then the grace runs from when it was first seen gone",
         {{10, false, ParentWatchAction::none},
          {10.25, true, ParentWatchAction::stop_stream},
          {11, true, ParentWatchAction::none},
          {13.2, true, ParentWatchAction::none},
          {13.25, true, ParentWatchAction::end_process},
          {20, true, ParentWatchAction::none}}},
        // A look that comes late (a busy machine) ends the process at that look, not before.
        {"gone, next look long after the grace",
         {{0, true, ParentWatchAction::stop_stream}, {60, true, ParentWatchAction::end_process}}},
        // Once seen gone it stays gone, whatever a later probe says.
        {"gone, then a probe that says otherwise",
         {{0, true, ParentWatchAction::stop_stream}, {4, false, ParentWatchAction::end_process}}},
    };
    for (const auto& [name, looks] : cases) {
        SCOPED_TRACE(name);
        ParentWatchRule rule(3.0);
        for (const Look& look : looks) {
            SCOPED_TRACE(look.now);
            EXPECT_EQ(rule.look(look.now, look.gone), look.action);
        }
    }
}

TEST(ParentWatch, AGoneSupervisorEndsTheStreamAndAnOverdueOneTheProcess) {
    std::atomic<bool> gone{false};
    std::atomic<int> looks{0}, overdue{0};
    ParentWatch watch(
        [&] {
            ++looks;
            return gone.load();
        },
        [&] { ++overdue; }, {0.01, 0.05});
    ASSERT_TRUE(eventually([&] { return looks >= 3; }));
    EXPECT_FALSE(watch.stream_must_end());
    gone = true;
    EXPECT_TRUE(eventually([&] { return watch.stream_must_end(); }));
    EXPECT_TRUE(eventually([&] { return overdue > 0; }));
    // Ended once: the end is called once however long the watch goes on.
    const int seen = looks;
    ASSERT_TRUE(eventually([&] { return looks >= seen + 3; }));
    EXPECT_EQ(overdue, 1);
}

TEST(ParentWatch, AStreamThatEndsInTimeIsNeverEndedAndItsWatchStopsAtOnce) {
    std::atomic<int> overdue{0};
    {
        // Between looks an hour long: only the destructor's wake-up lets this block end.
        ParentWatch idle([] { return false; }, [&] { ++overdue; }, {3600, 3600});
    }
    std::atomic<bool> looked{false};
    {
        ParentWatch gone(
            [&] {
                looked = true;
                return true;
            },
            [&] { ++overdue; }, {0.01, 3600});
        ASSERT_TRUE(eventually([&] { return gone.stream_must_end(); }));
    }
    EXPECT_TRUE(looked);
    EXPECT_EQ(overdue, 0);
}
