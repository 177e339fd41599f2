/*
 * Runs the frame loop: FramesAhead pulls frames from playback.next, each waits for its
 * SendSchedule slot and then goes to the camera, and the sound player is told each frame's index
 * and send time. The stop flag, parent watch and heartbeat are polled at most every half second,
 * while the interrupt is checked every frame.
 */
#include "streamer/frame_loop.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>

#include "platform/interrupt.h"
#include "streamer/frames_ahead.h"
#include "streamer/result.h"
#include "streamer/send_schedule.h"
#include "utils/watched_streamer.h"

namespace streamer {

namespace {

// How often the loop looks for the stop flag and beats its heartbeat.
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{500};

}  // namespace

int push_frames(Playback& playback, platform::CameraPtr camera, const platform::CameraMode& out,
                const WatchedParent& parent, std::unique_ptr<SoundPlayer> sound) {
    using Clock = std::chrono::steady_clock;
    // Empty before the first pass, so the stop checks run before the first frame is sent.
    std::optional<Clock::time_point> last_stop_check;
    std::int64_t sent = 0;
    try {
        SendSchedule schedule(out.fps);
        FramesAhead frames(frames_ahead_for(out.width, out.height),
                           [&playback] { return playback.next(); });
        for (;;) {
            if (platform::interrupted()) {
                spdlog::info("被手动中断");
                break;
            }
            const Clock::time_point now = Clock::now();
            if (!last_stop_check || now - *last_stop_check > STOP_CHECK_INTERVAL) {
                if (utils::stop_requested()) {
                    spdlog::info("收到停止信号，正在退出");
                    break;
                }
                if (parent.gone()) {
                    spdlog::warn("启动推流器的进程 {} 已退出，停止推流", parent.pid);
                    break;
                }
                last_stop_check = now;
                utils::touch_heartbeat();
            }
            const std::optional<platform::FrameView> frame = frames.next();
            if (!frame) {
                // No frame with an error text means playback failed: its own code is returned
                // instead of OK.
                if (!playback.ending.error.empty()) {
                    spdlog::error("{}", playback.ending.error);
                    return playback.ending.code;
                }
                spdlog::info("视频播放完毕且未开启循环，退出");
                break;
            }
            wait_for_frame(schedule);
            // Taken after the wait, so the sound is matched to when the frame actually goes out.
            const Clock::time_point due = Clock::now();
            platform::send_frame(*camera, *frame);
            if (sound) sound->frame_sent(sent, due);
            ++sent;
        }
        // The sound ends with the picture.
        sound.reset();
        // The sound is dropped before the camera closes; the exception path and the early return
        // on a playback error do not reach this close.
        platform::close_camera(std::move(camera));
    } catch (const std::exception& e) {
        // Ctrl+C also ends a blocked write, and the console's other programs (a reader) with it.
        if (platform::interrupted()) {
            spdlog::info("被手动中断");
            return OK;
        }
        spdlog::error("推流过程中出错: {}", e.what());
        return CAMERA_FAILED;
    }
    return OK;
}

}  // namespace streamer
