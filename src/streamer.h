// The video streamer: decodes the configured video and pushes it into the virtual camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "streamer_settings.h"
#include "utils.h"

namespace streamer {

// Area-averaging shrink of 8-bit BGR frames from one size to another, the same average as OpenCV's
// INTER_AREA within one level per channel, in fixed point: a vertical pass over whole source rows,
// then a horizontal one. The tables and the row buffer are made once for the pair of sizes.
class BgrAreaScaler {
  public:
    // Throws std::invalid_argument when `covers` is false for these sizes.
    BgrAreaScaler(int source_width, int source_height, int width, int height);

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

// Runs the whole streamer on the configuration read at its start; returns its result code.
int main(const utils::Config& cfg);

// The self-test's checks of what the streamer stands on: OpenCV's video input with its FFmpeg
// backend, and its frames. Throw std::runtime_error naming what is missing.
void probe_video_input();
void probe_frames();

// What the other units use of this one, in one table: where the unit is a module loaded on
// demand, the table is the one symbol looked up.
struct Unit {
    int (*main)(const utils::Config& cfg);
    void (*probe_video_input)();
    void (*probe_frames)();
    bool (*camera_installed)(const std::optional<std::string>& driver,
                             const std::optional<std::string>& device);
};

}  // namespace streamer

extern "C" const streamer::Unit framewarden_streamer_unit;
