// Decoded frames made into the camera's: against pictures written out plainly here.
#include "streamer/frame_pipeline.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using streamer::FramePipeline;

namespace {

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// A decoder's frame of `format`, each sample given by `value(plane, x, y)`.
template <typename Value>
Frame make_frame(AVPixelFormat format, int width, int height, Value value) {
    Frame frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
    const bool chroma_halved = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
    for (int p = 0; p < 3; ++p) {
        const int w = p && chroma_halved ? (width + 1) / 2 : width;
        const int h = p && chroma_halved ? (height + 1) / 2 : height;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                frame->data[p][y * frame->linesize[p] + x] =
                    static_cast<std::uint8_t>(value(p, x, y));
    }
    return frame;
}

std::uint8_t at(const platform::FrameView& view, int plane, int x, int y) {
    return view.planes[plane][static_cast<std::size_t>(y) * view.strides[plane] + x];
}

}  // namespace

// ---- Turning and range ------------------------------------------------------------------------

TEST(FramePipeline, QuarterTurnsMovePixelsAsPlayersShowThem) {
    // 3x2, odd width: chroma 2x1. Each sample holds its own position.
    const auto position = [](int plane, int x, int y) { return 16 + plane * 64 + y * 8 + x; };
    const Frame frame = make_frame(AV_PIX_FMT_YUV420P, 3, 2, position);
    const struct {
        int degrees;
        int width, height;
        // Where output (x, y) of the luma plane comes from.
        std::vector<std::vector<std::pair<int, int>>> luma;
    } cases[] = {
        // Clockwise: the bottom-left corner comes to the top left.
        {90, 2, 3, {{{0, 1}, {0, 0}}, {{1, 1}, {1, 0}}, {{2, 1}, {2, 0}}}},
        {180, 3, 2, {{{2, 1}, {1, 1}, {0, 1}}, {{2, 0}, {1, 0}, {0, 0}}}},
        {270, 2, 3, {{{2, 0}, {2, 1}}, {{1, 0}, {1, 1}}, {{0, 0}, {0, 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.degrees);
        FramePipeline pipeline(c.width, c.height, c.degrees);
        const platform::FrameView out = pipeline.make(*frame);
        ASSERT_EQ(out.width, c.width);
        ASSERT_EQ(out.height, c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const auto [sx, sy] = c.luma[y][x];
                EXPECT_EQ(at(out, 0, x, y), position(0, sx, sy)) << x << "," << y;
            }
        // The chroma planes turn with the picture: 2x1 becomes 1x2 for a quarter turn.
        const int cw = out.chroma_width(), ch = out.chroma_height();
        EXPECT_EQ(cw * ch, 2);
        const int first = at(out, 1, 0, 0), last = at(out, 1, cw - 1, ch - 1);
        EXPECT_EQ(std::min(first, last), position(1, 0, 0));
        EXPECT_EQ(std::max(first, last), position(1, 1, 0));
    }
}

TEST(FramePipeline, FullRangeFramesReachTheCameraInLimitedRange) {
    const struct {
        AVPixelFormat format;
        AVColorRange range;
    } cases[] = {{AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED},
                 {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG}};
    for (const auto& c : cases) {
        for (const int size : {4, 2}) {  // the frame's own size, and shrunk by the area filter
            SCOPED_TRACE(std::to_string(c.format) + " to " + std::to_string(size));
            // Luma 0 and 255 side by side; chroma at both ends and the middle.
            Frame frame = make_frame(c.format, 4, 4, [](int plane, int x, int) {
                if (plane == 0) return x < 2 ? 0 : 255;
                return plane == 1 ? (x == 0 ? 0 : 255) : 128;
            });
            frame->color_range = c.range;
            FramePipeline pipeline(size, size, 0);
            const platform::FrameView out = pipeline.make(*frame);
            EXPECT_EQ(at(out, 0, 0, 0), 16);
            EXPECT_EQ(at(out, 0, size - 1, 0), 235);
            EXPECT_EQ(at(out, 2, 0, 0), 128);
            if (size == 4) {
                EXPECT_EQ(at(out, 1, 0, 0), 16);
                EXPECT_EQ(at(out, 1, 1, 0), 240);
            }
        }
    }
    // Limited range passes through untouched, without a copy.
    const Frame limited =
        make_frame(AV_PIX_FMT_YUV420P, 4, 4, [](int, int x, int) { return x * 60; });
    FramePipeline same_size(4, 4, 0);
    const platform::FrameView out = same_size.make(*limited);
    EXPECT_EQ(out.planes[0], limited->data[0]);
    EXPECT_EQ(at(out, 0, 3, 3), 180);
}

TEST(FramePipeline, OtherFormatsAndGrowingGoThroughOneConversionToTheCamerasSize) {
    const struct {
        AVPixelFormat format;
        int width, height, out_width, out_height;
    } cases[] = {
        {AV_PIX_FMT_YUV444P, 8, 6, 8, 6},  // converted only
        {AV_PIX_FMT_YUV444P, 8, 6, 4, 2},  // converted and shrunk
        {AV_PIX_FMT_YUV420P, 4, 4, 8, 6},  // grown
        {AV_PIX_FMT_YUV420P, 5, 3, 5, 2},  // one side kept, one shrunk, odd width
        // Rows narrower than swscale's vectors: what it writes past a row's end lands nowhere.
        {AV_PIX_FMT_YUV444P, 46, 30, 5, 10},
        {AV_PIX_FMT_YUV422P, 7, 9, 3, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.out_width) + "x" +
                     std::to_string(c.out_height));
        // A flat picture stays flat through any conversion and scaling.
        const Frame frame = make_frame(c.format, c.width, c.height,
                                       [](int plane, int, int) { return plane == 0 ? 100 : 90; });
        FramePipeline pipeline(c.out_width, c.out_height, 0);
        const platform::FrameView out = pipeline.make(*frame);
        ASSERT_EQ(out.width, c.out_width);
        ASSERT_EQ(out.height, c.out_height);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? out.chroma_height() : out.height); ++y)
                for (int x = 0; x < (p ? out.chroma_width() : out.width); ++x)
                    ASSERT_NEAR(at(out, p, x, y), p == 0 ? 100 : 90, 1)
                        << p << ":" << x << "," << y;
    }
}

