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
// Filling buffers with this value makes any stray write by a packer show.
constexpr std::uint8_t UNTOUCHED = 0x5A;  // in an output where the packer must not write

// An I420 frame of random planes, each row padded past its width.
struct TestFrame {
    int width, height;
    std::array<std::vector<std::uint8_t>, 3> planes;
    std::array<std::size_t, 3> strides;

    // Chroma planes are half size rounded up, so a width of 7 gives 4 chroma columns.
    TestFrame(int w, int h, unsigned seed) : width(w), height(h) {
        std::mt19937 random(seed);
        for (int p = 0; p < 3; ++p) {
            const int pw = p == 0 ? w : (w + 1) / 2, ph = p == 0 ? h : (h + 1) / 2;
            // Each plane's stride is its width plus 3 + 2p, so a packer that uses the wrong width
            // or the wrong plane's stride reads PADDING.
            strides[p] = static_cast<std::size_t>(pw) + 3 + 2 * p;
            // The whole plane is filled with PADDING first, and then only the visible samples are
            // overwritten.
            planes[p].assign(strides[p] * static_cast<std::size_t>(ph), PADDING);
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x)
                    planes[p][static_cast<std::size_t>(y) * strides[p] + x] =
                        static_cast<std::uint8_t>(random());
        }
    }
    int chroma_width() const { return (width + 1) / 2; }
    int chroma_height() const { return (height + 1) / 2; }
    // The view is plane pointers, then strides, width and height, in that order; it points into
    // this frame, so the frame must outlive it.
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
    // Pixels share chroma in 2 by 2 blocks; for example, pixel (5, 3) uses chroma sample (2, 1).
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
    // Eight guard bytes past `size` catch writes past the end.
    return std::vector<std::uint8_t>(size + 8, UNTOUCHED);
}

void expect_untouched_after(const std::vector<std::uint8_t>& out, std::size_t size) {
    // ASSERT stops at the first changed byte.
    for (std::size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], UNTOUCHED) << "byte " << i;
}

// The BT.601 limited-range to full-range RGB of one pixel, unrounded.
std::array<double, 3> rgb_of(int y, int u, int v) {
    // Luma is stretched from 16..235 and chroma from 16..240 to full scale, so Y = 235 gives c =
    // 255.
    const double c = (y - 16) * 255.0 / 219, d = (u - 128) * 255.0 / 224,
                 e = (v - 128) * 255.0 / 224;
    return {c + 1.402 * e, c - 0.344136 * d - 0.714136 * e, c + 1.772 * d};
}

}  // namespace

TEST(PackYuv420, PlanesInTheirLayoutWithPackedRows) {
    const struct {
        const char* layout;
        void (*pack)(const FrameView&, std::uint8_t*);
        // Different seeds give each layout frames with other samples.
        unsigned seed_per_column;  // a frame of other samples for each layout
        bool chroma_pairs;         // U and V side by side, else each plane whole
    } layouts[] = {
        {"I420: the planes back to back", pixels::pack_i420, 31, false},
        {"NV12: luma, then chroma pairs", pixels::pack_nv12, 17, true},
    };
    for (const auto& l : layouts) {
        for (const auto& s : SIZES) {
            SCOPED_TRACE(std::string(l.layout) + ", " + size_name(s.width, s.height));
            const TestFrame frame(s.width, s.height,
                                  static_cast<unsigned>(s.width) * l.seed_per_column +
                                      static_cast<unsigned>(s.height));
            std::vector<std::uint8_t> expected;
            // Luma rows are laid end to end with no padding.
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x) expected.push_back(frame.sample(0, x, y));
            if (l.chroma_pairs) {
                for (int y = 0; y < frame.chroma_height(); ++y)
                    for (int x = 0; x < frame.chroma_width(); ++x) {
                        expected.push_back(frame.sample(1, x, y));
                        expected.push_back(frame.sample(2, x, y));
                    }
            } else {
                for (int p = 1; p < 3; ++p)
                    for (int y = 0; y < frame.chroma_height(); ++y)
                        for (int x = 0; x < frame.chroma_width(); ++x)
                            expected.push_back(frame.sample(p, x, y));
            }
            // Both layouts take the same byte count; for example 7 by 5 gives 35 + 2 × 4 × 3 = 59.
            ASSERT_EQ(pixels::i420_size(s.width, s.height), expected.size());

            std::vector<std::uint8_t> out = output(expected.size());
            l.pack(frame.view(), out.data());
            // Only the packed prefix is compared here, and the guard bytes are checked next.
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
            expect_untouched_after(out, expected.size());
        }
    }
}

