// Keeping the sound in step with a device whose clock is not the system's: the device's true
// position from its readings, and the stretch or jump that follows the picture's clock.
#include "streamer/sound_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace {

// A device whose crystal runs `ppm` off the system's, played by the sound clock for `seconds`,
// as the player does: every 10 ms a reading of the error (with a millisecond of jitter), then
// the stretch applied. Returns the largest error after the first minute, in seconds.
double worst_error_after_settling(double ppm, double seconds, double start_error) {
    streamer::SoundClock clock;
    std::mt19937 random(42);
    std::normal_distribution<double> jitter(0, 0.001);
    constexpr double STEP = 0.010;
    double error = start_error;  // the sound's lead over the picture, truly
    double stretch_ppm = 0;
    double worst = 0;
    for (double t = 0; t < seconds; t += STEP) {
        const streamer::SoundClock::Step step = clock.update(error + jitter(random), STEP);
        error += step.jump_seconds;  // a skip of the sound or silence first
        stretch_ppm = step.stretch_ppm;
        // Over the step the device plays STEP * (1 + ppm) of its frames, each standing for
        // 1 / (1 + stretch) of the sound: the sound runs on by that against the picture's STEP.
        error += STEP * ((1 + ppm * 1e-6) / (1 + stretch_ppm * 1e-6) - 1);
        if (t > 60) worst = std::max(worst, std::abs(error));
    }
    return worst;
}

}  // namespace

TEST(SoundClock, FollowsADeviceClock500PpmOffForAnHour) {
    for (const double ppm : {-500.0, -120.0, 0.0, 300.0, 500.0}) {
        EXPECT_LT(worst_error_after_settling(ppm, 3600, 0.0), 0.005) << ppm;
        // From a start far off: a jump, then the slide.
        EXPECT_LT(worst_error_after_settling(ppm, 600, 0.3), 0.005) << ppm;
    }
}

TEST(SoundClock, JumpsOnlyWhenFarOffAndSlidesGentlyOtherwise) {
    streamer::SoundClock clock;
    // The first reading places the sound: a lead is waited out with silence, a lag skipped.
    EXPECT_DOUBLE_EQ(clock.update(0.2, 0).jump_seconds, -0.2);
    const auto small = clock.update(0.004, 0.01);
    EXPECT_EQ(small.jump_seconds, 0);
    EXPECT_GT(small.stretch_ppm, 0);  // ahead: played longer, so it falls back
    EXPECT_LE(small.stretch_ppm, streamer::SoundClock::MAX_PPM);
    EXPECT_LT(clock.update(-0.004, 0.01).stretch_ppm, small.stretch_ppm);
    EXPECT_DOUBLE_EQ(clock.update(-0.1, 0.01).jump_seconds, 0.1);
    // A new device: placed again.
    clock.restart();
    EXPECT_DOUBLE_EQ(clock.update(0.003, 0.01).jump_seconds, -0.003);
}

TEST(DevicePosition, TheReadingsUpperEnvelopeRunOnAtTheDevicesRate) {
    constexpr double RATE = 48000;
    streamer::DevicePosition position(RATE);
    // Not started yet: its first readings stay where they are and say nothing of its pace.
    EXPECT_DOUBLE_EQ(position.update(0.00, 0, 4800), 0);
    EXPECT_DOUBLE_EQ(position.update(0.05, 0, 4800), 0);
    EXPECT_FALSE(position.running());
    // Then a server that tells its position as of its last 1024-frame block: each reading up to
    // a block behind; the envelope is the true position to within a few frames.
    for (int i = 0; i < 400; ++i) {
        const double t = 0.1 + i * 0.0123;
        const double truth = (t - 0.1) * RATE;
        const auto told = static_cast<std::int64_t>(std::floor(truth / 1024) * 1024);
        const double estimate = position.update(t, told, told + 4800);
        EXPECT_LE(estimate, truth + 1) << t;
        if (t > 0.6) {
            EXPECT_GT(estimate, truth - 64) << t;
        }
    }
    EXPECT_TRUE(position.running());
}

