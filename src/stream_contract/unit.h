// The streamer unit as the tray process's code reaches it: one table of functions, the one symbol
// looked up where the unit is a module loaded on demand, so that nothing else of the streamer
// is linked into the tray.
#pragma once

#include <optional>
#include <string>

#include "platform/camera_mode.h"
#include "stream_contract/settings.h"

namespace stream_contract {

// The codecs of the videos users meet most, by FFmpeg's names: the self-test's line names them,
// and the streamer's probe finds a decoder for each.
inline constexpr const char* COMMON_CODECS = "h264 hevc vp9 av1";

struct Unit {
    // Runs the whole streamer on the settings read at its start; returns its result code.
    int (*main)(const Settings& settings);
    // The self-test's checks of what the streamer stands on: FFmpeg's demuxers and decoders for
    // the usual files, and its frame buffers. Throw std::runtime_error naming what is missing.
    void (*probe_video_input)();
    void (*probe_frames)();
    // platform::camera_installed, for the self-test.
    bool (*camera_installed)(const std::optional<std::string>& driver,
                             const std::optional<std::string>& device);
    // The size and rate a camera would be opened with, without streaming: the video is opened
    // only when its own size or rate is asked for; none when it cannot be.
    std::optional<platform::CameraMode> (*camera_format)(const Settings& settings);
};

}  // namespace stream_contract

extern "C" const stream_contract::Unit framewarden_streamer_unit;
