#include "streamer/streamer.h"

#include <spdlog/spdlog.h>

extern "C" {
#include <libavutil/log.h>
}

#include <memory>
#include <optional>
#include <string>

#include "platform/executable.h"
#include "platform/interrupt.h"
#include "platform/parent_process.h"
#include "platform/vcam.h"
#include "streamer/camera_advice.h"
#include "streamer/camera_output.h"
#include "streamer/frame_loop.h"
#include "streamer/parent_watch.h"
#include "streamer/playback.h"
#include "streamer/sound_player.h"
#include "streamer/video_decoder.h"
#include "utils/log.h"
#include "utils/watched_streamer.h"

namespace streamer {

namespace {

// The process that started this streamer, its parent, when one did: once it has gone, nothing
// else would ever stop the stream.
struct HeldParent {
    int pid = 0;
    platform::ParentProcessPtr process;
};

HeldParent hold_parent() {
    HeldParent parent;
    const std::optional<int> pid = utils::parent_pid();
    if (!pid) return parent;
    parent.pid = *pid;
    try {
        parent.process = platform::hold_parent_process(*pid);
    } catch (const std::exception& e) {
        spdlog::warn("无法监视启动推流器的进程 {}，仅凭停止信号结束: {}", *pid, e.what());
    }
    return parent;
}

constexpr ParentWatch::Timing WATCH_TIMING{0.25, 3.0};

// The parent watched on a thread of its own, when there is one to watch: a frame loop blocked
// for good still ends with it, the grace after it has gone.
void start_watch(std::optional<ParentWatch>& watch, const HeldParent& parent) {
    if (!parent.process) return;
    watch.emplace([&parent] { return platform::parent_process_gone(*parent.process); },
                  [pid = parent.pid] {
                      spdlog::error(
                          "启动推流器的进程 {} 已退出，推流未能在 {:.0f} 秒内结束，强制退出", pid,
                          WATCH_TIMING.grace);
                      platform::end_process_now(CAMERA_FAILED);
                  },
                  WATCH_TIMING);
}

// Tells the tray's user of a sound that cannot play; the picture goes on.
void tell_user(const std::string& text) {
    if (utils::started_by_watcher()) utils::post_notice(text);
}

// The video's sound, when "audio_output" asks for it.
std::unique_ptr<SoundPlayer> start_sound(const Settings& settings, double camera_fps) {
    switch (settings.sound.kind) {
        case SoundOutput::Kind::off:
            return nullptr;
        case SoundOutput::Kind::invalid:
            spdlog::warn("配置项 audio_output 的值无效，不播放视频的声音: {}", settings.sound.text);
            tell_user("配置项 audio_output 的值无效，不播放视频的声音: " + settings.sound.text);
            return nullptr;
        default:
            return std::make_unique<SoundPlayer>(settings.video_path, settings.sound, settings.loop,
                                                 camera_fps, &tell_user);
    }
}

int stream(const Settings& settings, const WatchedParent& parent) {
    const std::string& path = settings.video_path;
    std::optional<VideoDecoder> video = VideoDecoder::open(path);
    if (!video) {
        spdlog::error("无法打开视频文件: {}", path);
        return VIDEO_FAILED;
    }
    const double source_fps = video->fps();
    const int source_width = video->width();
    const int source_height = video->height();
    if (source_width <= 0 || source_height <= 0) {
        spdlog::error("无法读取视频尺寸: {}", path);
        return VIDEO_FAILED;
    }
    const Picture picture = video->picture();
    const platform::CameraMode out = output_format(settings, shown_size(picture), source_fps);
    const std::optional<std::string>& backend = settings.driver;
    const std::optional<std::string>& device = settings.device;
    spdlog::info("视频 {} ({}x{} @{:.2f}fps) -> 虚拟摄像头 ({}x{} @{:.1f}fps)", path, source_width,
                 source_height, source_fps, out.width, out.height, out.fps);

    if (!platform::camera_installed(backend, device)) {
        spdlog::error("{}", camera_advice::not_installed());
        return NOT_INSTALLED;
    }
    // A size the camera cannot take is told when it fails to open.
    Rect box{0, 0, out.width, out.height};
    if (out.width > 0 && out.height > 0) {
        box = plan_fit(settings.fit, out.width, out.height, picture).box;
        if (box != Rect{0, 0, out.width, out.height})
            spdlog::info(
                "画面适配方式 {}: 视频画面缩放为 {}x{}，位于摄像头画面的 ({},{})，其余部分为黑边",
                fit_name(settings.fit), box.width, box.height, box.x, box.y);
    }
    // Frames dropped for a stalled reader, a side file not written: the stream goes on.
    platform::set_camera_notice_handler([](const std::string& message) {
        spdlog::warn("虚拟摄像头出现问题，推流继续: {}", message);
    });
    platform::CameraPtr camera;
    try {
        camera = platform::open_camera(out.width, out.height, out.fps, backend, device);
        platform::place_picture(*camera, box);
    } catch (const platform::CameraFormatHeld& e) {
        spdlog::error("{}{}", camera_advice::open_failed(), e.what());
        return CAMERA_FORMAT_HELD;
    } catch (const std::exception& e) {
        if (platform::interrupted()) {  // Ctrl+C while waiting for a FIFO's reader
            spdlog::info("被手动中断");
            return OK;
        }
        spdlog::error("{}{}", camera_advice::open_failed(), e.what());
        return CAMERA_FAILED;
    }
    spdlog::info("虚拟摄像头已启动: {}", platform::camera_device(*camera));
    // What a program reading the camera should ask for: at another size or rate it is scaled
    // or mistimed by the camera's driver.
    const camera_output::Note output =
        camera_output::note(out.width, out.height, out.fps, platform::camera_listed_sizes(*camera));
    if (output.size_not_listed)
        spdlog::warn("{}", output.text);
    else
        spdlog::info("{}", output.text);

    Playback playback(std::move(*video), path, out, box, settings.fit, settings.loop);
    return push_frames(playback, std::move(camera), out, parent, start_sound(settings, out.fps));
}

}  // namespace

int main(const Settings& settings) {
    platform::catch_interrupt();
    // FFmpeg's own messages go to standard error; warnings about every damaged packet of a
    // file played in a loop would flood it.
    av_log_set_level(AV_LOG_ERROR);
    utils::setup_logging("INFO");
    // A flag left by an earlier run must not end this one. Under the watcher every flag is a
    // stop asked of this run, perhaps before it got here: the watcher cleared any leftover.
    if (!utils::started_by_watcher()) utils::clear_stop_flag();
    const HeldParent parent = hold_parent();
    std::optional<ParentWatch> watch;  // stopped before `parent` goes
    start_watch(watch, parent);
    return stream(settings, {parent.pid, watch});
}

std::optional<platform::CameraMode> camera_format(const Settings& settings) {
    if (!takes_video_format(settings)) return output_format(settings, {}, 0);
    const std::optional<VideoDecoder> video = VideoDecoder::open(settings.video_path);
    if (!video) return std::nullopt;
    return output_format(settings, shown_size(video->picture()), video->fps());
}

}  // namespace streamer

extern "C" const streamer::Unit framewarden_streamer_unit{
    streamer::main, streamer::probe_video_input, streamer::probe_frames, platform::camera_installed,
    streamer::camera_format};
