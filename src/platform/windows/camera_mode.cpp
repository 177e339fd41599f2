#include "platform/camera_mode.h"

#include <cmath>

#include "platform/windows/vcam_windows.h"
#include "platform/windows/win32.h"

namespace platform {

namespace {

bool obs_queue_exists() {
    const win32::UniqueHandle queue(
        ::OpenFileMappingW(FILE_MAP_READ, FALSE, vcam_windows::OBS_QUEUE_NAME));
    return queue != nullptr;
}

}  // namespace

bool offer_camera_mode(const std::optional<std::string>& driver,
                       const std::optional<std::string>& device,
                       const std::function<std::optional<CameraMode>()>& mode) {
    bool obs = false;
    try {
        obs = vcam_windows::obs_chosen(driver, device);
    } catch (const std::invalid_argument&) {  // settings no camera can take: the stream says so
    }
    if (!obs || obs_queue_exists()) return false;
    const std::optional<CameraMode> m = mode();
    // A mode no camera can be opened with is not offered either.
    if (!m || m->width <= 0 || m->height <= 0 || !(m->fps > 0) || !std::isfinite(m->fps))
        return false;
    vcam_windows::write_obs_format_file({static_cast<std::uint32_t>(m->width),
                                         static_cast<std::uint32_t>(m->height),
                                         vcam_windows::obs_interval(m->fps)});
    return true;
}

std::vector<std::string> camera_mode_files() {
    return {vcam_windows::obs_format_path()};
}

bool camera_held_elsewhere(const std::optional<std::string>& driver,
                           const std::optional<std::string>& device) {
    try {
        return vcam_windows::obs_chosen(driver, device) && obs_queue_exists();
    } catch (const std::exception&) {  // settings no camera can take: nothing to hold
        return false;
    }
}

}  // namespace platform