TEST(PackYuyv, PairsOfPixelsWithTheirChromaAndLinesWherePlaced) {
    for (const auto& s : SIZES) {
        // Odd widths are left to the refusal test below.
        if (s.width % 2 != 0) continue;
        // Lines are either packed tight or have 6 spare bytes that must stay untouched.
        for (const std::size_t extra : {std::size_t{0}, std::size_t{6}}) {
            const std::size_t line = static_cast<std::size_t>(s.width) * 2 + extra;
            SCOPED_TRACE(size_name(s.width, s.height) + ", lines of " + std::to_string(line));
            const TestFrame frame(s.width, s.height, static_cast<unsigned>(s.width + s.height));
            std::vector<std::uint8_t> expected(line * static_cast<std::size_t>(s.height),
                                               UNTOUCHED);
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; x += 2) {
                    // Each pixel pair takes four bytes, Y0 U Y1 V, with the chroma the pair
                    // shares.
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
    // Width 7 is refused whatever the line; width 8 needs at least 16 bytes per line, so 15 and 0
    // are refused.
    const TestFrame odd(7, 4, 1), even(8, 4, 1);
    std::vector<std::uint8_t> out = output(64);
    const struct {
        const TestFrame& frame;
        std::size_t line;
    } cases[] = {{odd, 14}, {odd, 16}, {even, 15}, {even, 0}};
    for (const auto& c : cases) {
        EXPECT_THROW(pixels::pack_yuyv(c.frame.view(), out.data(), c.line), std::invalid_argument)
            << size_name(c.frame.width, c.frame.height) << ", lines of " << c.line;
        // A size of 0 checks that the whole buffer is unchanged, so nothing was written before the
        // throw.
        expect_untouched_after(out, 0);
    }
}

TEST(PackRgba, Bt601LimitedToFullRangeInEitherRowOrder) {
    // Random frames, and one whose samples sweep the whole byte range, extremes included.
    std::vector<TestFrame> frames;
    for (const auto& s : SIZES)
        frames.emplace_back(s.width, s.height, static_cast<unsigned>(s.width * 7 + s.height));
    // Seed 0 fills the padding only; the loops below set every visible sample.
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
            // Each row has 4 spare bytes that must stay untouched.
            const std::size_t stride = static_cast<std::size_t>(frame.width) * 4 + 4;
            const std::size_t size = stride * static_cast<std::size_t>(frame.height);
            std::vector<std::uint8_t> out = output(size);
            pixels::pack_rgba(frame.view(), out.data(), stride, bottom_up);
            for (int y = 0; y < frame.height; ++y) {
                // Bottom up, frame row y lands on output row height − 1 − y.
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

// ---- A picture in a box of the camera's frame -------------------------------------------------

namespace {

// The camera's whole frame as planes: black, with `picture` pasted at `box` plane by plane.
TestFrame composed(int width, int height, const TestFrame& picture,
                   const platform::PictureBox& box) {
    // The seed does not matter: every visible sample is overwritten with video-range black, luma
    // 16 and chroma 128.
    TestFrame frame(width, height, 0);
    for (int p = 0; p < 3; ++p) {
        const int pw = p == 0 ? width : frame.chroma_width();
        const int ph = p == 0 ? height : frame.chroma_height();
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x)
                frame.planes[p][static_cast<std::size_t>(y) * frame.strides[p] + x] =
                    p == 0 ? 16 : 128;
        // Chroma positions take half the box's offset; this is exact only because pack_into
        // refuses boxes at odd x or y.
        const int shift = p == 0 ? 0 : 1;
        const int qw = p == 0 ? picture.width : picture.chroma_width();
        const int qh = p == 0 ? picture.height : picture.chroma_height();
        for (int y = 0; y < qh; ++y)
            for (int x = 0; x < qw; ++x)
                frame.planes[p][static_cast<std::size_t>((box.y >> shift) + y) * frame.strides[p] +
                                static_cast<std::size_t>((box.x >> shift) + x)] =
                    picture.sample(p, x, y);
    }
    return frame;
}

struct LayoutCase {
    pixels::Layout layout;
    const char* name;
    std::size_t extra;  // bytes past each line's pixels (YUYV, RGBA)
};

const LayoutCase LAYOUTS[] = {{pixels::Layout::i420, "I420", 0},
                              {pixels::Layout::nv12, "NV12", 0},
                              {pixels::Layout::yuyv, "YUYV", 6},
                              {pixels::Layout::rgba_bottom_up, "RGBA", 4}};

std::size_t line_of(const LayoutCase& c, int width) {
    const std::size_t w = static_cast<std::size_t>(width);
    // Planar layouts have no line length, so this returns 0, which frame_size reads as the I420
    // byte count, shared by NV12.
    return c.layout == pixels::Layout::yuyv             ? 2 * w + c.extra
           : c.layout == pixels::Layout::rgba_bottom_up ? 4 * w + c.extra
                                                        : 0;
}

std::size_t frame_size(const LayoutCase& c, int width, int height) {
    const std::size_t line = line_of(c, width);
    return line ? line * static_cast<std::size_t>(height) : pixels::i420_size(width, height);
}

// The whole frame packed by the plain packers, the bytes past each line left untouched.
std::vector<std::uint8_t> packed_whole(const LayoutCase& c, const TestFrame& frame) {
    std::vector<std::uint8_t> out = output(frame_size(c, frame.width, frame.height));
    switch (c.layout) {
        case pixels::Layout::i420:
            pixels::pack_i420(frame.view(), out.data());
            break;
        case pixels::Layout::nv12:
            pixels::pack_nv12(frame.view(), out.data());
            break;
        case pixels::Layout::yuyv:
            pixels::pack_yuyv(frame.view(), out.data(), line_of(c, frame.width));
            break;
        // RGBA is packed bottom up to match Layout::rgba_bottom_up.
        case pixels::Layout::rgba_bottom_up:
            pixels::pack_rgba(frame.view(), out.data(), line_of(c, frame.width), true);
            break;
    }
    return out;
}

}  // namespace

TEST(PackInto, BlackOnceThenOnlyTheBoxIsWrittenFrameAfterFrame) {
    const struct {
        int width, height;
        platform::PictureBox box;
    } cases[] = {
        {16, 10, {4, 0, 8, 10}},   // bars left and right
        {16, 10, {0, 2, 16, 6}},   // bars above and below
        {16, 10, {6, 4, 2, 2}},    // a small picture in the middle
        {16, 10, {0, 0, 16, 10}},  // the whole frame
        {15, 9, {0, 2, 15, 4}},    // an odd camera: the box's odd width reaches its edge
        {15, 9, {4, 0, 6, 9}},
    };
    for (const LayoutCase& layout : LAYOUTS)
        for (const auto& c : cases) {
            // Odd camera widths run only in I420.
            if (c.width % 2 && layout.layout != pixels::Layout::i420) continue;
            SCOPED_TRACE(std::string(layout.name) + " " + size_name(c.width, c.height) + " box " +
                         size_name(c.box.width, c.box.height) + " at " + std::to_string(c.box.x) +
                         "," + std::to_string(c.box.y));
            const std::size_t size = frame_size(layout, c.width, c.height);
            std::vector<std::uint8_t> out = output(size);
            // The last field is the line length, 0 for the planar layouts.
            const pixels::Canvas canvas{layout.layout, out.data(), c.width, c.height,
                                        line_of(layout, c.width)};
            // Black is written only once; after that, the area outside the box must keep it.
            pixels::fill_black(canvas);
            // The second picture has other samples, so it must overwrite all of the box left by
            // the first.
            for (unsigned n = 1; n <= 2; ++n) {
                const TestFrame picture(c.box.width, c.box.height, n);
                pixels::pack_into(canvas, picture.view(), c.box);
                const auto expected =
                    packed_whole(layout, composed(c.width, c.height, picture, c.box));
                // The comparison includes the guard bytes, since packed_whole makes its buffer
                // with output() as well.
                ASSERT_EQ(out, expected) << "frame " << n;
            }
        }
}

TEST(PackInto, BlackIsVideoRangeBlackInEachLayout) {
    // This is enough for the largest case below plus the guard bytes.
    std::vector<std::uint8_t> out = output(4 * 4 * 4 + 4);
    pixels::fill_black({pixels::Layout::i420, out.data(), 4, 4});
    // For 4 by 4, there are 16 luma bytes of 16, then 2 by 2 U and 2 by 2 V, 8 bytes of 128: 24 in
    // all.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 24),
              (std::vector<std::uint8_t>{16, 16, 16, 16, 16,  16,  16,  16,  16,  16,  16,  16,
                                         16, 16, 16, 16, 128, 128, 128, 128, 128, 128, 128, 128}));
    expect_untouched_after(out, 24);
    // This is YUYV 4 by 2 with lines of 9 bytes: 8 bytes of pixels and one spare byte per line,
    // then 8 guard bytes, 26 in all.
    out = output(2 * 9);
    pixels::fill_black({pixels::Layout::yuyv, out.data(), 4, 2, 9});
    EXPECT_EQ(out, (std::vector<std::uint8_t>{
                       16,        128,       16,        128,       16,        128,       16,
                       128,       UNTOUCHED, 16,        128,       16,        128,       16,
                       128,       16,        128,       UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED,
                       UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED}));
    out = output(8);
    pixels::fill_black({pixels::Layout::rgba_bottom_up, out.data(), 2, 1, 8});
    // RGBA black is 0, 0, 0 with full alpha.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 8),
              (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255}));
}

