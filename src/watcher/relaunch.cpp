/*
 * Backoff keeps a count of quick ends in a row and an optional earliest time for the next launch.
 * child_ended updates both from how long the child ran, end_wait and reset clear the time, and
 * may_launch compares a given time with it. notice_for maps a streamer's exit code, the quick-end
 * count, the configuration and whether the camera is held elsewhere to a cause and a text for the
 * user, or to none.
 */
#include "watcher/relaunch.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "streamer/camera_advice.h"
#include "streamer/result.h"
#include "streamer/settings.h"
#include "utils/app_files.h"

namespace watcher {

void Backoff::child_ended(double ran_seconds, double tick_seconds, Clock::time_point now) {
    if (ran_seconds >= HEALTHY_RUN_SECONDS) {
        reset();
        return;
    }
    // A run between the quick-end and healthy bounds (10 to 30 s) drops the wait but keeps the
    // count, so the next quick end goes on doubling.
    if (ran_seconds >= QUICK_END_SECONDS) {
        _not_before.reset();
        return;
    }
    ++_quick_ends;
    // The exponent is capped at 16. For example, with 2 s ticks the third quick end gives ticks =
    // 8 and a wait of (8 - 0.5) × 2 = 15 s. From the sixth on, (64 - 0.5) × 2 = 127 s is cut to 60
    // s.
    const double ticks = std::ldexp(1.0, std::min(_quick_ends, 16));
    // Half a tick early, so that a tick that comes a little before its time still launches.
    const double wait = std::min(MAX_WAIT_SECONDS, (ticks - 0.5) * tick_seconds);
    _not_before =
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
}

void Backoff::end_wait() {
    _not_before.reset();
}

void Backoff::reset() {
    _quick_ends = 0;
    _not_before.reset();
}

bool Backoff::may_launch(Clock::time_point now) const {
    return !_not_before || now >= *_not_before;
}

namespace {

// Quick ends with CAMERA_FAILED in a row before it is worth a word.
constexpr int CAMERA_FAILURES_TOLD = 3;

}  // namespace

std::optional<Notice> notice_for(int code, int quick_ends, const utils::Config& cfg,
                                 bool camera_held) {
    // This test comes first, so a held camera is told whatever the quick-end count; a
    // CAMERA_FAILED that is not held waits for three quick ends.
    if (code == streamer::CAMERA_FAILED && camera_held)
        return Notice{"camera-held", camera_advice::held()};
    if (code == streamer::VIDEO_FAILED) {
        const utils::Json* video = utils::find(cfg, "video_path");
        if (!video || utils::is_unset(*video))
            return Notice{
                "no-video",
                "还没有选择视频：请在托盘图标的菜单中点击“选择视频”，选好要推送的视频文件。"};
        const std::string path = utils::to_text(*video);
        std::error_code error;
        // The path is part of the cause, so choosing a different missing or unreadable file is
        // told again.
        if (!std::filesystem::is_regular_file(utils::fs_path(path), error))
            return Notice{"missing:" + path, "视频文件不存在：" + utils::file_name(path) +
                                                 "。请在托盘菜单中重新选择视频。"};
        return Notice{"unreadable:" + path, "无法打开视频文件：" + utils::file_name(path) +
                                                "。请在托盘菜单中换一个视频文件。"};
    }
    if (code == streamer::NOT_INSTALLED) return Notice{"no-camera", camera_advice::notice()};
    if (code == streamer::CAMERA_FORMAT_HELD)
        return Notice{"camera-format-held", camera_advice::format_held()};
    if (code == streamer::CAMERA_FAILED && quick_ends >= CAMERA_FAILURES_TOLD)
        return Notice{"camera-failing",
                      "虚拟摄像头推流反复失败：请在托盘菜单中点击“打开日志目录”查看原因。"};
    return std::nullopt;
}

}  // namespace watcher
