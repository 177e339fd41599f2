#include "platform/camera_mode.h"

namespace platform {

// A v4l2loopback device offers the format its writer sets, and nothing before it.
bool offer_camera_mode(const std::optional<std::string>&, const std::optional<std::string>&,
                       const std::function<std::optional<CameraMode>()>&) {
    return false;
}

// A loopback device keeps no file of its mode.
std::vector<std::string> camera_mode_files() {
    return {};
}

// A second writer of a loopback device fails at once with its own error; nothing is held.
bool camera_held_elsewhere(const std::optional<std::string>&, const std::optional<std::string>&) {
    return false;
}

}  // namespace platform
