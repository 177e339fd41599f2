// The video's frames made for the camera, one for each camera frame, round and round when
// looping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/camera_mode.h"
#include "platform/vcam.h"
#include "streamer/frame_pipeline.h"
#include "streamer/picture_fit.h"
#include "streamer/result.h"
#include "streamer/source_schedule.h"
#include "streamer/video_decoder.h"

namespace streamer {

// How the frames ended, told once the frames made before the end have gone out.
struct Ending {
    int code = OK;
    std::string error;  // logged as an error when set
};

// Each camera frame shows the source frame on screen at its moment, repeated or dropped as the
// rates need. A dropped frame is decoded, never made. Runs on the worker of FramesAhead.
class Playback {
  public:
    // The picture goes into `box` of the camera, as `fit` says.
    Playback(VideoDecoder video, std::string path, const platform::CameraMode& out, const Rect& box,
             Fit fit, bool loop);

    // The next camera frame; none once the video has ended (see `ending`).
    std::optional<platform::FrameView> next();

    Ending ending;  // read once next() has given nothing

  private:
    // Reads one frame, or ends the pass; the frame held before is made when the schedule shows
    // it.
    void _advance();
    void _show_held(std::int64_t camera_frames);
    void _rewind();

    std::optional<VideoDecoder> _video;
    std::string _path;
    FramePipeline _pipeline;
    SourceSchedule _schedule;
    bool _loop;
    bool _any_frame = false, _just_rewound = false, _still = false, _done = false;
    // The frame read last, not yet shown; the frame the camera's frame was made from.
    FramePtr _held, _shown_frame;
    platform::FrameView _shown{};
    std::int64_t _repeats = 0;  // camera frames still to show _shown
};

}  // namespace streamer
