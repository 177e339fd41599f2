// What the cameras report of what they got past; the handler is set through platform/vcam.h.
#pragma once

#include <string>

namespace platform {

// Hands `message` to the handler, if any; throws what the handler throws. Owner thread.
void camera_notice(const std::string& message);

}  // namespace platform
