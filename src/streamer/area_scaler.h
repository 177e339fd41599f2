// Area-averaging shrink of one 8-bit plane (a Y, U or V plane of a frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace streamer {

// Each output sample is the average of the source area it covers, in fixed point within one
// level of the exact average: a vertical pass over whole source rows, then a horizontal one. The
// tables and the row buffer are made once for the pair of sizes.
class AreaScaler {
  public:
    // Throws std::invalid_argument when `covers` is false for these sizes.
    AreaScaler(int source_width, int source_height, int width, int height);

    // True when this scaler can take these sizes: neither side grows, and the weights' rounding
    // stays well under half a level.
    static bool covers(int source_width, int source_height, int width, int height);

    // Scales one plane; rows `source_stride` and `stride` bytes apart. Writes `width` bytes of
    // each output row and nothing past them.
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
    // The horizontal pass of one averaged row into one output row.
    void _average_row(const std::uint16_t* row, std::uint8_t* line) const;

    enum class Columns { scalar, copy, lanes, halves, steps, thirds_pairs };

    int _source_width, _width, _height;
    Axis _rows, _columns;
    Columns _kind = Columns::scalar;
    int _advance = 0;  // source samples from one output to the next, for `steps`
    int _fast = 0;     // outputs from the start done by a kernel for the ratio's repeating taps
    int _lanes = 0;    // 2 or 4 taps per output in _lane_weights
    std::vector<std::int16_t> _lane_weights;        // the column weights, `_lanes` per output
    std::vector<std::uint16_t> _row;                // one vertically averaged row, 8 fraction bits
    std::vector<const std::uint8_t*> _source_rows;  // of one output row, with their weights
    std::vector<std::uint16_t> _source_weights;
};

}  // namespace streamer
