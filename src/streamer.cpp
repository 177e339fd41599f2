#include "streamer.h"

#include <spdlog/spdlog.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>
#include <numeric>

#include "camera_advice.h"
#include "platform/system.h"
#include "platform/vcam.h"

namespace streamer {

namespace {

// The vertical pass multiplies in 16-bit lanes, keeping the high half of a byte shifted up by
// 8 bits times a weight in 1/2^16: the row then carries 8 fraction bits. The horizontal weights
// are in 1/2^14, so that a sum of taps of such a row stays inside 32 bits.
constexpr int ROW_BITS = 16;
constexpr int COLUMN_BITS = 14;
constexpr int ROW_FRACTION_BITS = 8;
// Our value stays this close to the exact average, so it rounds at most one level from OpenCV's.
constexpr double ERROR_BUDGET = 0.45;

// OpenCV's area table for one side (computeResizeAreaTab): output i covers source
// [i * scale, (i + 1) * scale), each sample weighted by the part of it that is covered.
BgrAreaScaler::Axis area_axis(int source, int size, int bits) {
    const double scale = 1.0 / (static_cast<double>(size) / source);
    std::vector<std::vector<std::pair<int, double>>> cover(static_cast<size_t>(size));
    int taps = 1;
    for (int i = 0; i < size; ++i) {
        const double start = i * scale, end = start + scale;
        const double cell = std::min(scale, source - start);
        int first = static_cast<int>(std::ceil(start)), last = static_cast<int>(std::floor(end));
        last = std::min(last, source - 1);
        first = std::min(first, last);
        auto& taps_of_i = cover[static_cast<size_t>(i)];
        if (first - start > 1e-3) taps_of_i.emplace_back(first - 1, (first - start) / cell);
        for (int s = first; s < last; ++s) taps_of_i.emplace_back(s, 1.0 / cell);
        if (end - last > 1e-3)
            taps_of_i.emplace_back(last, std::min(std::min(end - last, 1.0), cell) / cell);
        taps = std::max(taps, static_cast<int>(taps_of_i.size()));
    }

    BgrAreaScaler::Axis axis;
    axis.taps = taps;
    axis.first.resize(static_cast<size_t>(size));
    axis.weights.assign(static_cast<size_t>(size) * taps, 0);
    const std::int32_t one = std::int32_t{1} << bits;
    for (int i = 0; i < size; ++i) {
        const auto& taps_of_i = cover[static_cast<size_t>(i)];
        // Every output reads `taps` samples: a short cover starts earlier, so as to stay inside
        // the source, with zero weights on the samples it does not cover.
        const int first = std::min(taps_of_i.front().first, source - taps);
        axis.first[static_cast<size_t>(i)] = first;
        std::int32_t* w = &axis.weights[static_cast<size_t>(i) * taps];
        std::int32_t total = 0;
        int largest = 0;
        for (const auto& [s, weight] : taps_of_i) {
            w[s - first] = static_cast<std::int32_t>(std::lround(weight * one));
            total += w[s - first];
            if (w[s - first] > w[largest]) largest = s - first;
        }
        // The sum stays exactly one, so a flat area stays flat.
        w[largest] += one - total;
        if (w[largest] < 0) {  // thousands of tiny taps: no fixed-point table fits them
            axis.worst_error = HUGE_VAL;
            continue;
        }
        // A whole weight does not fit the 16-bit lanes of the vertical pass: it loses 1/2^16.
        if (bits == ROW_BITS && taps > 1) w[largest] = std::min(w[largest], one - 1);
        double error = 0;
        for (const auto& [s, weight] : taps_of_i)
            error += std::abs(static_cast<double>(w[s - first]) / one - weight);
        // The rounding moves weight from some samples to others: at most half of it counts;
        // a pass that truncates its products drops up to one row unit per tap.
        const double dropped = taps / double(1 << ROW_FRACTION_BITS);
        axis.worst_error = std::max(axis.worst_error, 255 * error / 2 + dropped);
    }
    return axis;
}

// Adds one source row's part to a row of the vertical average (sets it for the first row): the
// high half of the byte shifted up by 8 bits times the weight in 1/2^16, as SSE2's pmulhuw gives.
// The parts add up to at most 255 << 8, so the sum never leaves 16 bits.
void add_row_part(const std::uint8_t* row, std::uint16_t weight, std::size_t count, bool first,
                  std::uint16_t* out) {
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i w = _mm_set1_epi16(static_cast<short>(weight));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i low = _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, v), w);
        __m128i high = _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, v), w);
        __m128i* to = reinterpret_cast<__m128i*>(out + i);
        if (!first) {
            low = _mm_add_epi16(low, _mm_loadu_si128(to));
            high = _mm_add_epi16(high, _mm_loadu_si128(to + 1));
        }
        _mm_storeu_si128(to, low);
        _mm_storeu_si128(to + 1, high);
    }
