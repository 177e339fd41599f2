// The camera's mode offered before any stream has run, for a program that opens the camera first.
#pragma once

#include "app/streamer_link.h"
#include "stream_contract/tray_settings.h"

namespace app {

// Makes the camera `settings` ask for offer the mode its stream will send, where the camera would
// offer none (see platform/camera_mode.h). The streamer unit is asked for the mode only when the
// camera needs it: never on Linux, so the tray process there never loads FFmpeg. Logs a failure
// at WARNING; an invalid setting is left for the stream to report.
void offer_camera_mode(const stream_contract::TraySettings& settings, StreamerLink streamer);

}  // namespace app
