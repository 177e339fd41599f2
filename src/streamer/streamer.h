// The video streamer: decodes the configured video and pushes it into the virtual camera. The
// functions of its table (stream_contract/unit.h).
#pragma once

#include <optional>

#include "platform/camera_mode.h"
#include "stream_contract/settings.h"
#include "stream_contract/unit.h"

namespace streamer {

using stream_contract::Settings;

// Runs the whole streamer on the settings read at its start; returns its result code.
int main(const Settings& settings);

// The self-test's checks of what the streamer stands on: FFmpeg's demuxers and decoders for the
// usual files (stream_contract::COMMON_CODECS), and its frame buffers. Throw std::runtime_error
// naming what is missing.
void probe_video_input();
void probe_frames();

// The size and rate a camera would be opened with, without streaming: the video is opened only
// when its own size or rate is asked for; none when it cannot be.
std::optional<platform::CameraMode> camera_format(const Settings& settings);

}  // namespace streamer
