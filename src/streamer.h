// The video streamer: decodes the configured video and pushes it into the virtual camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// Area-averaging shrink of 8-bit BGR frames from one size to another, the same average as OpenCV's
// INTER_AREA within one level per channel, in fixed point: a vertical pass over whole source rows,
// then a horizontal one. The tables and the row buffer are made once for the pair of sizes.
class AreaScaler {
  public:
    // Throws std::invalid_argument when `covers` is false for these sizes.
    AreaScaler(int source_width, int source_height, int width, int height);

    // True when this scaler gives these sizes the same frames as OpenCV: neither side grows, and
    // the weights' rounding stays well under half a level.
    static bool covers(int source_width, int source_height, int width, int height);

    // Scales one frame; rows `source_stride` and `stride` bytes apart.
    void scale(const std::uint8_t* source, std::size_t source_stride, std::uint8_t* out,
               std::size_t stride);

    // The taps of one side: output i averages `taps` source samples from first[i] on.
    struct Axis {
        int taps = 0;
        std::vector<int> first;
        std::vector<std::int32_t> weights;  // taps per output, each in 1/ONE, summing to ONE
        double worst_error = 0;             // in levels, from the weights' rounding
    };

  private:
    // Does the outputs of one row whose taps repeat with the ratio's period; returns how many.
    int columns_by_period(const std::uint16_t* row, std::uint8_t* line) const;

    int _source_width, _width, _height;
    int _period = 1, _advance = 1;  // outputs and source pixels of one repeat of the taps
    int _periodic = 0;              // outputs done by the repeating taps
    Axis _rows, _columns;
    std::vector<const std::uint8_t*> _source_rows;
    std::vector<std::uint16_t> _row;  // one vertically averaged row, 8 fraction bits
};

// Runs the whole streamer and returns its result code.
int main();

// The self-test's checks of what the streamer stands on: OpenCV's video input with its FFmpeg
// backend, and its frames. Throw std::runtime_error naming what is missing.
void probe_video_input();
void probe_frames();

// What the other units use of this one, in one table: where the unit is a module loaded on
// demand, the table is the one symbol looked up.
struct Unit {
    int (*main)();
    void (*probe_video_input)();
    void (*probe_frames)();
    bool (*camera_installed)(const std::optional<std::string>& driver,
                             const std::optional<std::string>& device);
};

}  // namespace streamer

extern "C" const streamer::Unit framewarden_streamer_unit;
