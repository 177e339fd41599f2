// The video streamer: decodes the configured video and pushes it into the virtual camera.
#pragma once

#include <optional>
#include <string>

#include "streamer/settings.h"

namespace streamer {

// Runs the whole streamer on the settings read at its start; returns its result code.
int main(const Settings& settings);

// The codecs of the videos users meet most, by FFmpeg's names: the self-test's line names them,
// and its probe finds a decoder for each.
inline constexpr const char* COMMON_CODECS = "h264 hevc vp9 av1";

// The self-test's checks of what the streamer stands on: FFmpeg's demuxers and decoders for the
// usual files, and its frame buffers. Throw std::runtime_error naming what is missing.
void probe_video_input();
void probe_frames();

// The size and rate a camera would be opened with, without streaming: the video is opened only
// when its own size or rate is asked for; none when it cannot be.
std::optional<platform::CameraMode> camera_format(const Settings& settings);

// What the other units use of this one, in one table: where the unit is a module loaded on
// demand, the table is the one symbol looked up.
struct Unit {
    int (*main)(const Settings& settings);
    void (*probe_video_input)();
    void (*probe_frames)();
    bool (*camera_installed)(const std::optional<std::string>& driver,
                             const std::optional<std::string>& device);
    std::optional<platform::CameraMode> (*camera_format)(const Settings& settings);
};

}  // namespace streamer

extern "C" const streamer::Unit framewarden_streamer_unit;