#endif
    for (; i < count; ++i) {
        const std::uint32_t shifted = static_cast<std::uint32_t>(row[i]) << ROW_FRACTION_BITS;
        const auto part = static_cast<std::uint16_t>((shifted * weight) >> 16);
        out[i] = static_cast<std::uint16_t>(first ? part : out[i] + part);
    }
}

// One output row from an averaged row: the horizontal average of `Taps` pixels per output.
template <int Taps>
void average_columns(const std::uint16_t* row, const BgrAreaScaler::Axis& columns, int from,
                     int width, std::uint8_t* out) {
    constexpr int SHIFT = COLUMN_BITS + ROW_FRACTION_BITS;
    constexpr std::int32_t HALF = 1 << (SHIFT - 1);
    const int taps = Taps ? Taps : columns.taps;
    const std::int32_t* w = columns.weights.data() + static_cast<std::size_t>(from) * taps;
    out += static_cast<std::size_t>(from) * 3;
    for (int x = from; x < width; ++x, w += taps) {
        const std::uint16_t* p = row + static_cast<std::size_t>(columns.first[x]) * 3;
        std::int32_t b = HALF, g = HALF, r = HALF;
        for (int t = 0; t < taps; ++t, p += 3) {
            b += w[t] * p[0];
            g += w[t] * p[1];
            r += w[t] * p[2];
        }
        out[0] = static_cast<std::uint8_t>(b >> SHIFT);
        out[1] = static_cast<std::uint8_t>(g >> SHIFT);
        out[2] = static_cast<std::uint8_t>(r >> SHIFT);
        out += 3;
    }
}

