#include "streamer/streamer.h"

#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/executable.h"
#include "platform/interrupt.h"
#include "platform/supervisor.h"
#include "platform/vcam.h"
#include "stream_contract/camera_advice.h"
#include "streamer/camera_output.h"
#include "streamer/frame_pipeline.h"
#include "streamer/frame_schedule.h"
#include "streamer/frames_ahead.h"
#include "streamer/output_format.h"
#include "streamer/pacing.h"
#include "streamer/sound_player.h"
#include "streamer/supervisor_watch.h"
#include "streamer/video_decoder.h"
#include "utils/log.h"
#include "utils/supervision.h"

namespace streamer {

// The terms agreed with the tray: the settings, the result codes, the advice.
using namespace stream_contract;

namespace {

// How often the loop looks for the stop flag and beats its heartbeat.
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{500};

// How the frames ended, told once the frames made before the end have gone out.
struct Ending {
    int code = OK;
    std::string error;  // logged as an error when set
};

// The video's frames made for the camera, one for each camera frame, round and round when
// looping: the source frame on screen at each camera frame's moment, repeated or dropped as the
// rates need. A dropped frame is decoded, never made. Runs on the worker of FramesAhead.
class Playback {
  public:
    // The picture goes into `box` of the camera, as `fit` says.
    Playback(VideoDecoder video, std::string path, const platform::CameraMode& out, const Rect& box,
             Fit fit, bool loop)
        : _video(std::move(video)),
          _path(std::move(path)),
          _pipeline(box.width, box.height, _video->rotation(), fit,
                    _video->picture().sample_aspect),
          _schedule(out.fps, _video->fps(), _video->tick()),
          _loop(loop),
          _held(av_frame_alloc()),
          _shown_frame(av_frame_alloc()) {
        if (!_held || !_shown_frame) throw std::bad_alloc();
    }

    std::optional<platform::FrameView> next() {
        while (_repeats == 0) {
            // A single picture, looping: made once and shown from then on.
            if (_still) return _shown;
            if (_done) return std::nullopt;
            _advance();
        }
        --_repeats;
        return _shown;
    }

    Ending ending;  // read once next() has given nothing

  private:
    // Reads one frame, or ends the pass; the frame held before is made when the schedule shows
    // it.
    void _advance() {
        if (AVFrame* frame = _video->read()) {
            const VideoDecoder::Times times = _video->times(*frame);
            _show_held(_schedule.take(times.timestamp, times.duration));
            av_frame_unref(_held.get());
            av_frame_move_ref(_held.get(), frame);
            _any_frame = true;
            _just_rewound = false;
            return;
        }
        _show_held(_schedule.end_pass());
        if (!_loop) {
            _done = true;
        } else if (_schedule.still() && _shown.width > 0) {
            _still = true;
        } else {
            _rewind();
        }
    }

    void _show_held(std::int64_t camera_frames) {
        if (camera_frames == 0) return;
        // The camera's frame may be the decoded one's own planes: it keeps them until the next.
        av_frame_unref(_shown_frame.get());
        av_frame_move_ref(_shown_frame.get(), _held.get());
        _shown = _pipeline.make(*_shown_frame);
        _repeats = camera_frames;
    }

    void _rewind() {
        // Back at the start and still nothing: no picture of it decodes, and rewinding
        // again would only spin.
        if (_just_rewound && !_any_frame) {
            ending = {VIDEO_FAILED, "视频中没有可以解码的画面: " + _path};
            _done = true;
            return;
        }
        // A stream that cannot seek, or gives nothing after the seek, is opened anew.
        if (_just_rewound || !_video->rewind()) {
            _video = VideoDecoder::open(_path);
            if (!_video) {
                ending = {VIDEO_FAILED, "无法打开视频文件: " + _path};
                _done = true;
                return;
            }
            _just_rewound = !_any_frame;
        } else {
            _just_rewound = true;
        }
    }

    std::optional<VideoDecoder> _video;
    std::string _path;
    FramePipeline _pipeline;
    SourceSchedule _schedule;
    bool _loop;
    bool _any_frame = false, _just_rewound = false, _still = false, _done = false;
    // The frame read last, not yet shown; the frame the camera's frame was made from.
    FramePtr _held, _shown_frame;
    platform::FrameView _shown{};
    std::int64_t _repeats = 0;  // camera frames still to show _shown
};

// The process that started this streamer, when one did: once it has gone, nothing else would
// ever stop the stream.
struct Supervision {
    int pid = 0;
    platform::SupervisorPtr process;
};

Supervision watch_supervisor() {
    Supervision supervision;
    const std::optional<int> pid = utils::supervisor_pid();
    if (!pid) return supervision;
    supervision.pid = *pid;
    try {
        supervision.process = platform::watch_supervisor(*pid);
    } catch (const std::exception& e) {
        spdlog::warn("无法监视启动推流器的进程 {}，仅凭停止信号结束: {}", *pid, e.what());
    }
    return supervision;
}

constexpr SupervisorWatch::Timing WATCH_TIMING{0.25, 3.0};

// The supervisor watched on a thread of its own, when there is one to watch: a frame loop
// blocked for good still ends with it, the grace after it has gone.
void start_watch(std::optional<SupervisorWatch>& watch, const Supervision& supervision) {
    if (!supervision.process) return;
    watch.emplace([&supervision] { return platform::supervisor_gone(*supervision.process); },
                  [pid = supervision.pid] {
                      spdlog::error(
                          "启动推流器的进程 {} 已退出，推流未能在 {:.0f} 秒内结束，强制退出", pid,
                          WATCH_TIMING.grace);
                      platform::end_process_now(CAMERA_FAILED);
                  },
                  WATCH_TIMING);
}

// Whether the supervisor has been seen gone.
struct Supervised {
    int pid = 0;
    const std::optional<SupervisorWatch>& watch;

