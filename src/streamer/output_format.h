// The size and rate the camera is opened with: the settings against the video's own.
#pragma once

#include "platform/camera_mode.h"
#include "stream_contract/settings.h"
#include "streamer/picture_fit.h"

namespace streamer {

// The camera's mode for `settings` and a video shown at `shown` (shown_size) at `source_fps`.
platform::CameraMode output_format(const stream_contract::Settings& settings, Size shown,
                                   double source_fps);

// True when the video's own size or rate stands in for an unset "output_width",
// "output_height" or "fps".
bool takes_video_format(const stream_contract::Settings& settings);

}  // namespace streamer