// The frame loop (step 13 and 14): returns the result code; the camera is closed on every path.
int push_frames(cv::VideoCapture& video, const std::string& path, platform::CameraPtr camera,
                const OutputFormat& out, bool loop) {
    double last_stop_check = 0;
    cv::Mat frame, scaled, i420;
    // Made for the first frame's size, and again if it changes.
    std::optional<BgrAreaScaler> scaler;
    int scaler_width = 0, scaler_height = 0;
    bool any_frame = false, just_rewound = false;
    try {
        for (;;) {
            if (platform::interrupted()) {
                spdlog::info("被手动中断");
                break;
            }
            const double now = utils::now();
            if (now - last_stop_check > 0.5) {
                if (utils::stop_requested()) {
                    spdlog::info("收到停止信号，正在退出");
                    break;
                }
                last_stop_check = now;
                utils::touch_heartbeat();
            }
            if (!video.read(frame) || frame.empty()) {
                if (loop) {
                    // Back at the start and still nothing: no picture of it decodes, and
                    // rewinding again would only spin.
                    if (just_rewound && !any_frame) {
                        spdlog::error("视频中没有可以解码的画面: {}", path);
                        return VIDEO_FAILED;
                    }
                    // A video of one frame (a still image) cannot seek back to it: opened anew.
                    if (just_rewound) {
                        video.open(path, cv::CAP_FFMPEG);
                        just_rewound = false;
                    } else {
                        video.set(cv::CAP_PROP_POS_FRAMES, 0);
                        just_rewound = true;
                    }
                    continue;
                }
                spdlog::info("视频播放完毕且未开启循环，退出");
                break;
            }
            any_frame = true;
            just_rewound = false;
            const cv::Mat* ready = &frame;
            if (frame.type() != CV_8UC3)
                throw std::runtime_error("decoder gave a frame that is not 8-bit BGR");
            if (frame.cols != out.width || frame.rows != out.height) {
                if (frame.cols != scaler_width || frame.rows != scaler_height) {
                    scaler_width = frame.cols, scaler_height = frame.rows;
                    scaler.reset();
                    if (BgrAreaScaler::covers(frame.cols, frame.rows, out.width, out.height))
                        scaler.emplace(frame.cols, frame.rows, out.width, out.height);
                }
                if (scaler) {
                    scaled.create(out.height, out.width, CV_8UC3);
                    scaler->scale(frame.data, frame.step[0], scaled.data, scaled.step[0]);
                } else {
                    cv::resize(frame, scaled, cv::Size(out.width, out.height), 0, 0,
                               cv::INTER_AREA);
                }
                ready = &scaled;
            }
            // Read and scaled before the wait, the frame goes out on its due time.
            // Until the decoder gives YUV planes itself: OpenCV's I420, even sizes only.
            cv::cvtColor(*ready, i420, cv::COLOR_BGR2YUV_I420);
            const std::size_t luma = static_cast<std::size_t>(ready->cols) * ready->rows;
            const std::size_t chroma_stride = static_cast<std::size_t>(ready->cols / 2);
            const platform::FrameView view{
                {i420.data, i420.data + luma, i420.data + luma + luma / 4},
                {static_cast<std::size_t>(ready->cols), chroma_stride, chroma_stride},
                ready->cols,
                ready->rows};
            platform::wait_next_frame(*camera);
            platform::send_frame(*camera, view);
        }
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

int stream(const utils::Config& cfg) {
    if (const std::optional<int> early = check_settings(cfg)) return *early;
    const std::string path = _video_path(cfg);
    // FFmpeg only: the other backends would take a file they cannot read for a camera's name and
    // go probing USB cameras for it.
    cv::VideoCapture video(path, cv::CAP_FFMPEG);
    if (!video.isOpened()) {
        spdlog::error("无法打开视频文件: {}", path);
        return VIDEO_FAILED;
    }
    const double source_fps = video.get(cv::CAP_PROP_FPS);
    const int source_width = static_cast<int>(video.get(cv::CAP_PROP_FRAME_WIDTH));
    const int source_height = static_cast<int>(video.get(cv::CAP_PROP_FRAME_HEIGHT));
    if (source_width <= 0 || source_height <= 0) {
        spdlog::error("无法读取视频尺寸: {}", path);
        return VIDEO_FAILED;
    }

    const OutputFormat out = _output_format(cfg, source_width, source_height, source_fps);
    const std::optional<std::string> backend = _pick_backend(cfg);
    const std::optional<std::string> device = _device(cfg);
    spdlog::info("视频 {} ({}x{} @{:.2f}fps) -> 虚拟摄像头 ({}x{} @{:.1f}fps)", path, source_width,
                 source_height, source_fps, out.width, out.height, out.fps);

    if (!platform::camera_installed(backend, device)) {
        spdlog::error("{}", camera_advice::not_installed());
        return NOT_INSTALLED;
    }
    // Frames dropped for a stalled reader, a side file not written: the stream goes on.
    platform::set_camera_notice_handler([](const std::string& message) {
        spdlog::warn("虚拟摄像头出现问题，推流继续: {}", message);
    });
    platform::CameraPtr camera;
    try {
        camera = platform::open_camera(out.width, out.height, out.fps, platform::PixelFormat::I420,
                                       backend, device);
    } catch (const std::exception& e) {
        if (platform::interrupted()) {  // Ctrl+C while waiting for a FIFO's reader
            spdlog::info("被手动中断");
            return OK;
        }
        spdlog::error("{}{}", camera_advice::open_failed(), e.what());
        return CAMERA_FAILED;
    }
    spdlog::info("虚拟摄像头已启动: {}", platform::camera_device(*camera));

    const int result =
        push_frames(video, path, std::move(camera), out, utils::flag_on(cfg, "loop"));
    video.release();
    return result;
}

}  // namespace

// Outputs whose taps repeat every `Period` outputs, `advance` source pixels further on (the
// common ratios: 3 to 2, 2 or 3 to 1): their weights stay in registers instead of being read
// per pixel. Does the first `count` outputs, `count` a multiple of Period.
template <int Period, int Taps>
void average_columns_periodic(const std::uint16_t* row, const BgrAreaScaler::Axis& columns,
                              int advance, int count, std::uint8_t* out) {
    constexpr int SHIFT = COLUMN_BITS + ROW_FRACTION_BITS;
    constexpr std::int32_t HALF = 1 << (SHIFT - 1);
    std::int32_t w[Period][Taps];
    std::size_t offset[Period];
    for (int k = 0; k < Period; ++k) {
        offset[k] = static_cast<std::size_t>(columns.first[k]) * 3;
        for (int t = 0; t < Taps; ++t) w[k][t] = columns.weights[k * Taps + t];
    }
    const std::size_t step = static_cast<std::size_t>(advance) * 3;
    for (int x = 0; x < count; x += Period, row += step) {
        for (int k = 0; k < Period; ++k) {
            const std::uint16_t* p = row + offset[k];
            std::int32_t b = HALF, g = HALF, r = HALF;
            for (int t = 0; t < Taps; ++t) {
                b += w[k][t] * p[3 * t];
                g += w[k][t] * p[3 * t + 1];
                r += w[k][t] * p[3 * t + 2];
            }
            out[0] = static_cast<std::uint8_t>(b >> SHIFT);
            out[1] = static_cast<std::uint8_t>(g >> SHIFT);
            out[2] = static_cast<std::uint8_t>(r >> SHIFT);
            out += 3;
        }
    }
}

#if defined(__SSE2__) || defined(_M_X64)
// The 3-to-2 kind of ratio (two outputs of two taps each, the second starting one pixel after the
// first) in SSE2: eight lanes loaded at the first output's first pixel hold, in lanes 0-5, the
// first taps of both outputs, eight loaded one pixel on their second taps. Weights in 1/2^16 and
// pmulhuw, as in the vertical pass. False when the taps are not of that kind.
bool average_column_pairs(const std::uint16_t* row, const BgrAreaScaler::Axis& columns, int advance,
                          int count, std::uint8_t* out) {
    if (columns.taps != 2 || columns.first.size() < 2 || columns.first[1] != columns.first[0] + 1)
        return false;
    std::uint16_t w[4];
    for (int i = 0; i < 4; ++i) {
        // A whole weight would not fit a lane.
        if (columns.weights[i] >= (1 << COLUMN_BITS)) return false;
        w[i] = static_cast<std::uint16_t>(columns.weights[i] << (16 - COLUMN_BITS));
    }
    const __m128i first_taps = _mm_setr_epi16(
        static_cast<short>(w[0]), static_cast<short>(w[0]), static_cast<short>(w[0]),
        static_cast<short>(w[2]), static_cast<short>(w[2]), static_cast<short>(w[2]), 0, 0);
    const __m128i second_taps = _mm_setr_epi16(
        static_cast<short>(w[1]), static_cast<short>(w[1]), static_cast<short>(w[1]),
        static_cast<short>(w[3]), static_cast<short>(w[3]), static_cast<short>(w[3]), 0, 0);
    const __m128i half = _mm_set1_epi16(1 << (ROW_FRACTION_BITS - 1));
    const std::uint16_t* p = row + static_cast<std::size_t>(columns.first[0]) * 3;
    const std::size_t step = static_cast<std::size_t>(advance) * 3;
    // Each store writes 8 bytes for 6: the last pair goes by the scalar path instead.
    for (int x = 0; x + 2 < count; x += 2, p += step, out += 6) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3));
        __m128i sum =
            _mm_add_epi16(_mm_mulhi_epu16(a, first_taps), _mm_mulhi_epu16(b, second_taps));
        sum = _mm_srli_epi16(_mm_add_epi16(sum, half), ROW_FRACTION_BITS);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(sum, sum));
    }
    return true;
}
#endif

