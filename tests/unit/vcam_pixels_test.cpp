// The camera packers against layouts written out plainly here, on frames whose planes sit in
// padded rows.
#include "platform/common/vcam_pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using platform::FrameView;
namespace pixels = platform::pixels;

namespace {

constexpr std::uint8_t PADDING = 0xEE;    // in the frame's rows past their width
constexpr std::uint8_t UNTOUCHED = 0x5A;  // in an output where the packer must not write

// An I420 frame of random planes, each row padded past its width.
struct TestFrame {
    int width, height;
    std::array<std::vector<std::uint8_t>, 3> planes;
    std::array<std::size_t, 3> strides;

    TestFrame(int w, int h, unsigned seed) : width(w), height(h) {
        std::mt19937 random(seed);
        for (int p = 0; p < 3; ++p) {
            const int pw = p == 0 ? w : (w + 1) / 2, ph = p == 0 ? h : (h + 1) / 2;
            strides[p] = static_cast<std::size_t>(pw) + 3 + 2 * p;
            planes[p].assign(strides[p] * static_cast<std::size_t>(ph), PADDING);
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x)
                    planes[p][static_cast<std::size_t>(y) * strides[p] + x] =
                        static_cast<std::uint8_t>(random());
        }
    }
    int chroma_width() const { return (width + 1) / 2; }
    int chroma_height() const { return (height + 1) / 2; }
    FrameView view() const {
        return {{planes[0].data(), planes[1].data(), planes[2].data()},
                {strides[0], strides[1], strides[2]},
                width,
                height};
    }
    std::uint8_t sample(int plane, int x, int y) const {
        return planes[plane][static_cast<std::size_t>(y) * strides[plane] + x];
    }
    std::uint8_t y_at(int x, int y) const { return sample(0, x, y); }
    std::uint8_t u_at(int x, int y) const { return sample(1, x / 2, y / 2); }
    std::uint8_t v_at(int x, int y) const { return sample(2, x / 2, y / 2); }
};

const struct {
    int width, height;
} SIZES[] = {{8, 6}, {7, 5}, {6, 3}, {5, 4}, {1, 1}, {2, 1}, {1, 2}, {64, 36}, {33, 17}};

std::string size_name(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

// A buffer of `size` bytes for the packer and a few more after it that must stay as they are.
std::vector<std::uint8_t> output(std::size_t size) {
    return std::vector<std::uint8_t>(size + 8, UNTOUCHED);
}

void expect_untouched_after(const std::vector<std::uint8_t>& out, std::size_t size) {
    for (std::size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], UNTOUCHED) << "byte " << i;
}

// The BT.601 limited-range to full-range RGB of one pixel, unrounded.
std::array<double, 3> rgb_of(int y, int u, int v) {
    const double c = (y - 16) * 255.0 / 219, d = (u - 128) * 255.0 / 224,
                 e = (v - 128) * 255.0 / 224;
    return {c + 1.402 * e, c - 0.344136 * d - 0.714136 * e, c + 1.772 * d};
}

}  // namespace

TEST(PackI420, PlanesBackToBackWithPackedRows) {
    for (const auto& s : SIZES) {
        SCOPED_TRACE(size_name(s.width, s.height));
        const TestFrame frame(s.width, s.height, static_cast<unsigned>(s.width * 31 + s.height));
        std::vector<std::uint8_t> expected;
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) expected.push_back(frame.sample(0, x, y));
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < frame.chroma_height(); ++y)
                for (int x = 0; x < frame.chroma_width(); ++x)
                    expected.push_back(frame.sample(p, x, y));
        ASSERT_EQ(pixels::i420_size(s.width, s.height), expected.size());

        std::vector<std::uint8_t> out = output(expected.size());
        pixels::pack_i420(frame.view(), out.data());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
        expect_untouched_after(out, expected.size());
    }
}

TEST(PackNv12, LumaThenChromaPairsWithPackedRows) {
    for (const auto& s : SIZES) {
        SCOPED_TRACE(size_name(s.width, s.height));
        const TestFrame frame(s.width, s.height, static_cast<unsigned>(s.width * 17 + s.height));
        std::vector<std::uint8_t> expected;
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) expected.push_back(frame.sample(0, x, y));
        for (int y = 0; y < frame.chroma_height(); ++y)
            for (int x = 0; x < frame.chroma_width(); ++x) {
                expected.push_back(frame.sample(1, x, y));
                expected.push_back(frame.sample(2, x, y));
            }
        ASSERT_EQ(pixels::i420_size(s.width, s.height), expected.size());

        std::vector<std::uint8_t> out = output(expected.size());
        pixels::pack_nv12(frame.view(), out.data());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
        expect_untouched_after(out, expected.size());
    }
}

