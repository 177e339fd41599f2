// A camera frame packed into the layouts the camera drivers take. Portable code shared by the
// platforms' cameras; every function reads a whole FrameView and writes the whole output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vcam.h"

namespace platform::pixels {

// Bytes of a frame's planes back to back with packed rows: width x height of Y, then U and V.
std::size_t i420_size(int width, int height);

// Where plane `plane` (0 Y, 1 U, 2 V) starts in that layout, and the length of its rows.
std::size_t i420_offset(int width, int height, int plane);
std::size_t i420_stride(int width, int plane);
// The frame whose planes are laid out so in `bytes`, i420_size of them.
FrameView i420_view(const std::uint8_t* bytes, int width, int height);

// The planes back to back with packed rows, as YUV4MPEG2 frames hold them.
void pack_i420(const FrameView& frame, std::uint8_t* out);

// NV12: the Y plane, then one plane of U and V interleaved, ceil(width / 2) pairs per row; rows
// packed. i420_size bytes.
void pack_nv12(const FrameView& frame, std::uint8_t* out);

// YUYV 4:2:2, Y0 U Y1 V for each pair of pixels, each chroma row serving its two lines; lines
// `bytes_per_line` apart, at least 2 * width; the bytes past each line are left as they are.
// The width must be even.
void pack_yuyv(const FrameView& frame, std::uint8_t* out, std::size_t bytes_per_line);

// RGBA with alpha 255, from BT.601 limited range to full-range RGB, each chroma sample serving
// its 2x2 pixels; rows `stride` bytes apart, the bottom row first when `bottom_up`.
void pack_rgba(const FrameView& frame, std::uint8_t* out, std::size_t stride, bool bottom_up);

// ---- A picture in a box of a camera's frame --------------------------------------------------

// Throws std::invalid_argument unless `box` is a PictureBox (even where vcam.h says) inside a
// frame of width x height.
void check_box(const PictureBox& box, int width, int height);

// The layouts above, as a camera keeps a whole frame of its own in them.
enum class Layout { i420, nv12, yuyv, rgba_bottom_up };

// A camera's frame of width x height in `bytes`: I420 and NV12 with packed rows (i420_size
// bytes), YUYV and RGBA with lines `line` bytes apart.
struct Canvas {
    Layout layout;
    std::uint8_t* bytes;
    int width;
    int height;
    std::size_t line = 0;
};

// The whole frame black: Y 16, U and V 128; RGBA 0, 0, 0, 255. The bytes past each line's pixels
// are left as they are.
void fill_black(const Canvas& canvas);

// `picture`, of the box's size, into `box` of the frame (checked by check_box); nothing outside
// the box is written. Throws std::invalid_argument.
void pack_into(const Canvas& canvas, const FrameView& picture, const PictureBox& box);

}  // namespace platform::pixels
