/*
 * Turns each decoded AVFrame into a 4:2:0 view of the camera's size. make first takes the shown
 * part of the frame from _source. It then either passes the decoder's planes on untouched, shrinks
 * them plane by plane with the area scalers, or sends them through a cached swscale context.
 * Finally it limits a full-range picture and turns it upright. The crop, the area scalers and the
 * swscale context are kept between calls and made again only when the frame's size, or for swscale
 * its format and range, changes. The view returned points into the frame itself, _scaled,
 * _converted or _turned, so each call can overwrite what the previous one gave.
 */
#include "streamer/frame_pipeline.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/common/vcam_pixels.h"

#include "base/sizes.h"

namespace streamer {

namespace {

using base::to_size;

// These two formats are the ones laid out as three 4:2:0 planes that make can pass on or shrink
// plane by plane; the J variant differs only in range.
bool is_420(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// The J formats carry full range in their name; any other format counts as full range only when
// the stream flags it as JPEG range.
bool full_range(const AVFrame& frame) {
    return frame.format == AV_PIX_FMT_YUVJ420P || frame.format == AV_PIX_FMT_YUVJ422P ||
           frame.format == AV_PIX_FMT_YUVJ444P || frame.format == AV_PIX_FMT_YUVJ440P ||
           frame.format == AV_PIX_FMT_YUVJ411P || frame.color_range == AVCOL_RANGE_JPEG;
}

using RangeTable = std::array<std::uint8_t, 256>;

// Full range to limited: `centre` stays, the rest is squeezed into `levels` of 255.
RangeTable range_table(double centre, double base, double levels) {
    RangeTable table{};
    // Luma, range_table(0, 16, 219): 0 maps to 16 and 255 to 16 + 219 = 235. Chroma,
    // range_table(128, 128, 224): 128 stays 128, 0 maps to round(128 − 112.4) = 16 and 255 to
    // round(128 + 111.6) = 240.
    for (int v = 0; v < 256; ++v)
        table[to_size(v)] =
            static_cast<std::uint8_t>(std::lround(base + (v - centre) * levels / 255));
    return table;
}

}  // namespace

// Resizing to the size the buffer already has leaves the vector's storage in place, so a buffer
// reused frame after frame allocates only when the size changes.
void PlaneBuffer::resize(int w, int h) {
    width = w, height = h;
    bytes.resize(platform::pixels::i420_size(w, h));
}

std::size_t PlaneBuffer::offset(int i) const {
    return platform::pixels::i420_offset(width, height, i);
}

// Take after resize: the vector may move when it grows, which leaves any pointer taken before it
// dangling.
std::uint8_t* PlaneBuffer::plane(int i) {
    return bytes.data() + offset(i);
}

std::size_t PlaneBuffer::stride(int i) const {
    return platform::pixels::i420_stride(width, i);
}

platform::FrameView PlaneBuffer::view() const {
    return platform::pixels::i420_view(bytes.data(), width, height);
}

void SwsFreer::operator()(SwsContext* context) const noexcept {
    sws_freeContext(context);
}

// Plane 0 is taken as the first width × height bytes and every byte after it as chroma, which
// holds only because the buffer's rows are packed with no padding.
void limit_range(PlaneBuffer& planes) {
    // Built once, on the first call, and shared by every pipeline; the tables are only read
    // afterwards.
    static const RangeTable luma = range_table(0, 16, 219), colour = range_table(128, 128, 224);
    const std::size_t luma_size = to_size(planes.width) * to_size(planes.height);
    std::uint8_t* p = planes.bytes.data();
    for (std::size_t i = 0; i < luma_size; ++i) p[i] = luma[p[i]];
    for (std::size_t i = luma_size; i < planes.bytes.size(); ++i) p[i] = colour[p[i]];
}

// Each output pixel is read from the source point it comes from, plane by plane, with each plane's
// own size and stride, so the chroma planes turn with their own dimensions.
void turn_planes(const platform::FrameView& source, int degrees, PlaneBuffer& out) {
    const bool quarter = degrees % 180 != 0;
    out.resize(quarter ? source.height : source.width, quarter ? source.width : source.height);
    for (int i = 0; i < 3; ++i) {
        const int w = i ? source.chroma_width() : source.width;
        const int h = i ? source.chroma_height() : source.height;
        const std::uint8_t* from = source.planes[i];
        const std::size_t stride = source.strides[i];
        std::uint8_t* to = out.plane(i);
        const std::size_t out_stride = out.stride(i);
        const int out_w = quarter ? h : w, out_h = quarter ? w : h;
        for (int y = 0; y < out_h; ++y) {
            std::uint8_t* row = to + to_size(y) * out_stride;
            for (int x = 0; x < out_w; ++x) {
                int sx, sy;
                // For 90 degrees, output column x reads source row h − 1 − x: with a 4 × 2 source,
                // output (0, 0) is source (0, 1), the bottom-left corner moving to the top-left.
                // For 180 both axes flip; the last branch is 270, where output (0, 0) is source (w
                // − 1, 0), the top-right corner.
                if (degrees == 90)
                    sx = y, sy = h - 1 - x;
                else if (degrees == 180)
                    sx = w - 1 - x, sy = h - 1 - y;
                else
                    sx = w - 1 - y, sy = x;
                row[x] = from[to_size(sy) * stride + to_size(sx)];
            }
        }
    }
}

FramePipeline::FramePipeline(int width, int height, int rotation, Fit fit, Ratio sample_aspect)
    : _width(width),
      _height(height),
      _rotation(rotation),
      _fit(fit),
      _sample_aspect(sample_aspect) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("frame size must be positive");
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
        throw std::invalid_argument("rotation must be a quarter turn");
    // The scaled size is the picture before its turn: for a 1280 × 720 camera and rotation 90 the
    // scaler makes 720 × 1280 planes, which turn_planes then turns to 1280 × 720.
    const bool quarter = rotation % 180 != 0;
    _scaled_width = quarter ? height : width;
    _scaled_height = quarter ? width : height;
}

FramePipeline::Source FramePipeline::_source(const AVFrame& frame) {
    // plan_fit runs again only when the decoded size changes; the other things it takes are fixed
    // for the pipeline's life.
    if (frame.width != _crop_for_width || frame.height != _crop_for_height) {
        _crop =
            plan_fit(_fit, _width, _height, {frame.width, frame.height, _sample_aspect, _rotation})
                .crop;
        _crop_for_width = frame.width, _crop_for_height = frame.height;
    }
    Source source{};
    // Pointers and line sizes are copied so the crop can move them without touching the decoder's
    // AVFrame.
    for (int i = 0; i < 4; ++i) {
        source.data[i] = frame.data[i];
        source.linesize[i] = frame.linesize[i];
    }
    // The crop's size, so later steps scale only the shown part.
    source.width = _crop.width;
    source.height = _crop.height;
    // A crop at the origin moves no pointer; only the narrower width or height applies.
    if (_crop.x == 0 && _crop.y == 0) return source;
    // Where the part starts in each plane, as av_frame_apply_cropping finds it, without
    // touching the decoder's frame. The crop's even corner keeps subsampled chroma whole.
    const auto* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    // Bitstream formats pack several pixels into a byte and hardware frames keep no pixels in
    // these planes, so neither can be cut by moving pointers.
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)))
        throw std::runtime_error("cannot cut frames of pixel format " +
                                 std::string(desc ? desc->name : "unknown"));
    int steps[4];
    // steps[i] is the largest number of bytes one pixel takes in plane i, which turns the crop's x
    // into a byte offset.
    av_image_fill_max_pixsteps(steps, nullptr, desc);
    // Stops at the first absent plane. Chroma shifts by the format's subsampling: a 4:2:0 crop at
    // x = 160, y = 90 moves luma by 160 bytes and 90 rows, and each chroma plane by 80 bytes and
    // 45 rows; a fourth plane moves like luma.
    for (int i = 0; i < 4 && frame.data[i]; ++i) {
        if ((desc->flags & AV_PIX_FMT_FLAG_PAL) && i == 1) break;  // the palette stays whole
        const bool chroma = i == 1 || i == 2;
        const int x = chroma ? _crop.x >> desc->log2_chroma_w : _crop.x;
        const int y = chroma ? _crop.y >> desc->log2_chroma_h : _crop.y;
        source.data[i] += static_cast<std::ptrdiff_t>(y) * frame.linesize[i] +
                          static_cast<std::ptrdiff_t>(x) * steps[i];
    }
    return source;
}

