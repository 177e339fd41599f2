// The parts of the Linux camera that need no device: frame formats, YUV4MPEG2 framing and
// device discovery below injectable roots. Shared by linux/vcam.cpp and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/vcam.h"

namespace platform::vcam_linux {

// A frame rate as numerator over denominator.
struct FrameRate {
    std::int64_t num;
    std::int64_t den;
    friend bool operator==(const FrameRate&, const FrameRate&) = default;
};

// 30 -> 30/1, 29.97 -> 30000/1001, 12.5 -> 25/2. `fps` must be positive and finite.
FrameRate frame_rate_ratio(double fps);

// The stream header line, newline included: "YUV4MPEG2 W640 H360 F30:1 Ip A1:1 C420jpeg\n".
std::string y4m_header(int width, int height, FrameRate rate);

// True when `device` names a YUV4MPEG2 target: an existing FIFO, or a path ending in ".y4m".
bool is_y4m_target(const std::string& device);

// Where the device nodes and sysfs live; tests point these at a fake tree.
struct SystemRoots {
    std::string dev = "/dev";
    std::string sys = "/sys";
};

struct LoopbackDevice {
    std::string path;  // the device node, e.g. /dev/video2
    std::string card;  // its card label as sysfs shows it
};

// The /dev/videoN nodes that sysfs shows as virtual video devices, in version order (video2
// before video10). Those are v4l2loopback's; opening one confirms it by its driver name.
std::vector<LoopbackDevice> loopback_devices(const SystemRoots& roots);

// The device nodes to try, in order: every loopback device when `device` is none; the path
// itself when it starts with "/"; otherwise the loopback devices whose card label is `device`.
std::vector<std::string> candidate_devices(const SystemRoots& roots,
                                           const std::optional<std::string>& device);

// True when the v4l2loopback module is loaded or a loopback device exists.
bool v4l2loopback_present(const SystemRoots& roots);

// A single-plane V4L2 format as a driver answers it.
struct PixFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelformat = 0;  // fourcc
    std::uint32_t bytesperline = 0;
    std::uint32_t sizeimage = 0;
};

// How a frame is laid out in what goes to the device: lines `bytes_per_line` apart in a frame
// of `frame_size` bytes, the bytes past each line and after the last one zero.
struct FrameLayout {
    std::size_t bytes_per_line;
    std::size_t frame_size;
    friend bool operator==(const FrameLayout&, const FrameLayout&) = default;
};

// The layout for YUYV frames of width x height on `device`, from the driver's answers: `set` as
// VIDIOC_S_FMT returned it (its sizeimage is the buffer the driver keeps per frame) and `held` as
// VIDIOC_G_FMT reads it after that (the format readers are given). `held_before` tells that the
// device's format was fixed before we asked (a reader holds it). Throws std::runtime_error,
// naming the size asked and the size offered, when the driver changed the size or the pixel
// format, or when its lines, frames or buffer cannot hold such a frame.
FrameLayout yuyv_layout(const std::string& device, int width, int height, const PixFormat& set,
                        const PixFormat& held, bool held_before);

// True when sysfs shows a fixed format for the device node `path` (v4l2loopback's "format"
// attribute is empty until a producer fixes one, and stays while anyone has it open).
bool format_fixed(const SystemRoots& roots, const std::string& path);

// Packs frames of one size for the device, in buffers that are allocated with the first frame
// and reused for every later one: black around the picture's box once, the box with each frame.
class FramePacker {
  public:
    FramePacker(int width, int height);

    // Frames from now on are pictures of `box`'s size, placed there. Throws
    // std::invalid_argument (pixels::check_box).
    void place(const PictureBox& box);
    // True while the box is the whole frame.
    bool whole() const;

    // I420 planes back to back with packed rows: Y of width x height, then U and V of
    // ceil(width/2) x ceil(height/2) each. Throws std::invalid_argument for a frame of another
    // size than the box's.
    std::span<const std::uint8_t> to_i420(const FrameView& frame);

    // YUYV 4:2:2, Y0 U Y1 V for each pair of pixels; each chroma row serves two lines. Needs an
    // even width, and a layout that holds the frame. Throws std::invalid_argument.
    std::span<const std::uint8_t> to_yuyv(const FrameView& frame, const FrameLayout& layout);

    // Throws std::invalid_argument for a frame of another size than the box's.
    void check_size(const FrameView& frame) const;

  private:
    int _width;
    int _height;
    PictureBox _box;
    std::vector<std::uint8_t> _i420;  // black around _i420_box
    PictureBox _i420_box;
    std::vector<std::uint8_t>
        _yuyv;  // one frame in _yuyv_layout, padding zero, black around _yuyv_box
    FrameLayout _yuyv_layout{0, 0};
    PictureBox _yuyv_box;
};

}  // namespace platform::vcam_linux