TEST(FramePipeline, CoverShowsTheMiddleOfTheFrameInEveryPath) {
    // Columns (or rows) numbered: 12 wide into a square picture keeps columns 4 to 7, whichever
    // way the frame reaches the camera, and whatever it is first turned by.
    const struct {
        AVPixelFormat format;
        int width, height, degrees, out_width, out_height;
        bool across;  // the columns are numbered, else the rows
    } cases[] = {
        {AV_PIX_FMT_YUV420P, 12, 4, 0, 4, 4, true},    // the planes as they are
        {AV_PIX_FMT_YUV420P, 24, 8, 0, 4, 4, true},    // the area filter
        {AV_PIX_FMT_YUV444P, 12, 4, 0, 4, 4, true},    // swscale
        {AV_PIX_FMT_YUV420P, 4, 12, 0, 4, 4, false},   // rows
        {AV_PIX_FMT_YUV420P, 12, 4, 90, 4, 4, true},   // turned: the same middle
        {AV_PIX_FMT_YUV444P, 12, 4, 270, 4, 4, true},  //
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " turned " + std::to_string(c.degrees));
        const int scale = (c.across ? c.width : c.height) / 12;
        const auto numbered = [&](int plane, int x, int y) {
            const int n = c.across ? x : y;
            // Chroma of 4:2:0 covers two of the numbered lines: the number of the first.
            const int line = plane && c.format == AV_PIX_FMT_YUV420P ? 2 * n : n;
            return 40 + 10 * (line / scale);
        };
        const Frame frame = make_frame(c.format, c.width, c.height, numbered);
        FramePipeline pipeline(c.out_width, c.out_height, c.degrees, streamer::Fit::cover);
        const platform::FrameView out = pipeline.make(*frame);
        ASSERT_EQ(out.width, c.out_width);
        ASSERT_EQ(out.height, c.out_height);
        // The lowest and highest lines shown: 4 and 7.
        int low = 255, high = 0;
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) {
                low = std::min<int>(low, at(out, 0, x, y));
                high = std::max<int>(high, at(out, 0, x, y));
            }
        EXPECT_NEAR(low, 80, 1);
        EXPECT_NEAR(high, 110, 1);
    }
}

TEST(FramePipeline, RefusesSizesAndTurnsItCannotMake) {
    EXPECT_THROW(FramePipeline(0, 10, 0), std::invalid_argument);
    EXPECT_THROW(FramePipeline(10, 10, 45), std::invalid_argument);
}