platform::FrameView FramePipeline::_scale_planes(const Source& source) {
    // The luma and chroma scalers were made in make for this source size.
    _scaled.resize(_scaled_width, _scaled_height);
    _luma->scale(source.data[0], to_size(source.linesize[0]), _scaled.plane(0), _scaled.stride(0));
    for (int i = 1; i < 3; ++i)
        _chroma->scale(source.data[i], to_size(source.linesize[i]), _scaled.plane(i),
                       _scaled.stride(i));
    return _scaled.view();
}

platform::FrameView FramePipeline::_convert(const Source& source, int format, bool full) {
    // Made again only when the frames change, not for every frame.
    const SwsInput input{source.width, source.height, format, full};
    // A change in the crop's size, the format or the range makes a new context; reset frees the
    // old one through SwsFreer.
    if (!_sws || input != _sws_input) {
        _sws.reset(sws_getContext(source.width, source.height, static_cast<AVPixelFormat>(format),
                                  _scaled_width, _scaled_height, AV_PIX_FMT_YUV420P, SWS_AREA,
                                  nullptr, nullptr, nullptr));
        if (!_sws) {
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
            throw std::runtime_error("cannot convert frames of pixel format " +
                                     (name ? std::string(name) : std::to_string(format)));
        }
        // Formats that carry their range in their name tell swscale themselves; a stream's flag
        // is passed on here. BT.601 both ways, as the camera's frames are.
        const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
        // Source range follows the frame; the destination range is limited (0), brightness 0, and
        // contrast and saturation 1 << 16, which is 1.0 in swscale's 16.16 fixed point, so the
        // output needs no limit_range afterwards.
        sws_setColorspaceDetails(_sws.get(), bt601, full ? 1 : 0, bt601, 0, 0, 1 << 16, 1 << 16);
        _sws_input = input;
    }
    // swscale writes whole vectors, past the end of a row narrower than them (two bytes after a
    // chroma row of three, into the next plane or past the buffer): its rows are padded to a
    // whole number of the widest vectors.
    const auto padded = [](int width) { return (width + 63) / 64 * 64; };
    // Rounded up to a multiple of 64: a 1280-wide luma row keeps 1280, a chroma row of 360 becomes
    // 384 and one of 3 becomes 64.
    const int strides[3] = {padded(_scaled_width), padded(platform::chroma_side(_scaled_width)),
                            padded(platform::chroma_side(_scaled_width))};
    const std::size_t luma = to_size(strides[0]) * to_size(_scaled_height);
    const std::size_t colour = to_size(strides[1]) * to_size(platform::chroma_side(_scaled_height));
    // One buffer holds luma and then the two chroma planes, each at its padded stride.
    _converted.resize(luma + 2 * colour);
    std::uint8_t* planes[3] = {_converted.data(), _converted.data() + luma,
                               _converted.data() + luma + colour};
    // Converts from row 0 over the crop's height, through the moved pointers with the frame's own
    // line sizes.
    sws_scale(_sws.get(), source.data, source.linesize, 0, source.height, planes, strides);
    platform::FrameView view{};
    for (int i = 0; i < 3; ++i) {
        view.planes[i] = planes[i];
        view.strides[i] = to_size(strides[i]);
    }
    view.width = _scaled_width;
    view.height = _scaled_height;
    return view;
}

