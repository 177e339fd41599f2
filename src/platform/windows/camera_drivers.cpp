/*
 * Reports which camera drivers Windows offers: always unitycapture_or_obs, fixed and without
 * probing the system.
 */
#include "platform/camera_drivers.h"

namespace platform {

CameraDrivers camera_drivers() {
    return CameraDrivers::unitycapture_or_obs;
}

}  // namespace platform