TEST(PackInto, RefusesBoxesOutsideTheFrameOrOffTheChromaGrid) {
    std::vector<std::uint8_t> out = output(pixels::i420_size(16, 10));
    const pixels::Canvas canvas{pixels::Layout::i420, out.data(), 16, 10};
    // The box {10, 0, 8, 10} ends at column 18, past the 16-pixel frame.
    const platform::PictureBox bad[] = {
        {1, 0, 8, 10},   // odd x
        {0, 1, 8, 8},    // odd y
        {0, 0, 7, 10},   // odd width short of the edge
        {0, 0, 16, 9},   // odd height short of the edge
        {10, 0, 8, 10},  // past the right edge
        {0, 0, 0, 10},   // empty
        {-2, 0, 8, 10},
    };
    for (const auto& box : bad) {
        // At least one column is used so that the empty box gets a picture; every other picture
        // matches its box, so only the box is at fault.
        const TestFrame picture(std::max(box.width, 1), box.height, 1);
        EXPECT_THROW(pixels::pack_into(canvas, picture.view(), box), std::invalid_argument)
            << box.x << "," << box.y << " " << box.width << "x" << box.height;
    }
    // A picture of another size than its box.
    EXPECT_THROW(pixels::pack_into(canvas, TestFrame(8, 8, 1).view(), {0, 0, 8, 10}),
                 std::invalid_argument);
    // No refusal wrote any byte of the canvas.
    expect_untouched_after(out, 0);
}