platform::FrameView FramePipeline::make(const AVFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0)
        throw std::runtime_error("decoded frame has no size");
    bool full = full_range(frame);
    const Source source = _source(frame);
    platform::FrameView current{};
    // Negative line sizes mean rows stored bottom-up, which neither the direct path nor the area
    // scalers take; such frames go to swscale.
    const bool planes_fit = is_420(frame.format) && frame.linesize[0] > 0 &&
                            frame.linesize[1] > 0 && frame.linesize[2] > 0;
    // At the picture's exact size the decoder's planes are passed on with no copy; the view then
    // points into the frame's own buffers.
    if (planes_fit && source.width == _scaled_width && source.height == _scaled_height) {
        for (int i = 0; i < 3; ++i) {
            current.planes[i] = source.data[i];
            current.strides[i] = to_size(source.linesize[i]);
        }
        current.width = source.width;
        current.height = source.height;
    } else {
        // The area scalers are remade only for 4:2:0 frames whose source size changed;
        // _area_covers keeps the answer for later frames of that size.
        if (planes_fit && (source.width != _scaler_width || source.height != _scaler_height)) {
            _scaler_width = source.width, _scaler_height = source.height;
            _luma.reset();
            _chroma.reset();
            // Both the luma and the chroma sizes must pass AreaScaler::covers; if either fails, no
            // scaler is made and such frames go to swscale.
            _area_covers =
                AreaScaler::covers(source.width, source.height, _scaled_width, _scaled_height) &&
                AreaScaler::covers(
                    platform::chroma_side(source.width), platform::chroma_side(source.height),
                    platform::chroma_side(_scaled_width), platform::chroma_side(_scaled_height));
            if (_area_covers) {
                _luma.emplace(source.width, source.height, _scaled_width, _scaled_height);
                _chroma.emplace(
                    platform::chroma_side(source.width), platform::chroma_side(source.height),
                    platform::chroma_side(_scaled_width), platform::chroma_side(_scaled_height));
            }
        }
        if (planes_fit && _area_covers) {
            current = _scale_planes(source);
        } else {
            current = _convert(source, frame.format, full);
            // swscale has already written limited range, so the picture is not limited a second
            // time.
            full = false;
        }
    }
    if (full) {
        // The camera's frames are limited range: a full-range picture is mapped at output size.
        if (current.planes[0] != _scaled.bytes.data()) {
            _scaled.resize(current.width, current.height);
            platform::pixels::pack_i420(current, _scaled.bytes.data());
        }
        limit_range(_scaled);
        current = _scaled.view();
    }
    // Turning comes last, after scaling at the unturned size, so the result is the camera's width
    // × height.
    if (_rotation != 0) {
        turn_planes(current, _rotation, _turned);
        current = _turned.view();
    }
    return current;
}

}  // namespace streamer