TEST(PackYuyv, PairsOfPixelsWithTheirChromaAndLinesWherePlaced) {
    for (const auto& s : SIZES) {
        if (s.width % 2 != 0) continue;
        for (const std::size_t extra : {std::size_t{0}, std::size_t{6}}) {
            const std::size_t line = static_cast<std::size_t>(s.width) * 2 + extra;
            SCOPED_TRACE(size_name(s.width, s.height) + ", lines of " + std::to_string(line));
            const TestFrame frame(s.width, s.height, static_cast<unsigned>(s.width + s.height));
            std::vector<std::uint8_t> expected(line * static_cast<std::size_t>(s.height),
                                               UNTOUCHED);
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; x += 2) {
                    std::uint8_t* q = &expected[static_cast<std::size_t>(y) * line + 2 * x];
                    q[0] = frame.y_at(x, y);
                    q[1] = frame.u_at(x, y);
                    q[2] = frame.y_at(x + 1, y);
                    q[3] = frame.v_at(x, y);
                }
            std::vector<std::uint8_t> out = output(expected.size());
            pixels::pack_yuyv(frame.view(), out.data(), line);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
            expect_untouched_after(out, expected.size());
        }
    }
}

TEST(PackYuyv, RefusesOddWidthsAndLinesTooShort) {
    const TestFrame odd(7, 4, 1), even(8, 4, 1);
    std::vector<std::uint8_t> out = output(64);
    const struct {
        const TestFrame& frame;
        std::size_t line;
    } cases[] = {{odd, 14}, {odd, 16}, {even, 15}, {even, 0}};
    for (const auto& c : cases) {
        EXPECT_THROW(pixels::pack_yuyv(c.frame.view(), out.data(), c.line), std::invalid_argument)
            << size_name(c.frame.width, c.frame.height) << ", lines of " << c.line;
        expect_untouched_after(out, 0);
    }
}

TEST(PackRgba, Bt601LimitedToFullRangeInEitherRowOrder) {
    // Random frames, and one whose samples sweep the whole byte range, extremes included.
    std::vector<TestFrame> frames;
    for (const auto& s : SIZES)
        frames.emplace_back(s.width, s.height, static_cast<unsigned>(s.width * 7 + s.height));
    TestFrame sweep(64, 64, 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            sweep.planes[0][y * sweep.strides[0] + x] = static_cast<std::uint8_t>(x * 4 + y % 4);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            sweep.planes[1][y * sweep.strides[1] + x] = static_cast<std::uint8_t>(x * 8 + y % 8);
            sweep.planes[2][y * sweep.strides[2] + x] =
                static_cast<std::uint8_t>(255 - y * 8 - x % 8);
        }
    frames.push_back(sweep);

    for (const TestFrame& frame : frames) {
        for (const bool bottom_up : {false, true}) {
            SCOPED_TRACE(size_name(frame.width, frame.height) + (bottom_up ? ", bottom up" : ""));
            const std::size_t stride = static_cast<std::size_t>(frame.width) * 4 + 4;
            const std::size_t size = stride * static_cast<std::size_t>(frame.height);
            std::vector<std::uint8_t> out = output(size);
            pixels::pack_rgba(frame.view(), out.data(), stride, bottom_up);
            for (int y = 0; y < frame.height; ++y) {
                const int row = bottom_up ? frame.height - 1 - y : y;
                const std::uint8_t* line = &out[static_cast<std::size_t>(row) * stride];
                for (int x = 0; x < frame.width; ++x) {
                    const auto rgb = rgb_of(frame.y_at(x, y), frame.u_at(x, y), frame.v_at(x, y));
                    for (int c = 0; c < 3; ++c)
                        ASSERT_LE(std::abs(line[4 * x + c] - std::clamp(rgb[c], 0.0, 255.0)), 1.5)
                            << "pixel " << x << "," << y << " channel " << c;
                    ASSERT_EQ(line[4 * x + 3], 255) << "alpha of " << x << "," << y;
                }
                // The bytes between rows are not the packer's.
                for (std::size_t i = static_cast<std::size_t>(frame.width) * 4; i < stride; ++i)
                    ASSERT_EQ(line[i], UNTOUCHED) << "row " << row << " byte " << i;
            }
            expect_untouched_after(out, size);
        }
    }
}
