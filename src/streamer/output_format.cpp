#include "streamer/output_format.h"

#include <cmath>

namespace streamer {

platform::CameraMode output_format(const stream_contract::Settings& settings, Size shown,
                                   double source_fps) {
    // A rate the video does not report (0, or a broken property) means the usual 30.
    const double fallback_fps = std::isfinite(source_fps) && source_fps > 0 ? source_fps : 30.0;
    platform::CameraMode out{settings.width.value_or(shown.width),
                             settings.height.value_or(shown.height),
                             settings.fps.value_or(fallback_fps)};
    if (out.fps <= 0) out.fps = fallback_fps;
    return out;
}

bool takes_video_format(const stream_contract::Settings& settings) {
    return !settings.width || !settings.height || !settings.fps;
}

}  // namespace streamer
