// The virtual camera on Windows: UnityCapture or the OBS virtual camera, chosen by driver name,
// by device name, or OBS first and then UnityCapture.
#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <mmsystem.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <exception>
#include <stdexcept>
#include <variant>

#include "platform/common/vcam_pixels.h"
#include "platform/vcam.h"
#include "platform/windows/vcam_windows.h"

namespace platform {

namespace {

using namespace vcam_windows;

using vcam_choice::Driver;

// Sleeps of a millisecond, not the default 15.6 ms tick, while a camera lives: the streamer
// paces its frames with sleeps.
class TimerResolution {
  public:
    TimerResolution() : _raised(::timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~TimerResolution() {
        if (_raised) ::timeEndPeriod(1);
    }
    TimerResolution(const TimerResolution&) = delete;
    TimerResolution& operator=(const TimerResolution&) = delete;

  private:
    bool _raised;
};

}  // namespace

struct Camera {
    std::variant<std::monostate, UnityCaptureSender, ObsSender> sender;
    int width = 0;
    int height = 0;
    PictureBox box;  // the frames' size and place
    // The streamer paces frames with sleeps while the camera lives.
    TimerResolution timer_resolution;
};

template <>
void Deleter<Camera>::operator()(Camera* camera) const noexcept {
    if (auto* obs = std::get_if<ObsSender>(&camera->sender)) {
        try {
            obs->close();
        } catch (...) {  // abandoned: the handles are released below all the same
        }
    }
    delete camera;
}

bool camera_installed(const std::optional<std::string>& driver, const std::optional<std::string>&) {
    return vcam_choice::driver_installed(driver, installed_drivers(false));
}

CameraPtr open_camera(int width, int height, double fps, const std::optional<std::string>& driver,
                      const std::optional<std::string>& device) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("frame size must be positive");
    if (!(fps > 0) || !std::isfinite(fps)) throw std::invalid_argument("invalid frame rate");
    const vcam_choice::Choice choice = vcam_choice::choose(driver, device, installed_drivers(true));
    if (choice.drivers.empty()) throw std::runtime_error("no virtual camera driver is installed");

    CameraPtr camera(new Camera);
    camera->width = width;
    camera->height = height;
    camera->box = {0, 0, width, height};
    std::exception_ptr first_error;
    for (Driver d : choice.drivers) {
        try {
            if (d == Driver::obs)
                camera->sender.emplace<ObsSender>(width, height, fps);
            else
                camera->sender.emplace<UnityCaptureSender>(width, height, fps, choice.unity.number,
                                                           choice.unity.name);
            return camera;
        } catch (const std::system_error& e) {
            // The OBS camera held by another program may well be the one the partner application
            // shows: going on to UnityCapture would leave it without a picture, unsaid.
            if (d == Driver::obs && e.code() == std::error_code(ERROR_BUSY, win32::category()))
                throw;
            if (!first_error) first_error = std::current_exception();
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
    }
    std::rethrow_exception(first_error);
}

std::string camera_device(const Camera& camera) {
    return std::visit(
        [](const auto& sender) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(sender)>, std::monostate>)
                return {};
            else
                return sender.device();
        },
        camera.sender);
}

void place_picture(Camera& camera, const PictureBox& box) {
    pixels::check_box(box, camera.width, camera.height);
    std::visit(
        [&](auto& sender) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(sender)>, std::monostate>)
                sender.place(box);
        },
        camera.sender);
    camera.box = box;
}

std::vector<CameraSize> camera_listed_sizes(const Camera& camera) {
    if (!std::holds_alternative<UnityCaptureSender>(camera.sender)) return {};
    const std::span<const CameraSize> sizes = unity_listed_sizes();
    return {sizes.begin(), sizes.end()};
}

void send_frame(Camera& camera, const FrameView& frame) {
    if (frame.width != camera.box.width || frame.height != camera.box.height)
        throw std::invalid_argument("frame size differs from the picture's");
    std::visit(
        [&](auto& sender) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(sender)>, std::monostate>)
                sender.send(frame);
        },
        camera.sender);
}

void close_camera(CameraPtr camera) {
    if (auto* obs = std::get_if<ObsSender>(&camera->sender)) obs->close();
    if (auto* unity = std::get_if<UnityCaptureSender>(&camera->sender)) unity->close();
    camera.reset();
}

}  // namespace platform