// How many outputs from the start repeat the taps of the first `period` ones, `advance` source
// pixels apart; a multiple of the period.
int periodic_outputs(const BgrAreaScaler::Axis& axis, int period, int advance) {
    const int size = static_cast<int>(axis.first.size());
    const std::size_t taps = static_cast<std::size_t>(axis.taps);
    int x = period;
    for (; x < size; ++x) {
        const int k = x % period;
        if (axis.first[x] != axis.first[k] + (x / period) * advance ||
            !std::equal(&axis.weights[x * taps], &axis.weights[x * taps] + taps,
                        &axis.weights[k * taps]))
            break;
    }
    return std::min(x, size) / period * period;
}

bool BgrAreaScaler::covers(int source_width, int source_height, int width, int height) {
    if (width <= 0 || height <= 0 || width > source_width || height > source_height) return false;
    const double error = area_axis(source_height, height, ROW_BITS).worst_error +
                         area_axis(source_width, width, COLUMN_BITS).worst_error;
    return error + 2.0 / (1 << ROW_FRACTION_BITS) < ERROR_BUDGET;
}

BgrAreaScaler::BgrAreaScaler(int source_width, int source_height, int width, int height)
    : _source_width(source_width), _width(width), _height(height) {
    if (!covers(source_width, source_height, width, height))
        throw std::invalid_argument("area scaler cannot take " + std::to_string(source_width) +
                                    "x" + std::to_string(source_height) + " to " +
                                    std::to_string(width) + "x" + std::to_string(height));
    _rows = area_axis(source_height, height, ROW_BITS);
    _columns = area_axis(source_width, width, COLUMN_BITS);
    const int common = std::gcd(source_width, width);
    _period = width / common;
    _advance = source_width / common;
    _periodic = periodic_outputs(_columns, _period, _advance);
    const std::size_t samples = static_cast<std::size_t>(source_width) * 3;
    // The paired loads of the horizontal pass read up to 8 lanes past the last pixel they use.
    _row.resize(samples + 16);
    _source_rows.resize(static_cast<std::size_t>(_rows.taps));
}

