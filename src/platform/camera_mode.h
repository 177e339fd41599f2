// The virtual camera as the tray process sees it while no stream runs: the mode a program that
// opens the camera early is offered, and whether another program keeps the camera from us.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The size and rate of the frames a camera is opened with.
struct CameraMode {
    int width;
    int height;
    double fps;
    friend bool operator==(const CameraMode&, const CameraMode&) = default;
};

// Makes the camera that `driver` and `device` choose offer the mode `mode()` gives to a program
// that opens it before any frame is sent, where that camera needs it: on Windows the OBS
// camera, which offers no format at all without a queue or its obs-virtualcam.txt (nothing is
// done while a queue exists: its writer's mode stands). Calls `mode` only then; none from it
// leaves everything as it is. Returns whether the mode was left. Throws std::system_error when
// it cannot be, and what `mode` throws. Any thread.
bool offer_camera_mode(const std::optional<std::string>& driver,
                       const std::optional<std::string>& device,
                       const std::function<std::optional<CameraMode>()>& mode);

// The files outside the application folder that offer_camera_mode and the cameras' senders save
// (write_file_atomically): on Windows %APPDATA%\obs-virtualcam.txt, the OBS camera's mode; none
// on Linux. Throws std::system_error when their folder cannot be found. Any thread.
std::vector<std::string> camera_mode_files();

// True when another program holds the camera that `driver` and `device` choose, so that no
// stream can open it until that program lets go: on Windows the OBS camera's queue, kept by a
// program that stopped reading without closing the camera, or written by OBS Studio's own
// virtual camera. Meaningful while no camera of this program is open. Never throws. Any thread.
bool camera_held_elsewhere(const std::optional<std::string>& driver,
                           const std::optional<std::string>& device);

}  // namespace platform
