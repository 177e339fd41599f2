/*
 * Copies YUV 4:2:0 frames, given as three planes with their own strides, into the layouts that
 * camera drivers accept: packed I420, NV12, YUYV and RGBA. The i420_* helpers compute where each
 * plane sits in a packed I420 buffer. NV12 reuses those offsets because its interleaved chroma
 * plane is exactly as large as I420's two chroma planes together. pack_into validates the box with
 * check_box, then aims the same copy and packing routines at the box's position inside a Canvas.
 * fill_black sets the rest of the canvas to black.
 */
#include "platform/common/vcam_pixels.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/sizes.h"

namespace platform::pixels {

namespace {

using base::to_size;

// When source and destination rows are both exactly width bytes, the plane is one contiguous block
// and a single memcpy copies it; otherwise each row is copied on its own, skipping either side's
// padding.
void copy_plane(const std::uint8_t* from, std::size_t stride, int width, int height,
                std::uint8_t* out, std::size_t out_stride) {
    if (stride == to_size(width) && out_stride == stride) {
        std::memcpy(out, from, to_size(width) * to_size(height));
        return;
    }
    for (int y = 0; y < height; ++y, from += stride, out += out_stride)
        std::memcpy(out, from, to_size(width));
}

// Packed destination: rows width bytes apart.
void copy_plane(const std::uint8_t* from, std::size_t stride, int width, int height,
                std::uint8_t* out) {
    copy_plane(from, stride, width, height, out, to_size(width));
}

// The chroma planes interleaved, U first, into rows `out_stride` bytes apart.
void interleave_chroma(const FrameView& frame, std::uint8_t* out, std::size_t out_stride) {
    // Each output row takes cw U,V pairs, 2 * cw bytes; out_stride may be wider when the pairs go
    // into part of a larger canvas row.
    const int cw = frame.chroma_width(), ch = frame.chroma_height();
    for (int y = 0; y < ch; ++y, out += out_stride) {
        const std::uint8_t* u = frame.planes[1] + to_size(y) * frame.strides[1];
        const std::uint8_t* v = frame.planes[2] + to_size(y) * frame.strides[2];
        std::uint8_t* pair = out;
        for (int x = 0; x < cw; ++x) {
            *pair++ = u[x];
            *pair++ = v[x];
        }
    }
}

std::uint8_t clamp_byte(int value) {
    // Clamps before narrowing, so a sum of -40 becomes 0 and 300 becomes 255 instead of wrapping.
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

std::size_t i420_size(int width, int height) {
    // A fourth plane would start right after V, so its offset is the total size.
    return i420_offset(width, height, 3);
}

std::size_t i420_offset(int width, int height, int plane) {
    const std::size_t luma = to_size(width) * to_size(height);
    const std::size_t chroma = to_size(chroma_side(width)) * to_size(chroma_side(height));
    // E.g. 640x480: Y at 0, U at 307200, V at 307200 + 76800 = 384000, total 460800.
    return plane == 0 ? 0 : luma + to_size(plane - 1) * chroma;
}

std::size_t i420_stride(int width, int plane) {
    return to_size(plane == 0 ? width : chroma_side(width));
}

FrameView i420_view(const std::uint8_t* bytes, int width, int height) {
    FrameView view{};
    for (int i = 0; i < 3; ++i) {
        view.planes[i] = bytes + i420_offset(width, height, i);
        view.strides[i] = i420_stride(width, i);
    }
    view.width = width;
    view.height = height;
    return view;
}

void pack_i420(const FrameView& frame, std::uint8_t* out) {
    const int cw = frame.chroma_width(), ch = frame.chroma_height();
    copy_plane(frame.planes[0], frame.strides[0], frame.width, frame.height, out);
    out += to_size(frame.width) * to_size(frame.height);
    copy_plane(frame.planes[1], frame.strides[1], cw, ch, out);
    // V follows U directly, cw * ch bytes past U's start.
    copy_plane(frame.planes[2], frame.strides[2], cw, ch, out + to_size(cw) * to_size(ch));
}

void pack_nv12(const FrameView& frame, std::uint8_t* out) {
    copy_plane(frame.planes[0], frame.strides[0], frame.width, frame.height, out);
    interleave_chroma(frame, out + to_size(frame.width) * to_size(frame.height),
                      2 * to_size(frame.chroma_width()));
}

void pack_yuyv(const FrameView& frame, std::uint8_t* out, std::size_t bytes_per_line) {
    // Each 4-byte group carries two pixels, so an odd width leaves no place for its last pixel.
    if (frame.width % 2 != 0) throw std::invalid_argument("YUYV needs an even width");
    if (bytes_per_line < 2 * to_size(frame.width))
        throw std::invalid_argument("YUYV lines too short for the frame");
    const int pairs = frame.width / 2;
    for (int y = 0; y < frame.height; ++y, out += bytes_per_line) {
        const std::uint8_t* luma = frame.planes[0] + to_size(y) * frame.strides[0];
        // Chroma row y / 2 serves lines y and y + 1, and chroma sample i serves luma pixels 2i and
        // 2i + 1.
        const std::uint8_t* u = frame.planes[1] + to_size(y / 2) * frame.strides[1];
        const std::uint8_t* v = frame.planes[2] + to_size(y / 2) * frame.strides[2];
        std::uint8_t* line = out;
        for (int i = 0; i < pairs; ++i, line += 4) {
            line[0] = luma[2 * i];
            line[1] = u[i];
            line[2] = luma[2 * i + 1];
            line[3] = v[i];
        }
    }
}

void pack_rgba(const FrameView& frame, std::uint8_t* out, std::size_t stride, bool bottom_up) {
    // BT.601 in 1/256: 255/219 for luma, 1.402, 0.344, 0.714 and 1.772 times 255/224 for chroma.
    constexpr int LUMA = 298, V_TO_R = 409, U_TO_G = 100, V_TO_G = 208, U_TO_B = 516;
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* luma = frame.planes[0] + to_size(y) * frame.strides[0];
        const std::uint8_t* u = frame.planes[1] + to_size(y / 2) * frame.strides[1];
        const std::uint8_t* v = frame.planes[2] + to_size(y / 2) * frame.strides[2];
        // With bottom_up, source row 0 lands in the last row of out, so the image's top is stored
        // last.
        std::uint8_t* line = out + to_size(bottom_up ? frame.height - 1 - y : y) * stride;
        for (int x = 0; x < frame.width; ++x, line += 4) {
            // The +128 rounds the final shift. Y 16 with neutral chroma gives c = 128, and 128 >>
            // 8 = 0 (black). Y 235 gives 298 * 219 + 128 = 65390, and >> 8 gives 255 (white).
            const int c = LUMA * (luma[x] - 16) + 128;
            const int d = u[x / 2] - 128, e = v[x / 2] - 128;
            line[0] = clamp_byte((c + V_TO_R * e) >> 8);
            line[1] = clamp_byte((c - U_TO_G * d - V_TO_G * e) >> 8);
            line[2] = clamp_byte((c + U_TO_B * d) >> 8);
            line[3] = 255;
        }
    }
}

void check_box(const PictureBox& box, int width, int height) {
    // Comparing width <= width - x rather than x + width <= width keeps the sum from overflowing;
    // x and y are already known non-negative by then.
    const bool inside = box.x >= 0 && box.y >= 0 && box.width > 0 && box.height > 0 &&
                        box.width <= width - box.x && box.height <= height - box.y;
    // x and y must be even so the box starts on a 2x2 chroma block. An odd width or height is
    // allowed only where the box reaches the frame's right or bottom edge, e.g. x 0 and width 641
    // in a 641-wide frame.
    const bool aligned = box.x % 2 == 0 && box.y % 2 == 0 &&
                         (box.width % 2 == 0 || box.x + box.width == width) &&
                         (box.height % 2 == 0 || box.y + box.height == height);
    if (!inside || !aligned)
        throw std::invalid_argument("picture box " + std::to_string(box.width) + "x" +
                                    std::to_string(box.height) + " at " + std::to_string(box.x) +
                                    "," + std::to_string(box.y) + " does not fit a frame of " +
                                    std::to_string(width) + "x" + std::to_string(height));
}

void fill_black(const Canvas& canvas) {
    const std::size_t w = to_size(canvas.width), h = to_size(canvas.height);
    switch (canvas.layout) {
        case Layout::i420:
        case Layout::nv12: {
            const std::size_t luma = w * h;
            // I420 and NV12 share this fill: both hold the same number of chroma bytes after Y,
            // all set to 128.
            std::memset(canvas.bytes, 16, luma);
            std::memset(canvas.bytes + luma, 128, i420_size(canvas.width, canvas.height) - luma);
            return;
        }
        case Layout::yuyv:
            for (std::size_t y = 0; y < h; ++y) {
                std::uint8_t* line = canvas.bytes + y * canvas.line;
                // Even bytes are Y (16) and odd bytes U or V (128), so each pixel pair reads 16,
                // 128, 16, 128.
                for (std::size_t x = 0; x < 2 * w; x += 2) line[x] = 16, line[x + 1] = 128;
            }
            return;
        case Layout::rgba_bottom_up:
            for (std::size_t y = 0; y < h; ++y) {
                std::uint8_t* line = canvas.bytes + y * canvas.line;
                for (std::size_t x = 0; x < 4 * w; x += 4)
                    line[x] = line[x + 1] = line[x + 2] = 0, line[x + 3] = 255;
            }
            return;
    }
}

void pack_into(const Canvas& canvas, const FrameView& picture, const PictureBox& box) {
    check_box(box, canvas.width, canvas.height);
    if (picture.width != box.width || picture.height != box.height)
        throw std::invalid_argument("picture is " + std::to_string(picture.width) + "x" +
                                    std::to_string(picture.height) + ", its box " +
                                    std::to_string(box.width) + "x" + std::to_string(box.height));
    const std::size_t x = to_size(box.x), y = to_size(box.y), w = to_size(canvas.width);
    const std::size_t cw = to_size(chroma_side(canvas.width));
    // Canvas luma rows are packed, w bytes each, so the box's first luma byte is y rows down and x
    // bytes in.
    std::uint8_t* luma = canvas.bytes + y * w + x;
    std::uint8_t* chroma = canvas.bytes + i420_offset(canvas.width, canvas.height, 1);
    switch (canvas.layout) {
        case Layout::i420: {
            const int pcw = picture.chroma_width(), pch = picture.chroma_height();
            // Because check_box keeps x and y even, halving lands exactly on the chroma sample
            // covering the box's corner.
            const std::size_t at = y / 2 * cw + x / 2;
            copy_plane(picture.planes[0], picture.strides[0], picture.width, picture.height, luma,
                       w);
            copy_plane(picture.planes[1], picture.strides[1], pcw, pch, chroma + at, cw);
            // V starts chroma_side(height) chroma rows past U.
            copy_plane(picture.planes[2], picture.strides[2], pcw, pch,
                       chroma + to_size(chroma_side(canvas.height)) * cw + at, cw);
            return;
        }
        case Layout::nv12:
            copy_plane(picture.planes[0], picture.strides[0], picture.width, picture.height, luma,
                       w);
            // NV12 chroma rows are 2 * cw bytes. x pixels span x / 2 pairs, which is x bytes, so
            // the offset within the row is x itself.
            interleave_chroma(picture, chroma + y / 2 * 2 * cw + x, 2 * cw);
            return;
        case Layout::yuyv:
            // YUYV spends 2 bytes per pixel, hence 2 * x; pack_yuyv leaves each line's bytes
            // outside the box untouched.
            pack_yuyv(picture, canvas.bytes + y * canvas.line + 2 * x, canvas.line);
            return;
        case Layout::rgba_bottom_up:
            // In a bottom-up canvas the box's lowest row is stored first. E.g. with height 480, y
            // 0 and a box 100 high, writing starts at row 380: pack_rgba puts picture row 99 there
            // and row 0 at row 479.
            pack_rgba(
                picture,
                canvas.bytes + to_size(canvas.height - box.y - box.height) * canvas.line + 4 * x,
                canvas.line, true);
            return;
    }
}

}  // namespace platform::pixels
