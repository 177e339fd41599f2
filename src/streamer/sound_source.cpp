/*
 * Decodes a file's first sound stream with FFmpeg into interleaved float samples at a chosen rate
 * and channel count, placed on the video's clock. read() takes from _made, which _feed() fills one
 * step at a time. Each step reads a packet, notes how far the video packets reach, queues decoded
 * sound in _waiting, and passes queued sound to the resampler only once the pictures show it lies
 * inside the pass. Gaps become silence and overlaps are cut; at a pass's end the sound is padded
 * or trimmed to the pass length before _next_pass() seeks back for the loop. _fed counts the
 * source samples given to the resampler on one running clock, which moment() turns back into
 * seconds.
 */
#include "streamer/sound_source.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace streamer {

namespace {

// Timestamps a little apart from where the sound before ends are the same place: rounding, not
// a gap to fill or an overlap to cut.
constexpr double CONTIGUOUS_SECONDS = 0.002;
// How long the resampler takes to mend a stretch: the ratio is set anew before this runs out.
constexpr double STRETCH_SPAN_SECONDS = 10;

// A timestamp in units of `base` as seconds: with a base of 1/1000, a value of 2500 gives 2.5.
double seconds(std::int64_t value, AVRational base) {
    return static_cast<double>(value) * av_q2d(base);
}

}  // namespace

std::unique_ptr<SoundSource> SoundSource::open(const std::string& path, bool loop) {
    std::unique_ptr<SoundSource> source(new SoundSource);
    source->_path = path;
    source->_loop = loop;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        throw UndecodableSound("cannot open the file");
    source->_format.reset(format);
    if (avformat_find_stream_info(format, nullptr) < 0)
        throw UndecodableSound("cannot read the file's streams");
    source->_stream = first_stream(*format, AVMEDIA_TYPE_AUDIO);
    if (!source->_stream) return nullptr;
    source->_video = first_stream(*format, AVMEDIA_TYPE_VIDEO);
    // Only the sound and the first video stream are read. The video packets are kept because their
    // timestamps mark how long each pass is; every other stream is dropped by the demuxer.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i] != source->_stream && format->streams[i] != source->_video)
            format->streams[i]->discard = AVDISCARD_ALL;

    const AVCodecParameters& parameters = *source->_stream->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (!codec)
        throw UndecodableSound(std::string("no decoder for ") +
                               avcodec_get_name(parameters.codec_id));
    source->_codec.reset(avcodec_alloc_context3(codec));
    if (!source->_codec) throw std::bad_alloc();
    if (avcodec_parameters_to_context(source->_codec.get(), &parameters) < 0 ||
        avcodec_open2(source->_codec.get(), codec, nullptr) < 0 ||
        source->_codec->sample_rate <= 0 || source->_codec->ch_layout.nb_channels <= 0)
        throw UndecodableSound(std::string("cannot decode ") + codec->name);
    // Decoded frames' timestamps are then in the stream's time base, which seconds() converts with
    // _stream->time_base.
    source->_codec->pkt_timebase = source->_stream->time_base;
    source->_packet.reset(av_packet_alloc());
    source->_frame.reset(av_frame_alloc());
    if (!source->_packet || !source->_frame) throw std::bad_alloc();
    // The pass's times count from the pictures' first timestamp, as the pictures' own do.
    const AVStream* reference = source->_video ? source->_video : source->_stream;
    if (reference->start_time != AV_NOPTS_VALUE)
        source->_origin = seconds(reference->start_time, reference->time_base);
    // The output starts in the stream's own format, so _swr exists before the first read();
    // set_output can replace it.
    source->set_output(source->rate(), source->channels());
    return source;
}

SoundSource::~SoundSource() {
    swr_free(&_swr);
}

int SoundSource::rate() const {
    return _codec->sample_rate;
}

int SoundSource::channels() const {
    return _codec->ch_layout.nb_channels;
}

