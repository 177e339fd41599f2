#include "streamer/send_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>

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

TEST(SendSchedule, EarlyCallersWaitForTheSameDueTime) {
    SendSchedule schedule(25);
    const Clock::time_point start = Clock::now();
    schedule.next_due(start);
    // A caller that returns right after sending waits the full interval.
    EXPECT_EQ(schedule.next_due(start + 1ms), start + 40ms);
    EXPECT_EQ(schedule.next_due(start + 41ms), start + 80ms);
}

TEST(SendSchedule, SlightlyLateFramesCatchUpWithoutRestarting) {
    SendSchedule schedule(10);
    const Clock::time_point start = Clock::now();
    schedule.next_due(start);
    // 150 ms in, frame 1 (due at 100 ms) is half a frame late: it goes at once, and frame 2
    // stays due at 200 ms.
    EXPECT_EQ(schedule.next_due(start + 150ms), start + 100ms);
    EXPECT_EQ(schedule.next_due(start + 151ms), start + 200ms);
}

TEST(SendSchedule, MoreThanOneFrameLateRestartsTheScheduleInsteadOfBursting) {
    SendSchedule schedule(10);
    const Clock::time_point start = Clock::now();
    schedule.next_due(start);
    schedule.next_due(start + 1ms);  // frame 1 due at 100 ms
    // A stall: frame 2 was due at 200 ms, it is 450 ms. No burst of the missed frames: it goes
    // now, and the next ones follow at the nominal interval from now.
    const Clock::time_point stalled = start + 450ms;
    EXPECT_EQ(schedule.next_due(stalled), stalled);
    EXPECT_EQ(schedule.next_due(stalled + 1ms), stalled + 100ms);
    EXPECT_EQ(schedule.next_due(stalled + 101ms), stalled + 200ms);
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
