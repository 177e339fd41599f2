#include "app/camera_offer.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>

#include "platform/camera_mode.h"

namespace app {

void offer_camera_mode(const stream_contract::TraySettings& settings, StreamerLink streamer) {
    if (!settings.stream) return;  // the stream reports the setting
    const stream_contract::Settings& stream = *settings.stream;
    try {
        platform::offer_camera_mode(
            stream_contract::driver_name(stream.driver), stream.device,
            // None when the video cannot tell: the stream says what is wrong with it.
            [&stream, streamer] { return streamer().camera_format(stream); });
    } catch (const std::exception& e) {
        spdlog::warn("无法预先写入虚拟摄像头的格式: {}", e.what());
    }
}

}  // namespace app
