#include "app/camera_offer.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>

#include "platform/camera_mode.h"
#include "streamer/settings.h"

namespace app {

void offer_camera_mode(const utils::Config& cfg, StreamerLink streamer) {
    try {
        const streamer::Settings settings = streamer::parse_settings(cfg);
        platform::offer_camera_mode(
            settings.driver, settings.device,
            // None when the video cannot tell: the stream says what is wrong with it.
            [&settings, streamer] { return streamer().camera_format(settings); });
    } catch (const streamer::InvalidSetting&) {  // the stream reports the setting
    } catch (const std::exception& e) {
        spdlog::warn("无法预先写入虚拟摄像头的格式: {}", e.what());
    }
}

}  // namespace app
