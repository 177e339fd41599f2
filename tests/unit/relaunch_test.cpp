#include "watcher/relaunch.h"

#include <gtest/gtest.h>

#include <vector>

#include "streamer/camera_advice.h"
#include "streamer/result.h"

namespace {

using std::chrono::milliseconds;
using watcher::Backoff;
using watcher::Clock;

// The ticks (1 s apart, from 0) at which a child is launched over `seconds`, when every child
// ends `ran` seconds after its start and the end is seen at the next tick after that.
std::vector<int> launch_ticks(double ran, int seconds, double tick = 1.0) {
    Backoff backoff;
    const Clock::time_point t0{};
    const auto at = [&](double s) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    std::vector<int> launches;
    std::optional<int> running_since;
    for (int t = 0; t < seconds; ++t) {
        if (running_since && t >= *running_since + ran) {
            backoff.child_ended(t - *running_since, tick, at(t));
            running_since.reset();
        }
        if (!running_since && backoff.may_launch(at(t))) {
            launches.push_back(t);
            running_since = t;
        }
    }
    return launches;
}

TEST(Backoff, QuickEndsDoubleTheWaitUpToAMinute) {
    // Ends after 0.3 s, seen at the next tick: tries 2, 4, 8, 16, 32 ticks after each end.
    EXPECT_EQ(launch_ticks(0.3, 30), (std::vector<int>{0, 3, 8, 17}));
    EXPECT_EQ(launch_ticks(0.3, 200), (std::vector<int>{0, 3, 8, 17, 34, 67, 128, 189}));
}

TEST(Backoff, LongerRunsRelaunchAtTheNextTick) {
    // A child that ran past the quick-end limit (a kill -9 after a while) comes back at once.
    EXPECT_EQ(launch_ticks(12, 40), (std::vector<int>{0, 12, 24, 36}));
}

TEST(Backoff, AHealthyRunForgetsEarlierQuickEnds) {
    Backoff backoff;
    const Clock::time_point t0{};
    backoff.child_ended(1, 1.0, t0);
    backoff.child_ended(1, 1.0, t0);
    EXPECT_EQ(backoff.quick_ends(), 2);
    backoff.child_ended(15, 1.0, t0);  // between the limits: no wait, the count stays
    EXPECT_TRUE(backoff.may_launch(t0));
    EXPECT_EQ(backoff.quick_ends(), 2);
    backoff.child_ended(45, 1.0, t0);
    EXPECT_EQ(backoff.quick_ends(), 0);
    backoff.child_ended(1, 1.0, t0);  // the first quick end again: two ticks
    EXPECT_FALSE(backoff.may_launch(t0 + milliseconds(1400)));
    EXPECT_TRUE(backoff.may_launch(t0 + milliseconds(1500)));
}

TEST(Backoff, EndingTheWaitKeepsTheCount) {
    Backoff backoff;
    const Clock::time_point t0{};
    for (int i = 0; i < 3; ++i) backoff.child_ended(0.5, 2.0, t0);
    EXPECT_FALSE(backoff.may_launch(t0 + std::chrono::seconds(14)));
    backoff.end_wait();
    EXPECT_TRUE(backoff.may_launch(t0));
    EXPECT_EQ(backoff.quick_ends(), 3);
    backoff.child_ended(0.5, 2.0, t0);  // the fourth: 16 ticks of 2 s
    EXPECT_FALSE(backoff.may_launch(t0 + std::chrono::seconds(30)));
    EXPECT_TRUE(backoff.may_launch(t0 + std::chrono::seconds(31)));
    backoff.child_ended(0.5, 2.0, t0);  // the fifth: 32 ticks, capped at 60 s
    EXPECT_FALSE(backoff.may_launch(t0 + std::chrono::seconds(59)));
    EXPECT_TRUE(backoff.may_launch(t0 + std::chrono::seconds(60)));
}

TEST(Notices, AHeldCameraIsToldAtItsFirstFailureAsWhatOnlyItsHolderCanMend) {
    utils::Config cfg = utils::DEFAULT_CONFIG;
    utils::set(cfg, "video_path", std::string(TESTS_DIR));  // there, but no video
    const auto held = watcher::notice_for(streamer::CAMERA_FAILED, 1, cfg, true);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->cause, "camera-held");
    EXPECT_EQ(held->text, camera_advice::held());
    // A camera that merely failed is told only after a few failures in a row, as before; and a
    // held camera says nothing of another failure.
    EXPECT_FALSE(watcher::notice_for(streamer::CAMERA_FAILED, 1, cfg, false));
    const auto video = watcher::notice_for(streamer::VIDEO_FAILED, 1, cfg, true);
    ASSERT_TRUE(video);
    EXPECT_NE(video->cause, "camera-held");
}

TEST(Notices, ACameraHeldAtAnotherSizeIsToldAtItsFirstFailureWithWhatToDo) {
    const utils::Config cfg = utils::DEFAULT_CONFIG;
    const auto held = watcher::notice_for(streamer::CAMERA_FORMAT_HELD, 1, cfg, false);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->text, camera_advice::format_held());
    // Every retry that meets it again is the same cause, which the watcher tells once.
    const auto again = watcher::notice_for(streamer::CAMERA_FORMAT_HELD, 5, cfg, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cause, held->cause);
    const auto failing = watcher::notice_for(streamer::CAMERA_FAILED, 5, cfg, false);
    ASSERT_TRUE(failing);
    EXPECT_NE(failing->cause, held->cause);
}

}  // namespace
