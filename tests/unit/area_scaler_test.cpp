#include "streamer/area_scaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using streamer::AreaScaler;

namespace {

// A plane held inside a wider buffer: rows `stride` bytes apart, starting `offset` bytes in,
// everything around it set to `fill`.
struct Plane {
    int width, height;
    std::size_t stride, offset;
    std::vector<std::uint8_t> bytes;

    Plane(int w, int h, std::uint8_t fill, int padding = 7, int offset_bytes = 3)
        : width(w),
          height(h),
          stride(static_cast<std::size_t>(w + padding)),
          offset(static_cast<std::size_t>(offset_bytes)),
          bytes(offset + stride * static_cast<std::size_t>(h) + 16, fill) {}

    std::uint8_t* data() { return bytes.data() + offset; }
    const std::uint8_t* data() const { return bytes.data() + offset; }
    std::uint8_t& at(int x, int y) { return data()[static_cast<std::size_t>(y) * stride + x]; }
    std::uint8_t at(int x, int y) const { return data()[static_cast<std::size_t>(y) * stride + x]; }
};

// Noise, then a block of hard black/white edges where rounding is most exposed.
Plane test_plane(int width, int height, unsigned seed) {
    Plane plane(width, height, 0xA5);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(0, 255);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            plane.at(x, y) =
                static_cast<std::uint8_t>(y < height / 2 ? level(random) : ((x + y) % 3 ? 0 : 255));
    return plane;
}

// How much of source sample s output i covers, in samples: output i spans
// [i * source / size, (i + 1) * source / size).
double overlap(int i, int s, int source, int size) {
    const double begin = static_cast<double>(i) * source / size;
    const double end = static_cast<double>(i + 1) * source / size;
    return std::max(0.0, std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s)));
}

// The exact area average of output (x, y).
double exact(const Plane& source, int width, int height, int x, int y) {
    const double cell_w = static_cast<double>(source.width) / width;
    const double cell_h = static_cast<double>(source.height) / height;
    double sum = 0;
    for (int sy = static_cast<int>(y * cell_h); sy < source.height && sy < (y + 1) * cell_h; ++sy) {
        const double wy = overlap(y, sy, source.height, height);
        for (int sx = static_cast<int>(x * cell_w); sx < source.width && sx < (x + 1) * cell_w;
             ++sx)
            sum += wy * overlap(x, sx, source.width, width) * source.at(sx, sy);
    }
    return sum / (cell_w * cell_h);
}

std::string size_name(int sw, int sh, int w, int h) {
    return std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(w) + "x" +
           std::to_string(h);
}

struct Sizes {
    int source_width, source_height, width, height;
};

}  // namespace

TEST(AreaScaler, StaysWithinOneLevelOfTheExactAverage) {
    const Sizes cases[] = {
        {1920, 1080, 1280, 720},  // 3 to 2: luma, then its chroma
        {960, 540, 640, 360},
        {3840, 2160, 1280, 720},  // 3 to 1
        {1920, 1080, 640, 360},
        {99, 30, 33, 10},
        {1280, 720, 320, 180},   // 4 to 1
        {1920, 1080, 960, 540},  // 2 to 1
        {1280, 720, 853, 480},   // ratios that never repeat
        {640, 360, 427, 240},
        {1366, 768, 1280, 720},
        {1001, 777, 333, 259},
        {641, 479, 640, 360},
        {161, 121, 81, 61},  // odd sizes
        {81, 61, 41, 31},
        {7, 5, 3, 2},
        {9, 7, 6, 5},  // the 3 to 2 pairs, down to the last ones of a row
        {33, 4, 22, 3},
        {50, 3, 25, 3},
        {1280, 720, 1280, 720},  // same size, and one side only
        {1280, 720, 640, 720},
        {1920, 1080, 1920, 720},
        {1, 100, 1, 37},  // one column, one row
        {100, 1, 33, 1},
        {37, 1, 1, 1},
        {5, 9, 1, 1},
    };
    for (const Sizes& c : cases) {
        const std::string name = size_name(c.source_width, c.source_height, c.width, c.height);
        ASSERT_TRUE(AreaScaler::covers(c.source_width, c.source_height, c.width, c.height)) << name;
        AreaScaler scaler(c.source_width, c.source_height, c.width, c.height);
        // Two planes through one scaler: what the first leaves in its buffers does not show.
        const Plane first = test_plane(c.source_width, c.source_height, 3);
        const Plane source = test_plane(c.source_width, c.source_height, 11);
        Plane out(c.width, c.height, 7);
        scaler.scale(first.data(), first.stride, out.data(), out.stride);
        scaler.scale(source.data(), source.stride, out.data(), out.stride);
        double worst = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                worst = std::max(worst,
                                 std::abs(out.at(x, y) - exact(source, c.width, c.height, x, y)));
        EXPECT_LT(worst, 1.0) << name;
        // Nothing written around the rows.
        const Plane untouched(c.width, c.height, 7);
        for (std::size_t i = 0; i < out.bytes.size(); ++i) {
            const std::size_t at = i - std::min(i, out.offset);
            const bool pixel = i >= out.offset &&
                               at % out.stride < static_cast<std::size_t>(c.width) &&
                               at / out.stride < static_cast<std::size_t>(c.height);
            if (!pixel) {
                ASSERT_EQ(out.bytes[i], untouched.bytes[i]) << name << ": byte " << i;
            }
        }
    }
}

TEST(AreaScaler, AFlatPlaneStaysFlatWhateverLiesBesideItsRows) {
    const Sizes sizes[] = {
        {1920, 1080, 1280, 720}, {3840, 2160, 1280, 720}, {1920, 1080, 960, 540},
        {1280, 720, 853, 480},   {161, 121, 81, 61},      {1001, 777, 333, 259},
    };
    for (const Sizes& s : sizes) {
        AreaScaler scaler(s.source_width, s.source_height, s.width, s.height);
        for (const int level : {0, 1, 16, 128, 235, 254, 255}) {
            SCOPED_TRACE(size_name(s.source_width, s.source_height, s.width, s.height) +
                         " at level " + std::to_string(level));
            // The bytes past each row hold the opposite level: a read past the row would show.
            Plane source(s.source_width, s.source_height,
                         static_cast<std::uint8_t>(level < 128 ? 255 : 0), 19, 5);
            for (int y = 0; y < s.source_height; ++y)
                std::fill_n(&source.at(0, y), s.source_width, static_cast<std::uint8_t>(level));
            Plane out(s.width, s.height, 0);
            scaler.scale(source.data(), source.stride, out.data(), out.stride);
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x) ASSERT_EQ(out.at(x, y), level) << x << "," << y;
        }
    }
}

TEST(AreaScaler, RefusesGrowingEmptyAndFarShrinkingSizes) {
    const Sizes cases[] = {
        {640, 360, 1280, 720},   // growing
        {1920, 360, 1280, 720},  // one side grows
        {1280, 1080, 1920, 720},
        {5000, 10, 1, 1},  // thousands of taps: the rounded weights drift
                           // too far
        {10, 5000, 1, 1},
        {3840, 2160, 16, 9},
        {0, 10, 0, 5},  // empty
        {10, 10, 0, 5},
        {10, 10, 5, -1},
    };
    for (const Sizes& c : cases) {
        const std::string name = size_name(c.source_width, c.source_height, c.width, c.height);
        EXPECT_FALSE(AreaScaler::covers(c.source_width, c.source_height, c.width, c.height))
            << name;
        EXPECT_THROW(AreaScaler(c.source_width, c.source_height, c.width, c.height),
                     std::invalid_argument)
            << name;
    }
}
