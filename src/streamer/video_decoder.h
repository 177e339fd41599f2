// A video file decoded with FFmpeg's libraries, frame by frame, in the decoder's own pixel format.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/files.h"
#include "streamer/picture_fit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace streamer {

struct FormatCloser {
    void operator()(AVFormatContext* format) const noexcept { avformat_close_input(&format); }
};
struct CodecFreer {
    void operator()(AVCodecContext* codec) const noexcept { avcodec_free_context(&codec); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// The file's first stream of `type`, cover pictures aside; null when it has none.
AVStream* first_stream(AVFormatContext& format, AVMediaType type);

// The first video stream of a file (cover pictures aside), opened for decoding with FFmpeg's
// threads. One thread at a time.
class VideoDecoder {
  public:
    // Nothing when the file has no video stream this build can decode.
    static std::optional<VideoDecoder> open(const std::string& path);

    // The picture's size as players show it: turned by the stream's rotation. 0 when the stream
    // does not tell its size.
    int width() const;
    int height() const;
    // Clockwise quarter turns that show the decoded picture upright: 0, 90, 180 or 270.
    int rotation() const { return _rotation; }
    // The stored frames as a player shows them: their size, the shape of their pixels (the
    // stream's own, else the container's, else square) and the turn.
    Picture picture() const;
    // The stream's average frame rate; its base rate, as FFmpeg guesses it, when it tells no
    // average; 0 when neither is known.
    double fps() const;
    // The resolution of the stream's timestamps, in seconds.
    double tick() const;

    // The next frame, or null at the end of the stream. It stays valid until the next call; the
    // caller may take its buffers (av_frame_move_ref). A stream that breaks off ends with the
    // frames still in the decoder. Damaged packets are passed over.
    AVFrame* read();

    // A decoded frame's timestamp (FFmpeg's best effort) and duration, in seconds; nothing where
    // the stream does not tell them.
    struct Times {
        std::optional<double> timestamp, duration;
    };
    Times times(const AVFrame& frame) const;

    // Back to the first frame; false when the stream cannot seek.
    bool rewind();

  private:
    VideoDecoder() = default;

    std::unique_ptr<AVFormatContext, FormatCloser> _format;
    std::unique_ptr<AVCodecContext, CodecFreer> _codec;
    std::unique_ptr<AVPacket, PacketFreer> _packet;
    FramePtr _frame;
    AVStream* _stream = nullptr;
    int _rotation = 0;
    platform::WriteGuardPtr _guard;  // the file as it was opened, while it is read
    bool _draining = false;          // the end was reached: only what the decoder holds is left
};

}  // namespace streamer
