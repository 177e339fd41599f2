// The virtual camera: a device that other programs read as a camera, fed with YUV 4:2:0 frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/rect.h"
#include "platform/owned.h"

namespace platform {

// A side of a 4:2:0 frame's chroma planes: half the image's, rounded up.
constexpr int chroma_side(int side) {
    return (side + 1) / 2;
}

// One 8-bit frame in BT.601 limited-range YUV 4:2:0, chroma sited as JPEG does (centred): a Y plane
// of width x height, then U and V planes of ceil(width / 2) x ceil(height / 2), each plane's rows
// `strides` bytes apart.
struct FrameView {
    const std::uint8_t* planes[3];
    std::size_t strides[3];
    int width;
    int height;

    int chroma_width() const { return chroma_side(width); }
    int chroma_height() const { return chroma_side(height); }
};

// Where the picture sits in the camera's frame; the rest of the frame is black (Y 16, U and V
// 128). x and y are even, and so are the width and height unless they reach the frame's far
// edge, so that the picture's chroma lines up with the frame's.
using PictureBox = base::Rect;

struct Camera;
// Closes without reporting errors: the path of a camera abandoned by an exception.
using CameraPtr = Owned<Camera>;

// True when a camera could be opened for `device` at all: its driver is installed, or the device
// is a target that needs none. Never throws. Any thread.
bool camera_installed(const std::optional<std::string>& driver,
                      const std::optional<std::string>& device);

// What open_camera throws when a program that has the camera open holds it at another size or
// format: none other can be sent until that program lets go of it.
struct CameraFormatHeld : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Opens a camera of the given size and frame rate; `driver` picks the driver where the platform
// has several, `device` a device by name, each the platform's choice when none. Throws
// CameraFormatHeld, std::system_error / std::runtime_error / std::invalid_argument. Any thread; the
// camera then belongs to that thread.
CameraPtr open_camera(int width, int height, double fps, const std::optional<std::string>& driver,
                      const std::optional<std::string>& device);

// The name of the opened device, as a user would give it in "device". Owner thread.
std::string camera_device(const Camera& camera);

struct CameraSize {
    int width;
    int height;
    friend bool operator==(const CameraSize&, const CameraSize&) = default;
};

// The sizes a program that opens the camera is offered where its driver lists a set of its own,
// whatever it is sent, and scales what it is sent into the size chosen, keeping the picture's
// shape; the first is what a program that asks for no size gets. Empty where a program is offered
// the camera's own size. Owner thread.
std::vector<CameraSize> camera_listed_sizes(const Camera& camera);

// Frames sent from now on are the picture in `box` only: the camera keeps its frame, black
// around the box, and rewrites only the box with each frame. Until then the box is the whole
// frame. Throws std::invalid_argument (check_picture_box). Owner thread.
void place_picture(Camera& camera, const PictureBox& box);

// Sends one frame, which must have the size of the picture's box. Throws std::system_error (a
// reader or the device went away), std::invalid_argument (wrong size). Owner thread.
void send_frame(Camera& camera, const FrameView& frame);

// Closes the camera and reports what went wrong doing so. Throws std::system_error. Owner thread.
void close_camera(CameraPtr camera);

// Takes what a camera met that did not stop it (a side file it could not write, frames dropped
// for a stalled reader), each as "what: the OS's message". Set before opening a camera; called on
// the camera's owner thread. Without one, such events are lost.
using CameraNoticeHandler = std::function<void(const std::string& message)>;
void set_camera_notice_handler(CameraNoticeHandler handler);

}  // namespace platform
