// libFuzzer target of what the decoder's frames meet: a run of frames of any size, row stride
// (bottom-up too), pixel format and range through one FramePipeline of any size, turn, fit and
// pixel shape (a "cover" cuts every frame). Each
// frame must come out at the camera's size, the same as from a pipeline made for it alone (what
// one frame leaves set up never shows in the next); a frame the area filter takes stays within
// one level of the exact area average of its planes; a flat picture stays flat whatever path it
// takes. A plane ends with its last byte for our own code, so that a read past it is caught;
// swscale reads whole vectors past it, as FFmpeg's frames allow, into padding like theirs.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "streamer/area_scaler.h"
#include "streamer/frame_pipeline.h"

namespace {

constexpr int MAX_SIDE = 48;
// What FFmpeg's frames have past their last row, and swscale may read.
constexpr std::size_t TAIL = 64;
constexpr AVPixelFormat FORMATS[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                                     AV_PIX_FMT_YUV444P, AV_PIX_FMT_NV12,     AV_PIX_FMT_RGB24,
                                     AV_PIX_FMT_GRAY8};
constexpr AVColorRange RANGES[] = {AVCOL_RANGE_UNSPECIFIED, AVCOL_RANGE_MPEG, AVCOL_RANGE_JPEG};

void check(bool ok) {
    if (!ok) std::abort();
}

// One plane of a test frame: rows `stride` bytes apart (negative: bottom-up), in a buffer whose
// last TAIL bytes follow the last sample.
struct Plane {
    int width = 0, height = 0, stride = 0;
    std::vector<std::uint8_t> bytes;
    bool poisoned = false;

    Plane() = default;
    Plane(const Plane&) = delete;
    ~Plane() { poison_tail(false); }

    // The tail made unreadable (or readable again): a read of it is reported.
    void poison_tail(bool on) {
        if (on == poisoned) return;
        if (on)
            ASAN_POISON_MEMORY_REGION(bytes.data() + bytes.size() - TAIL, TAIL);
        else
            ASAN_UNPOISON_MEMORY_REGION(bytes.data() + bytes.size() - TAIL, TAIL);
        poisoned = on;
    }

    std::uint8_t* first_row() {
        return stride > 0 ? bytes.data() : bytes.data() + std::size_t(-stride) * (height - 1);
    }
    std::uint8_t at(int x, int y) const {
        const std::size_t row =
            stride > 0 ? std::size_t(y) * stride : std::size_t(-stride) * (height - 1 - y);
        return bytes[row + x];
    }
};

// A frame owning its planes, described by an AVFrame for the pipeline.
struct TestFrame {
    AVFrame frame{};
    Plane planes[3];
    int plane_count = 0;
};

enum class Pattern { noise, edges, flat };

void make_frame(FuzzedDataProvider& in, TestFrame& out) {
    const AVPixelFormat format = in.PickValueInArray(FORMATS);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int width = in.ConsumeIntegralInRange(1, MAX_SIDE);
    const int height = in.ConsumeIntegralInRange(1, MAX_SIDE);
    const int padding = in.ConsumeIntegralInRange(0, 40);
    const bool bottom_up = in.ConsumeBool();
    const Pattern pattern = static_cast<Pattern>(in.ConsumeIntegralInRange(0, 2));
    std::uint32_t seed = in.ConsumeIntegral<std::uint32_t>();
    const std::uint8_t level = in.ConsumeIntegral<std::uint8_t>();

    out.frame.format = format;
    out.frame.width = width;
    out.frame.height = height;
    out.frame.color_range = in.PickValueInArray(RANGES);
    out.plane_count = av_pix_fmt_count_planes(format);
    for (int p = 0; p < out.plane_count; ++p) {
        Plane& plane = out.planes[p];
        const bool chroma = p > 0 && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        plane.height = chroma ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
        // In bytes: the samples of an interleaved plane (NV12's UV, RGB) count one by one.
        const int row_bytes = av_image_get_linesize(format, width, p);
        plane.width = row_bytes;
        plane.stride = (row_bytes + padding) * (bottom_up ? -1 : 1);
        plane.bytes.resize(std::size_t(row_bytes + padding) * (plane.height - 1) + row_bytes +
                           TAIL);
        for (std::size_t i = 0; i < plane.bytes.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            const std::uint8_t noise = static_cast<std::uint8_t>(seed >> 24);
            plane.bytes[i] = pattern == Pattern::flat    ? static_cast<std::uint8_t>(level + p)
                             : pattern == Pattern::edges ? (noise & 1 ? 255 : 0)
                                                         : noise;
        }
        out.frame.data[p] = plane.first_row();
        out.frame.linesize[p] = plane.stride;
    }
    // Flat means flat in every sample, padding aside: an interleaved plane's samples differ.
    if (pattern == Pattern::flat && out.plane_count < 3 && format != AV_PIX_FMT_GRAY8)
        for (Plane& plane : out.planes) std::fill(plane.bytes.begin(), plane.bytes.end(), level);
}

bool is_flat(const TestFrame& f) {
    for (int p = 0; p < f.plane_count; ++p)
        for (int y = 0; y < f.planes[p].height; ++y)
            for (int x = 0; x < f.planes[p].width; ++x)
                if (f.planes[p].at(x, y) != f.planes[0].at(0, 0) + (f.plane_count == 3 ? p : 0))
                    return false;
    return true;
}

std::uint8_t sample(const platform::FrameView& view, int p, int x, int y) {
    return view.planes[p][std::size_t(y) * view.strides[p] + x];
}

bool same(const platform::FrameView& a, const platform::FrameView& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? a.chroma_height() : a.height); ++y)
            if (std::memcmp(a.planes[p] + std::size_t(y) * a.strides[p],
                            b.planes[p] + std::size_t(y) * b.strides[p],
                            std::size_t(p ? a.chroma_width() : a.width)) != 0)
                return false;
    return true;
}

