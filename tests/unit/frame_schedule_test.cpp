// Which source frame each camera frame shows: against the rule worked out by brute force over
// the whole timeline, and against sequences written out plainly.
#include "streamer/source_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using streamer::SourceSchedule;

namespace {

struct SourceFrame {
    std::optional<double> timestamp, duration;
};
using Pass = std::vector<SourceFrame>;

// The source frames the camera frames show over `passes`, each as its number counted across
// the passes (the second pass's first frame comes after the first pass's last).
std::vector<int> play(SourceSchedule& schedule, const std::vector<Pass>& passes) {
    std::vector<int> shown;
    int number = 0;
    for (const Pass& pass : passes) {
        for (const SourceFrame& frame : pass) {
            shown.insert(shown.end(), schedule.take(frame.timestamp, frame.duration), number - 1);
            ++number;
        }
        shown.insert(shown.end(), schedule.end_pass(), number - 1);
    }
    return shown;
}

std::vector<int> play(double camera_fps, double source_fps, double tick, const Pass& pass,
                      int passes) {
    SourceSchedule schedule(camera_fps, source_fps, tick);
    return play(schedule, std::vector<Pass>(passes, pass));
}

// Frames at a steady rate, stamped in a time base of `tick` seconds, rounded to the nearest.
Pass steady(int frames, double fps, double tick) {
    Pass pass;
    for (int k = 0; k < frames; ++k)
        pass.push_back({std::round(k / fps / tick) * tick, std::round(1 / fps / tick) * tick});
    return pass;
}

Pass stamped(const std::vector<double>& times, double last_duration) {
    Pass pass;
    for (double t : times) pass.push_back({t, std::nullopt});
    pass.back().duration = last_duration;
    return pass;
}

// The rule itself, over the whole timeline: camera frame n shows the last source frame, of any
// pass, that has begun by n / fps; pass p begins at p times the pass's length.
std::vector<int> on_screen(double camera_fps, const std::vector<double>& times, double length,
                           int passes, double tick) {
    std::vector<int> shown;
    const int per_pass = static_cast<int>(times.size());
    for (std::int64_t n = 0;; ++n) {
        const double moment = static_cast<double>(n) / camera_fps;
        if (moment >= passes * length - tick - 1e-9) return shown;
        int last = 0;
        for (int p = 0; p < passes; ++p)
            for (int k = 0; k < per_pass; ++k)
                if (p * length + times[k] <= moment + tick + 1e-9) last = p * per_pass + k;
        shown.push_back(last);
    }
}

TEST(SourceSchedule, FramesRepeatedOrDroppedAsThePlainSequencesShow) {
    struct Case {
        std::string name;
        double camera, source;
        int frames;
        double tick;
        std::vector<int> shown;  // over two passes
    };
    const double fine = 1e-6;
    const std::vector<Case> cases = {
        // Every other frame: the first pass lasts 0.1 s, three camera frames.
        {"60 into 30", 30, 60, 6, fine, {0, 2, 4, 6, 8, 10}},
        {"30 into 30", 30, 30, 3, fine, {0, 1, 2, 3, 4, 5}},
        {"30 into 60", 60, 30, 3, fine, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
        // Frames at 0, 0.04, 0.08, 0.12, 0.16 against camera frames every 0.0333 s.
        {"25 into 30", 30, 25, 5, fine, {0, 0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9}},
        // Stamped by their count, as AVI and image sequences are: a tick is a whole frame.
        {"25 into 30 by count", 30, 25, 5, 1 / 25.0, {0, 0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9}},
        {"30 into 15", 15, 30, 4, fine, {0, 2, 4, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(play(c.camera, c.source, c.tick, steady(c.frames, c.source, c.tick), 2), c.shown);
    }
}

TEST(SourceSchedule, EachCameraFrameShowsTheSourceFrameOnScreenAtItsMoment) {
    const double mp4 = 1.0 / 15360, ntsc = 1.0 / 30000;
    // A phone's variable rate: frames 5 to 60 ms apart.
    const std::vector<double> phone = {0,     0.016, 0.021, 0.05,  0.11, 0.127,
                                       0.143, 0.2,   0.26,  0.266, 0.3,  0.36};
    struct Source {
        std::string name;
        Pass pass;
        double fps, tick;
    };
    const std::vector<Source> sources = {
        {"60 fps", steady(30, 60, mp4), 60, mp4},
        {"50 fps", steady(25, 50, mp4), 50, mp4},
        {"25 fps", steady(13, 25, mp4), 25, mp4},
        {"29.97 fps", steady(20, 30000.0 / 1001, ntsc), 30000.0 / 1001, ntsc},
        {"variable", stamped(phone, 0.04), 30, 0.001},
    };
    for (const Source& source : sources) {
        std::vector<double> times;
        for (const SourceFrame& frame : source.pass) times.push_back(*frame.timestamp);
        const double length = times.back() + *source.pass.back().duration;
        for (const double camera : {30.0, 15.0, 60.0, 30000.0 / 1001}) {
            SCOPED_TRACE(source.name + " into " + std::to_string(camera));
            EXPECT_EQ(play(camera, source.fps, source.tick, source.pass, 3),
                      on_screen(camera, times, length, 3, source.tick));
        }
    }
}

TEST(SourceSchedule, TimestampsRoundedToTheirTimeBaseAreNotTakenAsLate) {
    // 30 fps in Matroska's milliseconds: frame 2 is stamped 0.067, after camera frame 2's 0.0667.
    const Pass pass = stamped({0, 0.033, 0.067, 0.1, 0.133, 0.167}, 0.033);
    EXPECT_EQ(play(30, 30, 0.001, pass, 1), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(SourceSchedule, FramesWithoutUsableTimestampsAreTimedByTheirCountAndRate) {
    const std::optional<double> none;
    struct Case {
        std::string name;
        Pass pass;
        double source;
        std::vector<int> shown;
    };
    const std::vector<Case> cases = {
        // A raw stream: 25 fps by its count alone.
        {"none at all", Pass(5, {none, none}), 25, {0, 0, 1, 2, 3, 4}},
        // Frame 2's timestamp is frame 1's again, frame 3's none: each comes 1/25 s on.
        {"repeated and missing",
         {{0, none}, {0.04, none}, {0.04, none}, {none, none}, {0.16, none}},
         25,
         {0, 0, 1, 2, 3, 4}},
        // A stream that only stamps its later frames: measured as if the first was stamped.
        {"first unstamped",
         {{none, none}, {1.04, none}, {1.08, none}, {1.12, none}, {1.16, none}},
         25,
         {0, 0, 1, 2, 3, 4}},
        // No rate either: the camera's stands in.
        {"no rate", Pass(3, {none, none}), 0, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(play(30, c.source, 1e-6, c.pass, 1), c.shown);
    }
}

TEST(SourceSchedule, TimesAreMeasuredFromThePassesFirstFrame) {
    // A stream that starts at 10 s plays from its first frame, pass after pass.
    EXPECT_EQ(play(30, 15, 1e-6, stamped({10, 10 + 1 / 15.0, 10 + 2 / 15.0}, 1 / 15.0), 2),
              (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
}

TEST(SourceSchedule, APassLastsUntilTheEndOfItsLastFrame) {
    const std::optional<double> none;
    struct Case {
        std::string name;
        Pass pass;
        std::vector<int> shown;
    };
    const std::vector<Case> cases = {
        // Its own duration: the last frame stays for 0.2 s.
        {"own duration", {{0, none}, {0.1, 0.2}}, {0, 0, 0, 1, 1, 1, 1, 1, 1, 2}},
        // Without one, as long as the interval before it.
        {"interval before", {{0, none}, {0.1, none}}, {0, 0, 0, 1, 1, 1, 2}},
        // A duration of 0 tells nothing.
        {"zero duration", {{0, none}, {0.1, 0}}, {0, 0, 0, 1, 1, 1, 2}},
        // A single frame without one: an average frame interval, 1/10 s.
        {"single frame", {{0, none}}, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceSchedule schedule(30, 10, 1e-6);
        std::vector<int> shown = play(schedule, {c.pass});
        // The next pass's first frame shows from where the last one ended.
        shown.insert(shown.end(), schedule.take(0.0, none) + 1, static_cast<int>(c.pass.size()));
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(SourceSchedule, NoDriftOverLongLoops) {
    // An hour of a 0.4 s clip at 29.97 fps into 30 fps: the hour's camera frames, to the frame.
    const Pass pass = steady(12, 30000.0 / 1001, 1.0 / 30000);
    const double length = 12 * 1001.0 / 30000;
    const int passes = static_cast<int>(3600 / length);
    SourceSchedule schedule(30, 30000.0 / 1001, 1.0 / 30000);
    std::int64_t camera_frames = 0;
    for (int p = 0; p < passes; ++p) {
        for (const SourceFrame& frame : pass)
            camera_frames += schedule.take(frame.timestamp, frame.duration);
        camera_frames += schedule.end_pass();
    }
    EXPECT_NEAR(static_cast<double>(camera_frames), passes * length * 30, 1.0);
}

TEST(SourceSchedule, AStillIsASinglePassOfOneFrame) {
    SourceSchedule schedule(30, 25, 1e-6);
    EXPECT_FALSE(schedule.still());
    schedule.take(0.0, 0.04);
    EXPECT_EQ(schedule.end_pass(), 2);
    EXPECT_TRUE(schedule.still());
    schedule.take(0.0, 0.04);
    schedule.take(0.04, 0.04);
    schedule.end_pass();
    EXPECT_FALSE(schedule.still());
}

TEST(SourceSchedule, AnEmptyPassTakesNoTimeAndShowsNothing) {
    SourceSchedule schedule(30, 30, 1e-6);
    EXPECT_EQ(schedule.take(0.0, 1 / 30.0), 0);
    EXPECT_EQ(schedule.end_pass(), 1);
    EXPECT_EQ(schedule.end_pass(), 0);
    EXPECT_EQ(schedule.take(0.0, 1 / 30.0), 0);
    EXPECT_EQ(schedule.end_pass(), 1);
}

TEST(SourceSchedule, TheCameraRateMustBePositiveAndFinite) {
    for (const double fps : {0.0, -30.0, HUGE_VAL, std::nan("")}) {
        SCOPED_TRACE(fps);
        EXPECT_THROW(SourceSchedule(fps, 30, 0.001), std::invalid_argument);
    }
}

}  // namespace
