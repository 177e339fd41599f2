// The self-test's probes of what the streamer stands on (declared with the unit, streamer.h).
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavformat/avformat.h>
}

#include "streamer/streamer.h"
#include "streamer/video_decoder.h"

namespace streamer {

// Throws a runtime_error naming the first missing demuxer, unknown codec name or missing decoder,
// so one run reports one gap only.
void probe_video_input() {
    // The containers of the usual video files (mp4/mov/3gp, mkv/webm, avi, flv, ts, wmv/asf),
    // and still images.
    for (const char* demuxer : {"mov", "matroska", "avi", "flv", "mpegts", "asf", "image2"})
        if (!av_find_input_format(demuxer))
            throw std::runtime_error(std::string("FFmpeg has no demuxer ") + demuxer);
    std::vector<AVCodecID> codecs{AV_CODEC_ID_MPEG4, AV_CODEC_ID_MJPEG, AV_CODEC_ID_PNG,
                                  AV_CODEC_ID_WMV3, AV_CODEC_ID_VC1};
    // COMMON_CODECS is split on whitespace, and every name must be known to FFmpeg's descriptors
    // before any decoder is looked up.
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
    // In 4:2:0 the chroma planes are 640x360, so this is the last sample of plane 2; rows are
    // stepped by linesize, which may be wider than 640.
    frame->data[2][frame->linesize[2] * 359 + 639] = 7;
    // Reading the byte back through the clone checks that the clone sees what was written into the
    // frame.
    FramePtr copy(av_frame_clone(frame.get()));
    if (!copy || copy->data[2][copy->linesize[2] * 359 + 639] != 7)
        throw std::runtime_error("an AVFrame does not hold what was written");
}

}  // namespace streamer
