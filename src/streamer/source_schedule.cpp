#include "streamer/source_schedule.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace streamer {

namespace {

bool positive(const std::optional<double>& seconds) {
    return seconds && *seconds > 0 && std::isfinite(*seconds);
}

}  // namespace

SourceSchedule::SourceSchedule(double camera_fps, double source_fps, double tick)
    : _camera_fps(camera_fps),
      _source_interval(1.0 /
                       (source_fps > 0 && std::isfinite(source_fps) ? source_fps : camera_fps)),
      // Containers round timestamps to their tick, Matroska's and FLV's to the millisecond; a
      // coarser tick is a frame count's, exact. Beyond that, the rounding of sums in doubles.
      _tolerance(std::clamp(std::isfinite(tick) ? tick : 0.0, 0.0, 0.001) + 1e-9) {
    if (!(camera_fps > 0) || !std::isfinite(camera_fps))
        throw std::invalid_argument("frame rate must be positive and finite");
}

std::int64_t SourceSchedule::_first_camera_frame(double time) const {
    return static_cast<std::int64_t>(std::ceil((time - _tolerance) * _camera_fps));
}

std::int64_t SourceSchedule::_shown_until(double time) {
    const std::int64_t shown =
        std::max<std::int64_t>(_first_camera_frame(time) - _next_camera_frame, 0);
    _next_camera_frame += shown;
    return shown;
}

std::int64_t SourceSchedule::take(std::optional<double> timestamp, std::optional<double> duration) {
    if (timestamp && !std::isfinite(*timestamp)) timestamp.reset();
    std::int64_t shown = 0;
    if (_frames == 0) {
        _time = 0;
    } else {
        const double counted = _time + _source_interval;
        const double time =
            timestamp && _origin && *timestamp - *_origin > _time ? *timestamp - *_origin : counted;
        _interval = time - _time;
        shown = _shown_until(_pass_start + time);
        _time = time;
    }
    // Measured from the first frame that has a timestamp, as if it had come at its count.
    if (timestamp && !_origin) _origin = *timestamp - _time;
    _duration = duration;
    ++_frames;
    return shown;
}

std::int64_t SourceSchedule::end_pass() {
    if (_frames == 0) return 0;
    const double last = positive(_duration) ? *_duration
                        : _interval         ? *_interval
                                            : _source_interval;
    const double end = _pass_start + _time + last;
    const std::int64_t shown = _shown_until(end);
    _pass_start = end;
    _last_pass_frames = _frames;
    _frames = 0;
    _origin.reset();
    _duration.reset();
    _interval.reset();
    return shown;
}

}  // namespace streamer
