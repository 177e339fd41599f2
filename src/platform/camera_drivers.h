// Which virtual camera drivers this platform's cameras feed, for advice on installing one.
#pragma once

namespace platform {

enum class CameraDrivers {
    unitycapture_or_obs,  // the UnityCapture or OBS virtual camera DirectShow filters
    v4l2loopback,         // the v4l2loopback kernel module
};

// This platform's kind. Any thread.
CameraDrivers camera_drivers();

}  // namespace platform
