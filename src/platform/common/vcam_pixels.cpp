#include "platform/common/vcam_pixels.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "utils/sizes.h"

namespace platform::pixels {

namespace {

using utils::to_size;

void copy_plane(const std::uint8_t* from, std::size_t stride, int width, int height,
                std::uint8_t* out) {
    if (stride == to_size(width)) {
        std::memcpy(out, from, to_size(width) * to_size(height));
        return;
    }
    for (int y = 0; y < height; ++y, from += stride, out += width)
        std::memcpy(out, from, to_size(width));
}

std::uint8_t clamp_byte(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

std::size_t i420_size(int width, int height) {
    return i420_offset(width, height, 3);
}

std::size_t i420_offset(int width, int height, int plane) {
    const std::size_t luma = to_size(width) * to_size(height);
    const std::size_t chroma = to_size(chroma_side(width)) * to_size(chroma_side(height));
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
    copy_plane(frame.planes[2], frame.strides[2], cw, ch, out + to_size(cw) * to_size(ch));
}

void pack_nv12(const FrameView& frame, std::uint8_t* out) {
    const int cw = frame.chroma_width(), ch = frame.chroma_height();
    copy_plane(frame.planes[0], frame.strides[0], frame.width, frame.height, out);
    out += to_size(frame.width) * to_size(frame.height);
    for (int y = 0; y < ch; ++y) {
        const std::uint8_t* u = frame.planes[1] + to_size(y) * frame.strides[1];
        const std::uint8_t* v = frame.planes[2] + to_size(y) * frame.strides[2];
        for (int x = 0; x < cw; ++x) {
            *out++ = u[x];
            *out++ = v[x];
        }
    }
}

void pack_yuyv(const FrameView& frame, std::uint8_t* out, std::size_t bytes_per_line) {
    if (frame.width % 2 != 0) throw std::invalid_argument("YUYV needs an even width");
    if (bytes_per_line < 2 * to_size(frame.width))
        throw std::invalid_argument("YUYV lines too short for the frame");
    const int pairs = frame.width / 2;
    for (int y = 0; y < frame.height; ++y, out += bytes_per_line) {
        const std::uint8_t* luma = frame.planes[0] + to_size(y) * frame.strides[0];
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
        std::uint8_t* line = out + to_size(bottom_up ? frame.height - 1 - y : y) * stride;
        for (int x = 0; x < frame.width; ++x, line += 4) {
            const int c = LUMA * (luma[x] - 16) + 128;
            const int d = u[x / 2] - 128, e = v[x / 2] - 128;
            line[0] = clamp_byte((c + V_TO_R * e) >> 8);
            line[1] = clamp_byte((c - U_TO_G * d - V_TO_G * e) >> 8);
            line[2] = clamp_byte((c + U_TO_B * d) >> 8);
            line[3] = 255;
        }
    }
}

}  // namespace platform::pixels