void SoundSource::set_output(int rate, int channels) {
    if (rate <= 0 || channels <= 0) throw std::invalid_argument("no sound format");
    // Any earlier resampler goes with what it held, and frames already made in the old format are
    // dropped below. _fed is kept, so moment() goes on from where the source got to.
    swr_free(&_swr);
    AVChannelLayout in_layout{}, out_layout{};
    if (_codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in_layout, _codec->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&in_layout, &_codec->ch_layout);
    av_channel_layout_default(&out_layout, channels);
    const int made = swr_alloc_set_opts2(&_swr, &out_layout, AV_SAMPLE_FMT_FLT, rate, &in_layout,
                                         _codec->sample_fmt, _codec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (made < 0 || !_swr) throw UndecodableSound("cannot set up the resampler");
    // Resampling always, even at the same rate, so that the ratio can follow a device's clock.
    av_opt_set_int(_swr, "flags", SWR_FLAG_RESAMPLE, 0);
    if (swr_init(_swr) < 0) throw UndecodableSound("cannot set up the resampler");
    _out_rate = rate;
    _out_channels = channels;
    _made.clear();
    _made_first = 0;
    // A new resampler starts without compensation, so the last stretch is applied again.
    if (_stretch_ppm != 0) stretch(_stretch_ppm);
}

void SoundSource::stretch(double ppm) {
    _stretch_ppm = ppm;
    // Compensation is spread over ten seconds of output. At 48000 Hz the span is 480000 samples,
    // and 50 ppm gives 24 samples added across it; a negative ppm removes samples.
    const int span = static_cast<int>(STRETCH_SPAN_SECONDS * _out_rate);
    const int delta = static_cast<int>(std::lround(ppm * 1e-6 * span));
    if (swr_set_compensation(_swr, delta, span) < 0)
        throw UndecodableSound("the resampler cannot follow the device's clock");
}

double SoundSource::moment() const {
    const double fed = static_cast<double>(_fed) / rate();
    // The sound fed, less what the resampler still holds and what is made but unread, is the next
    // read's moment. At 48000 Hz, _fed 96000 is 2.0 s; a 1 ms delay and 480 pending frames (10 ms)
    // give 1.989 s.
    const double delayed = static_cast<double>(swr_get_delay(_swr, 1'000'000)) / 1e6;
    const double pending =
        static_cast<double>(_made.size() / _out_channels - _made_first) / _out_rate;
    return fed - delayed - pending;
}

void SoundSource::_convert(const std::uint8_t** data, int count) {
    // The buffer grows by the most the resampler may put out for `count` inputs, then shrinks to
    // what it gave; a failed convert adds nothing.
    const int room = swr_get_out_samples(_swr, count);
    if (room <= 0) return;
    const std::size_t old = _made.size();
    _made.resize(old + static_cast<std::size_t>(room) * _out_channels);
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(_made.data() + old);
    const int got = swr_convert(_swr, &out, room, data, count);
    _made.resize(old + static_cast<std::size_t>(std::max(got, 0)) * _out_channels);
}

void SoundSource::_feed_silence(std::int64_t count) {
    if (count <= 0) return;
    // Silence goes in as resampler input, so it passes through the same stretch as the sound. A
    // zero-sample convert then draws out what the resampler makes of it.
    swr_inject_silence(_swr, static_cast<int>(std::min<std::int64_t>(count, INT32_MAX)));
    _fed += count;
    const std::uint8_t* none[AV_NUM_DATA_POINTERS] = {};
    _convert(none, 0);
}

bool SoundSource::_next_pass() {
    // A pass lasts as far as its pictures reach when there are more than one. A still picture, or
    // no video, leaves the sound's own length. Zero length ends the sound.
    const double length = _video && _pictures > 1 ? _pictures_until : _sound_until;
    if (!_loop || length <= 0) return false;
    _pass_start += length;
    const std::int64_t start = _format->start_time != AV_NOPTS_VALUE ? _format->start_time : 0;
    if (av_seek_frame(_format.get(), -1, start, AVSEEK_FLAG_BACKWARD) < 0) {
        // A stream that cannot seek is opened anew, its resampler kept.
        std::unique_ptr<SoundSource> again = open(_path, _loop);
        if (!again) return false;
        // Only the demuxer and decoder are taken from the fresh source. The old ones, and the
        // fresh source's own resampler, are freed when `again` goes.
        std::swap(_format, again->_format);
        std::swap(_codec, again->_codec);
        _stream = again->_stream;
        _video = again->_video;
    } else {
        avcodec_flush_buffers(_codec.get());
    }
    // _origin and _pass_start stay, so the next pass's timestamps, measured from the same first
    // timestamp, land after this pass's end.
    _pictures_until = 0;
    _pictures = 0;
    _sound_until = 0;
    _pass_ended = false;
    _waiting.clear();
    return true;
}

bool SoundSource::_feed() {
    if (_finished) return false;
    const double rate = this->rate();
    const double pass_length = _video && _pictures > 1 ? _pictures_until : _sound_until;
    // Decoded sound inside the pass, as far as the pictures show, goes to the resampler.
    while (!_waiting.empty()) {
        AVFrame& frame = *_waiting.front();
        const std::int64_t timestamp = frame.best_effort_timestamp;
        const std::int64_t fed_before = _fed;
        // Without a timestamp or an origin, the frame goes right where the fed sound ends.
        double at = timestamp != AV_NOPTS_VALUE && _origin
                        ? seconds(timestamp, _stream->time_base) - *_origin
                        : static_cast<double>(_fed) / rate - _pass_start;
        const double end = at + frame.nb_samples / rate;
        // With video, a frame waits until the pictures reach past its end or the pass is over.
        // Only then is it known whether the pass cuts it.
        const bool pictures_known = !_video || _pass_ended || end <= _pictures_until;
        if (!pictures_known) break;
        _sound_until = std::max(_sound_until, end);
        // At 48000 Hz, a pass starting at 10 s and a frame at 0.5 s give first 504000. If _fed is
        // 503950, the 50-sample gap is under the 96 samples of CONTIGUOUS_SECONDS, so first
        // becomes _fed.
        std::int64_t first = std::llround((_pass_start + at) * rate);
        if (std::abs(first - _fed) < CONTIGUOUS_SECONDS * rate) first = _fed;
        std::int64_t last = first + frame.nb_samples;
        // Once the pass's end is known, sound past the pictures' end is cut, so the next pass
        // starts with its pictures.
        if (_pass_ended && _video && _pictures > 1)
            last = std::min<std::int64_t>(last, std::llround((_pass_start + pass_length) * rate));
        if (first > _fed) _feed_silence(first - _fed);
        // After any silence, first is at most _fed. skip counts the frame's leading samples
        // already covered, which are left out.
        const std::int64_t skip = _fed - first;
        if (last > _fed) {
            const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame.format));
            const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format));
            const int channels = frame.ch_layout.nb_channels;
            const std::uint8_t* data[AV_NUM_DATA_POINTERS] = {};
            // Planar sound has one plane per channel, each moved by skip samples; interleaved
            // sound has one buffer moved by skip whole frames.
            const int planes = planar ? std::min(channels, AV_NUM_DATA_POINTERS) : 1;
            for (int p = 0; p < planes; ++p)
                data[p] = frame.extended_data[p] + skip * bytes * (planar ? 1 : channels);
            const auto count = static_cast<int>(last - _fed);
            _convert(data, count);
            _fed += count;
        }
        _waiting.pop_front();
        // A frame that gave samples ends this step. A frame wholly covered by sound already fed is
        // dropped and the next one tried.
        if (_fed > fed_before) return true;
    }
    if (_pass_ended) {
        // The pass's sound is all in: silence to the pass's end, then the next pass.
        _feed_silence(std::llround((_pass_start + pass_length) * rate) - _fed);
        if (!_next_pass()) {
            _finished = true;
            const std::size_t old = _made.size();
            // No pass follows: null input flushes the resampler's last samples, and the next call
            // returns false.
            const int room = swr_get_out_samples(_swr, 0);
            if (room > 0) {
                _made.resize(old + static_cast<std::size_t>(room) * _out_channels);
                std::uint8_t* out = reinterpret_cast<std::uint8_t*>(_made.data() + old);
                const int got = swr_convert(_swr, &out, room, nullptr, 0);
                _made.resize(old + static_cast<std::size_t>(std::max(got, 0)) * _out_channels);
            }
        }
        return true;
    }
    const int read = av_read_frame(_format.get(), _packet.get());
    if (read < 0) {
        // The end, or a stream that breaks off: what the decoder holds, then the pass ends.
        avcodec_send_packet(_codec.get(), nullptr);
    } else if (_packet->stream_index == (_video ? _video->index : -1)) {
        // Video packets are not decoded. Their timestamps only tell how far the pass's pictures
        // reach, from the same origin as the sound.
        if (_packet->pts != AV_NOPTS_VALUE) {
            const double at = seconds(_packet->pts, _video->time_base);
            if (!_origin) _origin = at;
            double duration = seconds(_packet->duration, _video->time_base);
            if (duration <= 0) {
                const AVRational fps = _video->avg_frame_rate;
                // Without a packet duration, the average rate stands in: at 25 fps a picture lasts
                // 0.04 s. With no rate, the picture adds nothing past its timestamp.
                duration = fps.num > 0 && fps.den > 0 ? 1 / av_q2d(fps) : 0;
            }
            _pictures_until = std::max(_pictures_until, at - *_origin + duration);
        }
        ++_pictures;
        av_packet_unref(_packet.get());
        return true;
    } else if (_packet->stream_index == _stream->index) {
        // A damaged packet is passed over.
        avcodec_send_packet(_codec.get(), _packet.get());
        av_packet_unref(_packet.get());
    } else {
        av_packet_unref(_packet.get());
        return true;
    }
    // Each frame is moved into its own AVFrame for the queue, leaving _frame free for the next
    // receive.
    while (avcodec_receive_frame(_codec.get(), _frame.get()) >= 0) {
        FramePtr frame(av_frame_alloc());
        if (!frame) throw std::bad_alloc();
        av_frame_move_ref(frame.get(), _frame.get());
        if (!_origin && frame->best_effort_timestamp != AV_NOPTS_VALUE)
            _origin = seconds(frame->best_effort_timestamp, _stream->time_base);
        _waiting.push_back(std::move(frame));
    }
    // The pass ends only after the decoder has given up all it held, so those last frames are
    // already in _waiting.
    if (read < 0) _pass_ended = true;
    return true;
}

