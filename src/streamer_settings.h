// The streamer's settings, read and checked before anything is decoded: the part of the streamer
// that needs no decoding library, so a setting or a video that cannot serve is found without
// loading one.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "utils.h"

namespace streamer {

// Result codes, also the streamer process's exit status.
enum Result : int {
    OK = 0,             // stop flag, end of video without looping, or interrupted
    CAMERA_FAILED = 1,  // the camera did not open, streaming failed, or a setting is invalid
    VIDEO_FAILED = 2,   // video missing, unreadable, or without a frame size
    NOT_INSTALLED = 3,  // no virtual camera facility
};

// A setting whose value cannot serve as what its key stands for (a width that is a list, ...).
struct InvalidSetting : std::runtime_error {
    InvalidSetting(std::string key, utils::Json value);
    std::string key;
    utils::Json value;
};

// The size and rate of the frames the camera is opened with.
struct OutputFormat {
    int width;
    int height;
    double fps;
    friend bool operator==(const OutputFormat&, const OutputFormat&) = default;
};

// The driver to request: "unitycapture", "obs", or none for the facility's own choice.
// Throws InvalidSetting when "backend" is set but not a text.
std::optional<std::string> _pick_backend(const utils::Config& cfg);

// "output_width", "output_height" and "fps" worked out against the video's own size and rate.
// Throws InvalidSetting for a value that is not a number or a text holding one.
OutputFormat _output_format(const utils::Config& cfg, int source_width, int source_height,
                            double source_fps);

// True when the video's own size or rate stands in for an unset "output_width",
// "output_height" or "fps".
bool _takes_video_format(const utils::Config& cfg);

// "video_path" as a text; empty when unset. Throws InvalidSetting for a value that is not a text.
std::string _video_path(const utils::Config& cfg);
// "device" as a text, or none when unset. Throws InvalidSetting for a value that is not a text.
std::optional<std::string> _device(const utils::Config& cfg);

// What can be told of the settings before the video is opened: the result to end with (its ERROR
// logged), or none when the streamer may go on and decode.
std::optional<int> check_settings(const utils::Config& cfg);

}  // namespace streamer