// How much of source sample s output i covers: output i spans [i * source / size, ...).
double overlap(int i, int s, int source, int size) {
    const double begin = double(i) * source / size, end = double(i + 1) * source / size;
    return std::max(0.0, std::min(end, s + 1.0) - std::max(begin, double(s)));
}

// The exact area average of output (x, y) of a plane scaled to width x height.
double exact(const Plane& source, int width, int height, int x, int y) {
    double sum = 0;
    for (int sy = y * source.height / height; sy < source.height; ++sy) {
        const double wy = overlap(y, sy, source.height, height);
        if (wy == 0) break;
        for (int sx = x * source.width / width; sx < source.width; ++sx) {
            const double wx = overlap(x, sx, source.width, width);
            if (wx == 0) break;
            sum += wy * wx * source.at(sx, sy);
        }
    }
    return sum * width * height / (double(source.width) * source.height);
}

// Where output (x, y) of a plane turned clockwise by `degrees` comes from, in the unturned
// plane of w x h samples.
void unturned(int degrees, int w, int h, int x, int y, int& sx, int& sy) {
    if (degrees == 90)
        sx = y, sy = h - 1 - x;
    else if (degrees == 180)
        sx = w - 1 - x, sy = h - 1 - y;
    else if (degrees == 270)
        sx = w - 1 - y, sy = x;
    else
        sx = x, sy = y;
}

// A 4:2:0 frame whose planes the area filter takes whole (or that needs no scaling).
bool area_filtered(const TestFrame& f, int width, int height) {
    const int format = f.frame.format;
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) return false;
    if (f.frame.linesize[0] <= 0) return false;
    const auto half = [](int n) { return (n + 1) / 2; };
    using streamer::AreaScaler;
    return AreaScaler::covers(f.frame.width, f.frame.height, width, height) &&
           AreaScaler::covers(half(f.frame.width), half(f.frame.height), half(width), half(height));
}

// Each plane of `out` within one level of the exact area average of the frame's, mapped to
// limited range for a full-range frame (whose rounding adds at most half a level).
void check_against_exact(const TestFrame& f, const platform::FrameView& out, int degrees, int width,
                         int height) {
    const bool full =
        f.frame.format == AV_PIX_FMT_YUVJ420P || f.frame.color_range == AVCOL_RANGE_JPEG;
    for (int p = 0; p < 3; ++p) {
        const int w = p ? (width + 1) / 2 : width, h = p ? (height + 1) / 2 : height;
        const bool quarter = degrees % 180 != 0;
        for (int y = 0; y < (quarter ? w : h); ++y)
            for (int x = 0; x < (quarter ? h : w); ++x) {
                int sx, sy;
                unturned(degrees, w, h, x, y, sx, sy);
                double want = exact(f.planes[p], w, h, sx, sy);
                if (full) want = p ? 128 + (want - 128) * 224 / 255 : 16 + want * 219 / 255;
                check(std::abs(sample(out, p, x, y) - want) < (full ? 1.5 : 1.0));
            }
    }
}

// Every plane of `out` flat within rounding.
void check_flat(const platform::FrameView& out) {
    for (int p = 0; p < 3; ++p) {
        int low = 255, high = 0;
        for (int y = 0; y < (p ? out.chroma_height() : out.height); ++y)
            for (int x = 0; x < (p ? out.chroma_width() : out.width); ++x) {
                low = std::min<int>(low, sample(out, p, x, y));
                high = std::max<int>(high, sample(out, p, x, y));
            }
        check(high - low <= 2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int width = in.ConsumeIntegralInRange(1, MAX_SIDE);
    const int height = in.ConsumeIntegralInRange(1, MAX_SIDE);
    const int degrees = 90 * in.ConsumeIntegralInRange(0, 3);
    const auto fit = static_cast<streamer::Fit>(in.ConsumeIntegralInRange(0, 2));
    const streamer::Ratio sar{in.ConsumeIntegralInRange(1, 3), in.ConsumeIntegralInRange(1, 3)};
    const bool quarter = degrees % 180 != 0;
    // The size of the frames before the turn.
    const int scaled_width = quarter ? height : width, scaled_height = quarter ? width : height;
    streamer::FramePipeline pipeline(width, height, degrees, fit, sar);
    const int frames = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < frames; ++i) {
        TestFrame f;
        make_frame(in, f);
        // The exact average is of the whole frame: a frame cut by "cover" is not compared.
        const streamer::Rect crop =
            streamer::plan_fit(fit, width, height, {f.frame.width, f.frame.height, sar, degrees})
                .crop;
        const bool whole = crop == streamer::Rect{0, 0, f.frame.width, f.frame.height};
        const bool area = whole && area_filtered(f, scaled_width, scaled_height);
        // Only swscale may read past the planes.
        for (int p = 0; p < f.plane_count; ++p) f.planes[p].poison_tail(area);
        platform::FrameView out{};
        try {
            out = pipeline.make(f.frame);
        } catch (const std::exception&) {
            std::abort();  // every format here converts
        }
        check(out.width == width && out.height == height);
        streamer::FramePipeline alone(width, height, degrees, fit, sar);
        check(same(out, alone.make(f.frame)));
        // The pipeline's own buffers may hold the frame; it is checked again after the others.
        if (area) check_against_exact(f, out, degrees, scaled_width, scaled_height);
        if (is_flat(f)) check_flat(out);
    }
    return 0;
}
