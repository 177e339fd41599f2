#include "streamer/send_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

using streamer::SendSchedule;
using Clock = SendSchedule::Clock;
using namespace std::chrono_literals;

namespace {

Clock::duration secs(double s) {
    return std::chrono::round<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

TEST(SendSchedule, FirstFrameAtOnceThenEveryIntervalFromTheStart) {
    SendSchedule schedule(30);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(schedule.next_due(start), start);
    // Callers that come back late, by up to most of a frame, still get due times measured from
    // the start: lateness never adds up.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> lateness(0, 0.9 / 30);
    Clock::time_point due = start;
    for (int n = 1; n <= 100000; ++n) {
        due = schedule.next_due(due + secs(lateness(random)));
        ASSERT_LE(std::chrono::abs(due - (start + secs(n / 30.0))), 1us) << "frame " << n;
    }
}

TEST(SendSchedule, EarlyCallersWaitLateOnesCatchUpAndAStallRestartsTheSchedule) {
    // Each call's moment and the due time it gets, both from the first frame's.
    struct Call {
        std::chrono::milliseconds at, due;
    };
    const struct {
        const char* what;
        double fps;
        std::vector<Call> calls;
    } cases[] = {
        // A caller that returns right after sending waits the full interval.
        {"early callers wait for the same due time", 25, {{1ms, 40ms}, {41ms, 80ms}}},
        // 150 ms in, frame 1 (due at 100 ms) is half a frame late: it goes at once, and frame 2
        // stays due at 200 ms.
        {"slightly late frames catch up without restarting", 10, {{150ms, 100ms}, {151ms, 200ms}}},
        // A stall: frame 2 was due at 200 ms, it is 450 ms. No burst of the missed frames: it
        // goes now, and the next ones follow at the nominal interval from now.
        {"more than one frame late restarts the schedule instead of bursting",
         10,
         {{1ms, 100ms}, {450ms, 450ms}, {451ms, 550ms}, {551ms, 650ms}}},
    };
    for (const auto& c : cases) {
        SendSchedule schedule(c.fps);
        const Clock::time_point start = Clock::now();
        schedule.next_due(start);
        for (const Call& call : c.calls)
            EXPECT_EQ(schedule.next_due(start + call.at), start + call.due)
                << c.what << ", called at " << call.at.count() << " ms";
    }
}

TEST(SendSchedule, FractionalRatesKeepTheirLongRunAverage) {
    SendSchedule schedule(30000.0 / 1001);
    const Clock::time_point start = Clock::now();
    schedule.next_due(start);
    Clock::time_point due = start;
    for (int n = 1; n <= 108000; ++n) due = schedule.next_due(due);  // an hour of NTSC video
    EXPECT_LE(std::chrono::abs(due - (start + 3603600ms)), 1us);
}

TEST(SendSchedule, RejectsRatesThatAreNotPositiveAndFinite) {
    for (double fps : {0.0, -30.0, std::nan(""), HUGE_VAL})
        EXPECT_THROW(SendSchedule{fps}, std::invalid_argument) << fps;
}