    bool gone() const { return watch && watch->stream_must_end(); }
};

// The frame loop: returns the result code; the camera is closed on every path.
int push_frames(Playback& playback, platform::CameraPtr camera, const platform::CameraMode& out,
                const Supervised& supervision, std::unique_ptr<SoundPlayer> sound) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_stop_check;
    std::int64_t sent = 0;
    try {
        FrameSchedule schedule(out.fps);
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
                if (supervision.gone()) {
                    spdlog::warn("启动推流器的进程 {} 已退出，停止推流", supervision.pid);
                    break;
                }
                last_stop_check = now;
                utils::touch_heartbeat();
            }
            const std::optional<platform::FrameView> frame = frames.next();
            if (!frame) {
                if (!playback.ending.error.empty()) {
                    spdlog::error("{}", playback.ending.error);
                    return playback.ending.code;
                }
                spdlog::info("视频播放完毕且未开启循环，退出");
                break;
            }
            wait_for_frame(schedule);
            const Clock::time_point due = Clock::now();
            platform::send_frame(*camera, *frame);
            if (sound) sound->frame_sent(sent, due);
            ++sent;
        }
        // The sound ends with the picture.
        sound.reset();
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

int stream(const Settings& settings, const Supervised& supervision) {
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
    const std::optional<std::string> backend = driver_name(settings.driver);
    const std::optional<std::string>& device = settings.device;
    spdlog::info("视频 {} ({}x{} @{:.2f}fps) -> 虚拟摄像头 ({}x{} @{:.1f}fps)", path, source_width,
                 source_height, source_fps, out.width, out.height, out.fps);

    if (!platform::camera_installed(backend, device)) {
        spdlog::error("{}", camera_not_installed_error());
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
        spdlog::error("{}{}", camera_open_failed_error(), e.what());
        return CAMERA_FORMAT_HELD;
    } catch (const std::exception& e) {
        if (platform::interrupted()) {  // Ctrl+C while waiting for a FIFO's reader
            spdlog::info("被手动中断");
            return OK;
        }
        spdlog::error("{}{}", camera_open_failed_error(), e.what());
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
    return push_frames(playback, std::move(camera), out, supervision,
                       start_sound(settings, out.fps));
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
    const Supervision supervision = watch_supervisor();
    std::optional<SupervisorWatch> watch;  // stopped before `supervision` goes
    start_watch(watch, supervision);
    return stream(settings, {supervision.pid, watch});
}

std::optional<platform::CameraMode> camera_format(const Settings& settings) {
    if (!takes_video_format(settings)) return output_format(settings, {}, 0);
    const std::optional<VideoDecoder> video = VideoDecoder::open(settings.video_path);
    if (!video) return std::nullopt;
    return output_format(settings, shown_size(video->picture()), video->fps());
}

void probe_video_input() {
    // The containers of the usual video files (mp4/mov/3gp, mkv/webm, avi, flv, ts, wmv/asf),
    // and still images.
    for (const char* demuxer : {"mov", "matroska", "avi", "flv", "mpegts", "asf", "image2"})
        if (!av_find_input_format(demuxer))
            throw std::runtime_error(std::string("FFmpeg has no demuxer ") + demuxer);
    std::vector<AVCodecID> codecs{AV_CODEC_ID_MPEG4, AV_CODEC_ID_MJPEG, AV_CODEC_ID_PNG,
                                  AV_CODEC_ID_WMV3, AV_CODEC_ID_VC1};
    std::istringstream common(COMMON_CODECS);
    for (std::string name; common >> name;) {
        const AVCodecDescriptor* codec = avcodec_descriptor_get_by_name(name.c_str());
        if (!codec) throw std::runtime_error("FFmpeg knows no codec " + name);
        codecs.push_back(codec->id);
    }
    for (const AVCodecID codec : codecs)
        if (!avcodec_find_decoder(codec))
            throw std::runtime_error(std::string("FFmpeg has no decoder ") +
                                     avcodec_get_name(codec));
}

void probe_frames() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 1280;
    frame->height = 720;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        throw std::runtime_error("FFmpeg cannot allocate a 1280x720 frame");
    frame->data[2][frame->linesize[2] * 359 + 639] = 7;
    FramePtr copy(av_frame_clone(frame.get()));
    if (!copy || copy->data[2][copy->linesize[2] * 359 + 639] != 7)
        throw std::runtime_error("an AVFrame does not hold what was written");
}

}  // namespace streamer

extern "C" const stream_contract::Unit framewarden_streamer_unit{
    streamer::main, streamer::probe_video_input, streamer::probe_frames, platform::camera_installed,
    streamer::camera_format};