namespace {

// The player's loop around a simulated device, as the player runs it: every 10 ms (later on a
// busy machine) a reading of the device's position, the sound clock's step, then what the device
// has room for written. The device plays `ppm` off its nominal rate and tells its position in
// steps of `block` frames; it may take `first_block` frames at the start and then sleep for
// `first_sleep` seconds (a server whose sink wakes late); the player may stall for `stall`
// seconds from `stall_at`, so that the device runs dry and plays silence that is no part of the
// stream. The picture's clock is the system's. Returns how far each frame of sound written was
// truly heard from its picture's moment (seconds, at the moment it was written), after `from`.
struct Simulation {
    double ppm = 0;
    std::int64_t block = 1;
    std::int64_t first_block = 0;
    double first_sleep = 0;
    double stall_at = -1, stall = 0;
    // The device itself pauses for `pause` seconds from `pause_at` and does not catch up.
    double pause_at = -1, pause = 0;
    // Until `slow_until` the device takes only `slow_pace` of its rate.
    double slow_until = 0, slow_pace = 1;
    double seconds = 60;
};

struct Errors {
    double worst = 0;  // after settling (the first minute, or `from`)
    bool any_sound = false;
};

Errors true_errors(const Simulation& sim, double from) {
    constexpr double RATE = 48000;
    constexpr double STEP = 0.010;
    constexpr double QUEUE = 0.050;  // what the device holds ahead of its position
    const double true_rate = RATE * (1 + sim.ppm * 1e-6);
    streamer::DevicePosition position(RATE);
    streamer::SoundClock clock;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> late(0, 0.004);
    double device = 0;         // frames of the stream the device has played, truly
    std::int64_t written = 0;  // frames given to it
    double sound = 0;          // the sound's moment of the next frame written
    double stretch_ppm = 0;
    double previous = 0;
    Errors errors;
    bool updated = false;
    for (double t = 0; t < sim.seconds;) {
        const double next = t + STEP + late(random);
        const bool stalled = t >= sim.stall_at && t < sim.stall_at + sim.stall;
        if (!stalled) {
            // A device that took all it was given tells just that.
            const std::int64_t told =
                device >= static_cast<double>(written)
                    ? written
                    : static_cast<std::int64_t>(std::floor(device / sim.block)) * sim.block;
            const double reached =
                std::min(position.update(t, told, written), static_cast<double>(written));
            auto room = static_cast<std::int64_t>(QUEUE * RATE) - (written - told);
            if (room > 0) {
                if (!updated && !position.steady()) {
                    written += room;  // silence until the device plays on
                } else {
                    const double heard = t + (static_cast<double>(written) - reached) / RATE;
                    streamer::SoundClock::Step step{0, stretch_ppm};
                    if (position.settled()) {
                        step = clock.update(sound - heard, updated ? t - previous : 0);
                        updated = true;
                        previous = t;
                    }
                    stretch_ppm = step.stretch_ppm;
                    if (step.jump_seconds < 0) {
                        room = std::min<std::int64_t>(
                            room, static_cast<std::int64_t>(-step.jump_seconds * RATE) + 1);
                    } else {
                        sound += step.jump_seconds;
                        // Where the frame written now is truly heard, against its picture.
                        const double truly_heard =
                            t + (static_cast<double>(written) - device) / true_rate;
                        if (t >= from)
                            errors.worst = std::max(errors.worst, std::abs(sound - truly_heard));
                        errors.any_sound = true;
                        sound += static_cast<double>(room) / (RATE * (1 + stretch_ppm * 1e-6));
                    }
                    written += room;
                }
            }
        }
        // The device plays on, unless it sleeps after its first block or has nothing left.
        const bool sleeping =
            (sim.first_sleep > 0 && device >= static_cast<double>(sim.first_block) &&
             next < sim.first_sleep) ||
            (t >= sim.pause_at && t < sim.pause_at + sim.pause);
        const double pace = t < sim.slow_until ? sim.slow_pace : 1;
        if (!sleeping)
            device = std::min(device + (next - t) * true_rate * pace, static_cast<double>(written));
        t = next;
    }
    return errors;
}

}  // namespace

TEST(SoundInStep, FollowsADeviceOffItsNominalRateThatTellsItsPositionInCoarseSteps) {
    // PipeWire's quantum (1024 frames) or a whole frame; the device's clock up to 500 ppm off
    // what it claims, for an hour.
    for (const std::int64_t block : {std::int64_t{1}, std::int64_t{1024}})
        for (const double ppm : {-500.0, 0.0, 500.0}) {
            Simulation sim;
            sim.ppm = ppm;
            sim.block = block;
            sim.seconds = 3600;
            EXPECT_LT(true_errors(sim, 60).worst, 0.005) << block << " " << ppm;
        }
}

TEST(SoundInStep, ADeviceThatRanDryOrPausedIsFollowedOnItsNewPace) {
    const struct {
        const char* what;
        Simulation sim;
        double from;  // the errors counted from then on
    } cases[] = {
        // The player stalls for 200 ms at 30 s: the device plays its 50 ms and then silence that
        // the stream does not count; its old pace says nothing of where it is now.
        {"ran dry", {.ppm = 300, .block = 1024, .stall_at = 30, .stall = 0.2, .seconds = 40}, 30.5},
        // A server's graph woken 100 ms late that plays on from there: its old pace would say it
        // is 100 ms further than it is for as long as the readings of that pace are kept.
        {"paused", {.ppm = -200, .block = 1024, .pause_at = 30, .pause = 0.1, .seconds = 40}, 30.6},
    };
    for (const auto& c : cases) EXPECT_LT(true_errors(c.sim, c.from).worst, 0.010) << c.what;
}

TEST(SoundInStep, NoSoundBeforeTheDevicePlaysOnAtItsRate) {
    const struct {
        const char* what;
        Simulation sim;
    } cases[] = {
        // A server that takes a first block and then sleeps for 1.5 s before it plays on: had
        // the sound been written at once, it would be heard a second and a half late.
        {"sleeps after its first block",
         {.block = 960, .first_block = 960, .first_sleep = 1.5, .seconds = 10}},
        // A driver that takes 0.64 of its rate for its first 2.5 s, as Wine's does while it
        // catches up with a server that began late: the envelope of its readings runs ahead of
        // it all that while.
        {"slow at first", {.block = 480, .slow_until = 2.5, .slow_pace = 0.64, .seconds = 10}},
    };
    for (const auto& c : cases) {
        const Errors errors = true_errors(c.sim, 0);
        EXPECT_TRUE(errors.any_sound) << c.what;
        EXPECT_LT(errors.worst, 0.020) << c.what;
    }
}