std::size_t SoundSource::read(float* out, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(_out_channels);
    while ((_made.size() / channels - _made_first) < frames && _feed()) {
    }
    const std::size_t have = std::min(frames, _made.size() / channels - _made_first);
    std::memcpy(out, _made.data() + _made_first * channels, have * channels * sizeof(float));
    // Frames the sound cannot fill are zeros, so all of `out` is written.
    std::fill(out + have * channels, out + frames * channels, 0.0f);
    _made_first += have;
    // Read frames are erased only once they are over half of what is held, which limits copying.
    // With 1000 frames held, reading 600 erases them and resets _made_first.
    if (_made_first * 2 > _made.size() / channels) {
        _made.erase(_made.begin(),
                    _made.begin() + static_cast<std::ptrdiff_t>(_made_first * channels));
        _made_first = 0;
    }
    return have;
}

void SoundSource::skip(double seconds) {
    // Seconds become output frames, truncated: 0.5 s at 48000 Hz is 24000 frames, read in steps of
    // up to 4096.
    auto left = static_cast<std::size_t>(std::max(0.0, seconds) * _out_rate);
    std::vector<float> scratch(std::min<std::size_t>(left, 4096) * _out_channels);
    while (left > 0) {
        const std::size_t step = std::min<std::size_t>(left, 4096);
        if (read(scratch.data(), step) < step) return;
        left -= step;
    }
}

}  // namespace streamer
