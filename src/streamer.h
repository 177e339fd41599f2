// The video streamer: decodes the configured video and pushes it into the virtual camera.
#pragma once

#include <optional>
#include <string>

#include "utils.h"

namespace streamer {

// Result codes, also the streamer process's exit status.
enum Result : int {
    OK = 0,              // stop flag, end of video without looping, or interrupted
    CAMERA_FAILED = 1,   // the camera did not open, or streaming failed
    VIDEO_FAILED = 2,    // video missing, unreadable, or without a frame size
    NOT_INSTALLED = 3,   // no virtual camera facility
};

// The driver to request: "unitycapture", "obs", or none for the facility's own choice.
std::optional<std::string> _pick_backend(const utils::Config& cfg);

// Runs the whole streamer and returns its result code.
int main();

}  // namespace streamer
