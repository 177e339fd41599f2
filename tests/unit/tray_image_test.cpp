// The icon's small sizes: area averaging over premultiplied alpha, checked against the exact
// area average of the premultiplied image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "app/icon.h"
#include "platform/tray.h"

using platform::RgbaImage;
using platform::scale_image;

namespace {

// A fixed seed makes every run see the same pixels.
RgbaImage noise_image(int width, int height, unsigned seed) {
    RgbaImage image{width, height,
                    std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 4)};
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(0, 255);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        for (int c = 0; c < 4; ++c) image.pixels[i + c] = static_cast<std::uint8_t>(level(random));
        // Hard edges: fully transparent and fully opaque pixels, as an icon has.
        if (i % 12 == 0) image.pixels[i + 3] = 0;
        if (i % 12 == 4) image.pixels[i + 3] = 255;
    }
    return image;
}

// How much of source pixel s output i covers, in pixels: output i spans
// [i * source / size, (i + 1) * source / size).
double overlap(int i, int s, int source, int size) {
    // For example, with a source of 3 and a size of 2, output 0 spans [0, 1.5), so it covers all
    // of source pixel 0 and half of pixel 1.
    const double begin = static_cast<double>(i) * source / size;
    const double end = static_cast<double>(i + 1) * source / size;
    // Disjoint spans give a negative length, which is clamped to 0.
    return std::max(0.0, std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s)));
}

// The exact area average of the premultiplied image, made straight again.
RgbaImage reference(const RgbaImage& image, int width, int height) {
    RgbaImage out{width, height,
                  std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 4)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Alpha is summed weighted by coverage, and colour by coverage times alpha, which is
            // the premultiplied value.
            double alpha = 0, colour[3] = {0, 0, 0};
            for (int sy = 0; sy < image.height; ++sy) {
                const double wy = overlap(y, sy, image.height, height);
                // Source rows that this output row does not cover are skipped before the inner
                // loop.
                if (wy == 0) continue;
                for (int sx = 0; sx < image.width; ++sx) {
                    const double w = wy * overlap(x, sx, image.width, width);
                    if (w == 0) continue;
                    const std::uint8_t* p =
                        &image.pixels[(static_cast<size_t>(sy) * image.width + sx) * 4];
                    alpha += w * p[3];
                    for (int c = 0; c < 3; ++c) colour[c] += w * p[3] * p[c];
                }
            }
            // This is the number of source pixels per output pixel; for example 64 by 64 down to
            // 16 by 16 gives 4 × 4 = 16.
            const double area = static_cast<double>(image.width) / width * image.height / height;
            std::uint8_t* q = &out.pixels[(static_cast<size_t>(y) * width + x) * 4];
            q[3] = static_cast<std::uint8_t>(std::lround(alpha / area));
            for (int c = 0; c < 3; ++c)
                q[c] = alpha > 0 ? static_cast<std::uint8_t>(std::lround(colour[c] / alpha)) : 0;
        }
    }
    return out;
}

// The worst difference of one channel; colours only where the pixel is not transparent.
int worst_difference(const RgbaImage& a, const RgbaImage& b) {
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); i += 4) {
        worst = std::max(worst, std::abs(a.pixels[i + 3] - b.pixels[i + 3]));
        // Colour means nothing where either pixel is fully transparent, so only alpha is compared
        // there.
        if (a.pixels[i + 3] == 0 || b.pixels[i + 3] == 0) continue;
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(a.pixels[i + c] - b.pixels[i + c]));
    }
    return worst;
}

}  // namespace

TEST(ScaleImage, IsTheAreaAverageOfThePremultipliedImageAtEveryIconSize) {
    const RgbaImage icon = app::build_icon_image();
    const RgbaImage noise = noise_image(64, 64, 5);
    const RgbaImage odd = noise_image(37, 23, 9);
    // The 64-pixel noise image meets each size, for example 64 to 48, where no output pixel edge
    // lines up with a source one.
    for (const int size : {16, 20, 24, 32, 40, 48}) {
        SCOPED_TRACE(size);
        for (const RgbaImage* image : {&icon, &noise}) {
            const RgbaImage out = scale_image(*image, size, size);
            ASSERT_EQ(out.width, size);
            ASSERT_EQ(out.height, size);
            ASSERT_EQ(out.pixels.size(), static_cast<size_t>(size) * size * 4);
            // A difference of 1 allows for each side rounding to a byte.
            EXPECT_LE(worst_difference(out, reference(*image, size, size)), 1);
        }
    }
    // Neither size a multiple of the other, and not square.
    EXPECT_LE(worst_difference(scale_image(odd, 16, 10), reference(odd, 16, 10)), 1);
}

TEST(ScaleImage, TransparentPixelsLendNoColour) {
    struct Case {
        const char* what;
        int in_width;
        std::vector<std::uint8_t> in;  // one row
        int width;
        std::vector<std::uint8_t> out;
    };
    // Worked numbers for the first two cases: alpha 255 / 4 = 63.75 rounds to 64; (85 + 255) / 2 =
    // 170, and red (255 × 255) / 340 = 191.25 rounds to 191. In the three to two case, output 0
    // takes 1 red pixel and half a blue one: 255 / 1.5 = 170 red and 127.5 / 1.5 = 85 blue.
    const std::vector<Case> cases = {
        {"opaque red among transparent white: red, a quarter opaque",
         4,
         {255, 0, 0, 255, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0},
         1,
         {255, 0, 0, 64}},
        {"half-transparent blue beside opaque white: weighted by alpha",
         2,
         {0, 0, 255, 85, 255, 255, 255, 255},
         1,
         {191, 191, 255, 170}},
        {"all transparent", 2, {10, 20, 30, 0, 40, 50, 60, 0}, 1, {0, 0, 0, 0}},
        {"three to two: the middle pixel split in halves",
         3,
         {255, 0, 0, 255, 0, 0, 255, 255, 0, 255, 0, 255},
         2,
         {170, 0, 85, 255, 0, 170, 85, 255}},
        {"one to two: the pixel repeated", 1, {1, 2, 3, 4}, 2, {1, 2, 3, 4, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        // Every case is one row high, so only columns are averaged here.
        const RgbaImage out = scale_image(RgbaImage{c.in_width, 1, c.in}, c.width, 1);
        EXPECT_EQ(out.pixels, c.out) << c.what;
    }
    // Rows are averaged as columns are: the first case on end.
    const RgbaImage column{
        1, 4, {255, 0, 0, 255, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0}};
    EXPECT_EQ(scale_image(column, 1, 1).pixels, (std::vector<std::uint8_t>{255, 0, 0, 64}));
}

TEST(ScaleImage, RefusesEmptySizesAndMalformedImages) {
    const RgbaImage good{2, 2, std::vector<std::uint8_t>(16, 255)};
    EXPECT_THROW(scale_image(good, 0, 16), std::invalid_argument);
    EXPECT_THROW(scale_image(good, 16, -1), std::invalid_argument);
    // Fifteen bytes is one short of the 2 × 2 × 4 the size needs; a 0 by 0 image is refused too.
    EXPECT_THROW(scale_image({2, 2, std::vector<std::uint8_t>(15)}, 1, 1), std::invalid_argument);
    EXPECT_THROW(scale_image({0, 0, {}}, 1, 1), std::invalid_argument);
}
