// What any drawing of the tray icon must have; docs/icon.png pins the drawing itself.
#include "app/icon.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using Rgba = std::array<std::uint8_t, 4>;

Rgba pixel(const platform::RgbaImage& image, int x, int y) {
    const auto* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(IconImage, IsASharpSymmetricPictureOnATransparentSquare) {
    const platform::RgbaImage image = app::build_icon_image();
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 64);
    ASSERT_EQ(image.pixels.size(), 64u * 64u * 4u);

    int opaque = 0, clear = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const Rgba p = pixel(image, x, y);
            // Sharp edges: no pixel half covered, and nothing coloured where it is clear.
            if (p[3] == 0) {
                EXPECT_EQ(p, (Rgba{0, 0, 0, 0})) << x << ", " << y;
                ++clear;
            } else {
                EXPECT_EQ(p[3], 255) << x << ", " << y;
                ++opaque;
            }
            // The camera faces the viewer: each column is its mirror's, about the centre line
            // x = 32.5 of a picture whose column 0 is margin.
            if (x > 0) {
                EXPECT_EQ(p, pixel(image, 64 - x, y)) << x << ", " << y;
            }
        }
    }
    EXPECT_GT(opaque, 64 * 64 / 4) << "the picture fills a good part of the square";
    EXPECT_GT(clear, 64 * 64 / 4) << "the square's background shows";
    for (const auto& [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}})
        EXPECT_EQ(pixel(image, x, y)[3], 0) << "corner " << x << ", " << y;
}

TEST(IconImage, ShowsMoreThanOneColour) {
    const platform::RgbaImage image = app::build_icon_image();
    const Rgba centre = pixel(image, 32, 36);
    int other = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const Rgba p = pixel(image, x, y);
            other += p[3] == 255 && p != centre;
        }
    EXPECT_GT(other, 0) << "a lens that stands out from the body";
}

}  // namespace