int BgrAreaScaler::columns_by_period(const std::uint16_t* row, std::uint8_t* line) const {
    const auto run = [&](auto function) {
        function(row, _columns, _advance, _periodic, line);
        return _periodic;
    };
    const int taps = _columns.taps;
#if defined(__SSE2__) || defined(_M_X64)
    // All pairs but the last; the scalar loop does that one.
    if (_period == 2 && _periodic >= 2 &&
        average_column_pairs(row, _columns, _advance, _periodic, line))
        return _periodic - 2;
#endif
    if (_period == 1 && taps == 1) return run(average_columns_periodic<1, 1>);
    if (_period == 1 && taps == 2) return run(average_columns_periodic<1, 2>);
    if (_period == 1 && taps == 3) return run(average_columns_periodic<1, 3>);
    if (_period == 1 && taps == 4) return run(average_columns_periodic<1, 4>);
    if (_period == 2 && taps == 2) return run(average_columns_periodic<2, 2>);
    if (_period == 2 && taps == 3) return run(average_columns_periodic<2, 3>);
    return 0;
}

void BgrAreaScaler::scale(const std::uint8_t* source, std::size_t source_stride, std::uint8_t* out,
                          std::size_t stride) {
    const std::size_t samples = static_cast<std::size_t>(_source_width) * 3;
    std::vector<const std::uint8_t*>& rows = _source_rows;
    for (int y = 0; y < _height; ++y) {
        for (int t = 0; t < _rows.taps; ++t)
            rows[static_cast<std::size_t>(t)] =
                source + static_cast<std::size_t>(_rows.first[y] + t) * source_stride;
        const std::int32_t* weights = &_rows.weights[static_cast<std::size_t>(y) * _rows.taps];
        if (_rows.taps == 1) {
            for (std::size_t i = 0; i < samples; ++i)
                _row[i] = static_cast<std::uint16_t>(rows[0][i] << ROW_FRACTION_BITS);
        } else {
            bool first = true;
            for (int t = 0; t < _rows.taps; ++t) {
                if (weights[t] == 0) continue;
                add_row_part(rows[static_cast<std::size_t>(t)],
                             static_cast<std::uint16_t>(weights[t]), samples, first, _row.data());
                first = false;
            }
        }
        std::uint8_t* line = out + static_cast<std::size_t>(y) * stride;
        const int done = columns_by_period(_row.data(), line);
        switch (_columns.taps) {
            case 1:
                average_columns<1>(_row.data(), _columns, done, _width, line);
                break;
            case 2:
                average_columns<2>(_row.data(), _columns, done, _width, line);
                break;
            case 3:
                average_columns<3>(_row.data(), _columns, done, _width, line);
                break;
            case 4:
                average_columns<4>(_row.data(), _columns, done, _width, line);
                break;
            default:
                average_columns<0>(_row.data(), _columns, done, _width, line);
        }
    }
}

int main(const utils::Config& cfg) {
    platform::catch_interrupt();
    // The per-frame conversions are far too small to pay for OpenCV's thread pool, whose workers
    // spin between frames; decoding has FFmpeg's own threads.
    cv::setNumThreads(0);
    utils::setup_logging("INFO");
    // A flag left by an earlier run must not end this one. Under the watcher every flag is a
    // stop asked of this run, perhaps before it got here: the watcher cleared any leftover.
    if (!utils::started_by_watcher()) utils::clear_stop_flag();
    try {
        return stream(cfg);
    } catch (const InvalidSetting& e) {
        spdlog::error("配置项 {} 的值无效: {}", e.key, utils::to_json_line(e.value));
        return CAMERA_FAILED;
    }
}

void probe_video_input() {
    // The streamer decodes through FFmpeg; without it no video opens.
    if (!cv::videoio_registry::hasBackend(cv::CAP_FFMPEG))
        throw std::runtime_error("OpenCV has no FFmpeg video backend");
    cv::VideoCapture capture;
    if (capture.isOpened()) throw std::runtime_error("a new VideoCapture is already open");
}

void probe_frames() {
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3));
    if (frame.at<cv::Vec3b>(719, 1279) != cv::Vec3b(1, 2, 3))
        throw std::runtime_error("cv::Mat does not hold what was written");
}

}  // namespace streamer

extern "C" const streamer::Unit framewarden_streamer_unit{
    streamer::main, streamer::probe_video_input, streamer::probe_frames,
    platform::camera_installed};
