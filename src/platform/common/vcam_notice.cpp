// Where a camera reports what it got past: the platform files never log, the caller does.
#include "platform/common/vcam_notice.h"

#include "platform/vcam.h"

namespace platform {

namespace {

CameraNoticeHandler& notice_handler() {
    static CameraNoticeHandler handler;
    return handler;
}

}  // namespace

void set_camera_notice_handler(CameraNoticeHandler handler) {
    notice_handler() = std::move(handler);
}

void camera_notice(const std::string& message) {
    if (notice_handler()) notice_handler()(message);
}

}  // namespace platform
