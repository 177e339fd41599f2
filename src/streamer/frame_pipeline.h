// Decoded frames made into the camera's picture: YUV 4:2:0, BT.601 limited range, at the size of
// the picture's box in the camera, upright, cropped where the fit says. 4:2:0 frames stay in
// their planes and are shrunk plane by plane with the area filter; other formats, and sizes the
// filter does not take, go once through swscale.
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
#include "streamer/picture_fit.h"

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
    // The picture's size (its box in the camera), the clockwise quarter turns that make the
    // decoded frames upright, and the fit and stored pixels' shape that say what part of each
    // frame it shows (plan_fit's crop: "cover" cuts the overflow, the others show it whole).
    FramePipeline(int width, int height, int rotation, Fit fit = Fit::stretch,
                  Ratio sample_aspect = {});

    // The picture for `frame`, valid until the next call. Throws std::runtime_error for a frame
    // swscale cannot convert, or a frame "cover" cannot cut (a format of packed bits).
    platform::FrameView make(const AVFrame& frame);

  private:
    // The part of a frame that is shown: its planes where that part starts, and its size.
    struct Source {
        const std::uint8_t* data[4];
        int linesize[4];
        int width, height;
    };
    Source _source(const AVFrame& frame);
    platform::FrameView _scale_planes(const Source& source);
    platform::FrameView _convert(const Source& source, int format, bool full_range);

    int _width, _height, _rotation;
    Fit _fit;
    Ratio _sample_aspect;
    int _scaled_width, _scaled_height;  // before the turn
    Rect _crop;                         // of frames of _crop_for's size
    int _crop_for_width = 0, _crop_for_height = 0;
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
