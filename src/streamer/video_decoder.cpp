#include "streamer/video_decoder.h"

extern "C" {
#include <libavutil/display.h>
}

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace streamer {

namespace {

// The stream's display matrix as clockwise quarter turns, as players apply it.
int quarter_turns(const AVStream& stream) {
    const std::uint8_t* matrix =
        av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix) return 0;
    const double counter_clockwise =
        av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    if (std::isnan(counter_clockwise)) return 0;
    int degrees = static_cast<int>(std::lround(-counter_clockwise)) % 360;
    if (degrees < 0) degrees += 360;
    // Only quarter turns are turned; any other angle is shown as decoded.
    return degrees % 90 == 0 ? degrees : 0;
}

}  // namespace

AVStream* first_stream(AVFormatContext& format, AVMediaType type) {
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        AVStream* stream = format.streams[i];
        if (stream->codecpar->codec_type == type &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return stream;
    }
    return nullptr;
}

std::optional<VideoDecoder> VideoDecoder::open(const std::string& path) {
    VideoDecoder video;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    video._format.reset(format);
    // A file changed under the demuxer would be read by its old index: garbage on the camera.
    try {
        video._guard = platform::guard_against_writers(path);
    } catch (const std::exception& e) {
        spdlog::warn("视频文件正被其他程序写入，播放中可能被改动: {}", e.what());
    }
    if (avformat_find_stream_info(format, nullptr) < 0) return std::nullopt;
    video._stream = first_stream(*format, AVMEDIA_TYPE_VIDEO);
    if (!video._stream) return std::nullopt;
    // Packets of the other streams are never read into memory.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i] != video._stream) format->streams[i]->discard = AVDISCARD_ALL;

    const AVCodec* codec = avcodec_find_decoder(video._stream->codecpar->codec_id);
    if (!codec) return std::nullopt;
    video._codec.reset(avcodec_alloc_context3(codec));
    if (!video._codec) throw std::bad_alloc();
    if (avcodec_parameters_to_context(video._codec.get(), video._stream->codecpar) < 0)
        return std::nullopt;
    video._codec->pkt_timebase = video._stream->time_base;
    // Decoding on this thread costs the least CPU per frame; frame threads, one per core, are
    // for streams above 1080p60's pixel rate, which one core may not keep up with. (A rate the
    // stream does not tell may stand at 1000 fps or more: no stream is shown faster than 120.)
    const AVCodecParameters& p = *video._stream->codecpar;
    const double pixel_rate =
        static_cast<double>(p.width) * p.height * std::min(video.fps(), 120.0);
    video._codec->thread_count = pixel_rate > 1920.0 * 1080 * 60 ? 0 : 1;
    if (avcodec_open2(video._codec.get(), codec, nullptr) < 0) return std::nullopt;

    video._packet.reset(av_packet_alloc());
    video._frame.reset(av_frame_alloc());
    if (!video._packet || !video._frame) throw std::bad_alloc();
    video._rotation = quarter_turns(*video._stream);
    return video;
}

int VideoDecoder::width() const {
    const AVCodecParameters& p = *_stream->codecpar;
    return _rotation % 180 ? p.height : p.width;
}

int VideoDecoder::height() const {
    const AVCodecParameters& p = *_stream->codecpar;
    return _rotation % 180 ? p.width : p.height;
}

Picture VideoDecoder::picture() const {
    const AVCodecParameters& p = *_stream->codecpar;
    Picture picture{p.width, p.height, {}, _rotation};
    for (const AVRational sar : {p.sample_aspect_ratio, _stream->sample_aspect_ratio})
        if (sar.num > 0 && sar.den > 0) {
            picture.sample_aspect = {sar.num, sar.den};
            break;
        }
    return picture;
}

double VideoDecoder::fps() const {
    // One over the time base is no rate: Matroska's would be 1000 fps.
    for (const AVRational rate : {_stream->avg_frame_rate, _stream->r_frame_rate})
        if (rate.num > 0 && rate.den > 0) return av_q2d(rate);
    return 0;
}

double VideoDecoder::tick() const {
    return _stream->time_base.num > 0 && _stream->time_base.den > 0 ? av_q2d(_stream->time_base)
                                                                    : 0;
}

VideoDecoder::Times VideoDecoder::times(const AVFrame& frame) const {
    const double tick = this->tick();
    Times times;
    if (tick <= 0) return times;
    if (frame.best_effort_timestamp != AV_NOPTS_VALUE)
        times.timestamp = static_cast<double>(frame.best_effort_timestamp) * tick;
#if LIBAVUTIL_VERSION_MAJOR >= 58
    const std::int64_t duration = frame.duration;
#else
    const std::int64_t duration = frame.pkt_duration;
#endif
    if (duration > 0) times.duration = static_cast<double>(duration) * tick;
    return times;
}

AVFrame* VideoDecoder::read() {
    int failed_pictures = 0;
    for (;;) {
        const int received = avcodec_receive_frame(_codec.get(), _frame.get());
        if (received >= 0) return _frame.get();
        if (_draining) {
            // A picture that fails while the decoder empties itself: the ones after it may not.
            if (received == AVERROR_EOF || received == AVERROR(EAGAIN) || ++failed_pictures > 64)
                return nullptr;
            continue;
        }
        // Here the decoder wants packets, or a picture failed and later ones may decode.
        av_packet_unref(_packet.get());
        const int got = av_read_frame(_format.get(), _packet.get());
        if (got == AVERROR(EAGAIN)) continue;
        if (got < 0) {
            // The end, or a file cut short: what the decoder still holds comes out first.
            _draining = true;
            avcodec_send_packet(_codec.get(), nullptr);
            continue;
        }
        if (_packet->stream_index != _stream->index) continue;
        // A damaged packet is passed over; the decoder takes up again at the next one it can.
        avcodec_send_packet(_codec.get(), _packet.get());
    }
}

bool VideoDecoder::rewind() {
    const std::int64_t start = _stream->start_time != AV_NOPTS_VALUE ? _stream->start_time : 0;
    if (av_seek_frame(_format.get(), _stream->index, start, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(_codec.get());
    _draining = false;
    return true;
}

}  // namespace streamer
