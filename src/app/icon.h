// The tray icon's picture.
#pragma once

#include "platform/tray.h"

namespace app {

// A camera on a transparent 64x64 RGBA image.
platform::RgbaImage build_icon_image();

}  // namespace app
