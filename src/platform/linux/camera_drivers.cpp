/*
 * Reports v4l2loopback as the camera driver, the same on every call.
 */
#include "platform/camera_drivers.h"

namespace platform {

CameraDrivers camera_drivers() {
    return CameraDrivers::v4l2loopback;
}

}  // namespace platform
