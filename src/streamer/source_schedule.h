// Which decoded frame of the video each camera frame shows, so that the video plays at its own
// speed whatever its rate and the camera's: camera frame n, due at n / fps, shows the last source
// frame whose time on the video's clock is not after n / fps, and source frames are repeated or
// dropped to that end. The video's clock runs on across the loop: each pass of the video begins
// where the previous one's last frame ended.
#pragma once

#include <cstdint>
#include <optional>

namespace streamer {

class SourceSchedule {
  public:
    // `camera_fps` must be positive and finite. `source_fps`, the video's average rate, times
    // the frames without a usable timestamp (the camera's rate stands in when it is 0). `tick`
    // is the resolution of the video's timestamps in seconds: a frame stamped up to one tick,
    // at most a millisecond, after a camera frame's moment is taken as on screen then, for
    // timestamps are rounded.
    SourceSchedule(double camera_fps, double source_fps, double tick);

    // Takes the next decoded frame of the pass, its timestamp and duration in seconds as the
    // file tells them (nothing where it does not). A frame's time is its timestamp measured from
    // the pass's first frame; one without a timestamp, or whose timestamp is not after the frame
    // before, comes one average frame interval after that frame. Returns how many camera frames,
    // the next ones in order, show the frame taken before this one in the pass: 0 drops it.
    std::int64_t take(std::optional<double> timestamp, std::optional<double> duration);

    // The pass has no more frames. Returns how many camera frames show its last frame, up to the
    // end of that frame: its duration, or else the interval before it, or else an average frame
    // interval. The next frame taken begins the next pass there. A pass without frames takes no
    // time and shows nothing.
    std::int64_t end_pass();

    // The last pass that ended held a single frame: a still picture.
    bool still() const { return _last_pass_frames == 1; }

  private:
    // The first camera frame at or after `time` on the video's clock.
    std::int64_t _first_camera_frame(double time) const;
    // How many camera frames from the next one show a frame that leaves the screen at `time`.
    std::int64_t _shown_until(double time);

    double _camera_fps, _source_interval, _tolerance;
    std::int64_t _next_camera_frame = 0;
    double _pass_start = 0;
    // The pass under way: its frames so far, and the last one's time and duration.
    std::int64_t _frames = 0, _last_pass_frames = 0;
    std::optional<double> _origin;  // the timestamp the pass's times are measured from
    double _time = 0;
    std::optional<double> _duration, _interval;
};

}  // namespace streamer
