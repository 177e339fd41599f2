#include "streamer/sound_clock.h"

#include <algorithm>
#include <cmath>

namespace streamer {

namespace {

// A second-order loop, critically damped, settling in about a minute: slow enough that the
// device clock's reading jitter (a millisecond or so) moves the pitch by inaudible amounts, fast
// enough to follow a clock some hundreds of ppm off from the start.
constexpr double NATURAL_RATE = 0.05;  // radians per second
constexpr double PROPORTIONAL = 2 * NATURAL_RATE;
constexpr double INTEGRAL = NATURAL_RATE * NATURAL_RATE;

}  // namespace

void DevicePosition::_learn_anew(double seconds, std::int64_t frames) {
    _readings.clear();
    _resting = frames;
    _since = seconds;
}

double DevicePosition::update(double seconds, std::int64_t frames, std::int64_t written) {
    if (!_first) _first = frames;
    _last = seconds;
    _dry = frames >= written;
    if (!_running && frames - *_first >= PREROLL_SECONDS * _rate) {
        // What it told before it played on says nothing of its pace.
        _running = true;
        _learn_anew(seconds, frames);
    } else if (_dry) {
        _learn_anew(seconds, frames);
    }
    if (!_resting) _resting = frames;
    if (_readings.empty() && frames == *_resting) return static_cast<double>(frames);
    _readings.emplace_back(seconds, static_cast<double>(frames) - _rate * seconds);
    while (_readings.front().first < seconds - WINDOW_SECONDS) _readings.pop_front();
    double ahead = _readings.back().second, recent = ahead;
    for (const auto& reading : _readings) {
        ahead = std::max(ahead, reading.second);
        if (reading.first >= seconds - RECENT_SECONDS) recent = std::max(recent, reading.second);
    }
    if (_readings.front().first < seconds - RECENT_SECONDS &&
        recent < ahead - TOLERANCE_SECONDS * _rate) {
        while (_readings.front().first < seconds - RECENT_SECONDS) _readings.pop_front();
        ahead = recent;
    }
    return ahead + _rate * seconds;
}

bool DevicePosition::steady() const {
    if (!settled() || _readings.empty()) return false;
    const auto& [last_seconds, last_ahead] = _readings.back();
    // The latest reading at least STEADY_SECONDS before the last.
    for (auto reading = _readings.rbegin(); reading != _readings.rend(); ++reading)
        if (reading->first <= last_seconds - STEADY_SECONDS)
            return std::abs(last_ahead - reading->second) <=
                   STEADY_TOLERANCE * _rate * (last_seconds - reading->first);
    return false;
}

SoundClock::Step SoundClock::update(double error_seconds, double elapsed_seconds) {
    Step step;
    if (!std::isfinite(error_seconds)) return step;
    if (!_started || std::abs(error_seconds) > JUMP_SECONDS) {
        _started = true;
        step.jump_seconds = -error_seconds;
        step.stretch_ppm = _rate_ppm;
        return step;
    }
    const double elapsed = std::clamp(elapsed_seconds, 0.0, 1.0);
    _rate_ppm = std::clamp(_rate_ppm + INTEGRAL * error_seconds * elapsed * 1e6, -MAX_PPM, MAX_PPM);
    step.stretch_ppm =
        std::clamp(_rate_ppm + PROPORTIONAL * error_seconds * 1e6, -MAX_PPM, MAX_PPM);
    return step;
}

}  // namespace streamer
