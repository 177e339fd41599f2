// Decoded frames made into the camera's: YUV 4:2:0, BT.601 limited range, at the camera's size,
// upright. 4:2:0 frames stay in their planes and are shrunk plane by plane with the area filter;
// other formats, and sizes the filter does not take, go once through swscale.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
struct SwsContext;
}

#include "platform/vcam.h"
#include "streamer/area_scaler.h"

namespace streamer {

// A frame's three planes in one buffer, rows packed: the layout of pixels::pack_i420.
struct PlaneBuffer {
    std::vector<std::uint8_t> bytes;
    int width = 0, height = 0;

    void resize(int width, int height);
    std::size_t offset(int i) const;
    std::uint8_t* plane(int i);
    std::size_t stride(int i) const;
    platform::FrameView view() const;
};

struct SwsFreer {
    void operator()(SwsContext* context) const noexcept;
};

class FramePipeline {
  public:
    // The camera's size, and the clockwise quarter turns that make the decoded frames upright.
    FramePipeline(int width, int height, int rotation);

    // The camera's frame for `frame`, valid until the next call. Throws std::runtime_error for a
    // frame swscale cannot convert.
    platform::FrameView make(const AVFrame& frame);

  private:
    platform::FrameView _scale_planes(const AVFrame& frame);
    platform::FrameView _convert(const AVFrame& frame, bool full_range);

    int _width, _height, _rotation;
    int _scaled_width, _scaled_height;  // before the turn
    std::optional<AreaScaler> _luma, _chroma;
    int _scaler_width = 0, _scaler_height = 0;  // the source size the scalers were made for
    bool _area_covers = false;
    // What the swscale context was made for.
    struct SwsInput {
        int width, height, format;
        bool full_range;
        friend bool operator==(const SwsInput&, const SwsInput&) = default;
    };
    std::unique_ptr<SwsContext, SwsFreer> _sws;
    SwsInput _sws_input{};
    PlaneBuffer _scaled, _turned;
    std::vector<std::uint8_t> _converted;  // swscale's output, rows padded
};

// Full-range planes to limited range in place, luma for plane 0, chroma for the others.
void limit_range(PlaneBuffer& planes);

// `source` turned clockwise by `degrees` (90, 180, 270) into `out`.
void turn_planes(const platform::FrameView& source, int degrees, PlaneBuffer& out);

}  // namespace streamer
