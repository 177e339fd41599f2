// Keeps the sound on the picture's clock: from how far the next sample to be written is from the
// moment it should be heard, how much to stretch or squeeze the sound (a ratio in parts per
// million, for the resampler's compensation), or, when far off, how much to jump.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace streamer {

// Where a device's position truly is, from its readings: a reading is never ahead of the device
// but often behind it (a server that tells its position as of its last block), so the position
// is the readings' upper envelope over the last seconds, run on at the device's rate. A device
// that took everything it was given has stopped for a while: its silence is no part of the
// stream, so its pace is learnt anew from there; so is that of a device that paused.
class DevicePosition {
  public:
    static constexpr double WINDOW_SECONDS = 2;
    // A device that paused (a server's graph woken late that does not catch up) is behind its old
    // pace from then on: when no reading of this last while comes within the tolerance of the
    // envelope, the envelope is made of those readings alone.
    static constexpr double RECENT_SECONDS = 0.25;
    static constexpr double TOLERANCE_SECONDS = 0.006;
    // What the device must have taken before its pace is trusted: a server may take a first
    // block and then sleep for a second or more before it plays on.
    static constexpr double PREROLL_SECONDS = 0.1;
    // How long the readings must have run since the pace was learnt anew before the position
    // is told to within a block.
    static constexpr double SETTLE_SECONDS = 0.1;

    // How long the readings must have moved at the device's rate, to within the tolerance,
    // before the sound starts: a device whose readings move slower plays what it is given at
    // moments they do not tell (Wine's driver catching up with a server that began late). Longer
    // than RECENT_SECONDS, so that readings of a slower pace have left the envelope by then.
    static constexpr double STEADY_SECONDS = 0.3;
    static constexpr double STEADY_TOLERANCE = 0.15;

    explicit DevicePosition(double rate) : _rate(rate) {}
    // The device was at `frames` at `seconds` (any steady clock's seconds) with `written` frames
    // given to it so far, and where it is then, as the readings tell.
    double update(double seconds, std::int64_t frames, std::int64_t written);
    // Whether the device has been seen playing on: until then what it is given is heard at a
    // moment no reading can tell.
    bool running() const { return _running; }
    // Whether the last position told holds to within a block: the device is at the end of what
    // it was given, or its readings have run long enough since its pace was learnt anew.
    bool settled() const { return _running && (_dry || _last - _since >= SETTLE_SECONDS); }
    // Whether the position is settled and the readings of the last STEADY_SECONDS moved at the
    // device's rate: the sound may start.
    bool steady() const;

  private:
    void _learn_anew(double seconds, std::int64_t frames);

    double _rate;
    // The reading the device rests at, until it moves on from it: a device that has not started
    // yet, or ran dry, tells nothing of its pace.
    std::optional<std::int64_t> _resting;
    std::optional<std::int64_t> _first;
    bool _running = false, _dry = false;
    double _since = 0, _last = 0;
    std::deque<std::pair<double, double>> _readings;  // (seconds, frames - rate * seconds)
};

class SoundClock {
  public:
    // Beyond this the sound jumps (skips or waits with silence) rather than slides.
    static constexpr double JUMP_SECONDS = 0.015;
    // The steepest slide: a pitch change no ear hears, which still mends 10 ms in 5 s.
    static constexpr double MAX_PPM = 2000;

    struct Step {
        // > 0: skip this many seconds of the sound; < 0: play this many seconds of silence
        // first. 0 when the sound slides instead.
        double jump_seconds = 0;
        // How much longer than its own the sound is played from now on: positive stretches (the
        // sound was early), negative squeezes, in parts per million.
        double stretch_ppm = 0;
    };

    // `error_seconds`: the next sample's moment on the video's clock minus the moment on it that
    // sample will be heard at (positive: the sound runs ahead of the picture); `elapsed_seconds`
    // since the previous update.
    Step update(double error_seconds, double elapsed_seconds);

    // After a break in the sound (a new device): the next update jumps if off, and the clock
    // rate learnt so far is kept, for the device's crystal is the same.
    void restart() { _started = false; }

  private:
    bool _started = false;
    double _rate_ppm = 0;  // the device's clock against the system's, as learnt
};

}  // namespace streamer
