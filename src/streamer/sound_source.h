// The video's sound, decoded and resampled to a device's format, laid on the video's clock: each
// pass of the video is one pass of its sound, cut or padded with silence to the pass's length
// (that of its pictures), so that both begin the next pass together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "streamer/video_decoder.h"

struct SwrContext;

namespace streamer {

// The video has sound, but it cannot be decoded.
struct UndecodableSound : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SoundSource {
  public:
    // The first sound stream of the file at `path`; nothing when it has none. Throws
    // UndecodableSound when it has one this build cannot decode.
    static std::unique_ptr<SoundSource> open(const std::string& path, bool loop);
    ~SoundSource();
    SoundSource(const SoundSource&) = delete;
    SoundSource& operator=(const SoundSource&) = delete;

    // The sound stream's own rate and channel count.
    int rate() const;
    int channels() const;

    // The format the samples are made in from here on: 32-bit float, interleaved, `channels`
    // channels in FFmpeg's native order, `rate` frames per second. Keeps the moment reached.
    void set_output(int rate, int channels);

    // Fills `out` with the next `frames` frames; fewer (the rest silence) once a video that does
    // not loop has ended. Returns how many were sound.
    std::size_t read(float* out, std::size_t frames);
    // Passes over `seconds` of the sound.
    void skip(double seconds);
    // The sound is played longer than its own by `ppm` parts per million from now on (negative:
    // shorter), so that it follows a device's clock.
    void stretch(double ppm);

    // The moment on the video's clock of the next frame read() gives: 0 at the start of the first
    // pass, running on across the passes.
    double moment() const;

  private:
    SoundSource() = default;
    bool _feed();  // decodes and resamples some more; false once nothing is left
    void _convert(const std::uint8_t** data, int count);
    void _feed_silence(std::int64_t count);
    bool _next_pass();

    std::string _path;
    bool _loop = false;
    std::unique_ptr<AVFormatContext, FormatCloser> _format;
    std::unique_ptr<AVCodecContext, CodecFreer> _codec;
    std::unique_ptr<AVPacket, PacketFreer> _packet;
    FramePtr _frame;
    AVStream* _stream = nullptr;
    AVStream* _video = nullptr;
    SwrContext* _swr = nullptr;
    int _out_rate = 0, _out_channels = 0;
    double _stretch_ppm = 0;

    // The pass under way: where it began on the video's clock, the video's first timestamp in
    // it, how far its pictures reach so far (seconds from that timestamp), and whether its end is
    // known.
    double _pass_start = 0;
    std::optional<double> _origin;
    double _pictures_until = 0;
    std::int64_t _pictures = 0;
    bool _pass_ended = false, _finished = false;
    // Decoded sound not yet fed because the pictures have not yet shown it is inside the pass.
    std::deque<FramePtr> _waiting;
    std::int64_t _fed = 0;     // source frames fed to the resampler since the start (video clock)
    double _sound_until = 0;   // how far the pass's own sound reaches, from the origin
    std::vector<float> _made;  // resampled, not yet read
    std::size_t _made_first = 0;
};

}  // namespace streamer
