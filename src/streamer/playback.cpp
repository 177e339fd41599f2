#include "streamer/playback.h"

#include <new>

namespace streamer {

Playback::Playback(VideoDecoder video, std::string path, const platform::CameraMode& out,
                   const Rect& box, Fit fit, bool loop)
    : _video(std::move(video)),
      _path(std::move(path)),
      _pipeline(box.width, box.height, _video->rotation(), fit, _video->picture().sample_aspect),
      _schedule(out.fps, _video->fps(), _video->tick()),
      _loop(loop),
      _held(av_frame_alloc()),
      _shown_frame(av_frame_alloc()) {
    if (!_held || !_shown_frame) throw std::bad_alloc();
}

std::optional<platform::FrameView> Playback::next() {
    while (_repeats == 0) {
        // A single picture, looping: made once and shown from then on.
        if (_still) return _shown;
        if (_done) return std::nullopt;
        _advance();
    }
    --_repeats;
    return _shown;
}

void Playback::_advance() {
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

void Playback::_show_held(std::int64_t camera_frames) {
    if (camera_frames == 0) return;
    // The camera's frame may be the decoded one's own planes: it keeps them until the next.
    av_frame_unref(_shown_frame.get());
    av_frame_move_ref(_shown_frame.get(), _held.get());
    _shown = _pipeline.make(*_shown_frame);
    _repeats = camera_frames;
}

void Playback::_rewind() {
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

}  // namespace streamer
