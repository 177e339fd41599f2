// Icon images at the sizes a desktop asks for, shared by every platform's tray.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/area_overlap.h"
#include "platform/tray.h"

namespace platform {

// Scales by area: each target pixel sums the source pixels its row and column shares cover,
// weighted by the product of their overlaps, then divides by the source area for alpha and by the
// summed weighted alpha for colour.
RgbaImage scale_image(const RgbaImage& image, int width, int height) {
    if (width < 1 || height < 1) throw std::invalid_argument("image size below 1 pixel");
    if (image.width < 1 || image.height < 1 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4)
        throw std::invalid_argument("image pixels do not match its size");
    const auto columns = base::area_overlaps(image.width, width);
    const auto rows = base::area_overlaps(image.height, height);
    // Kept 64-bit, as are the sums, so large images do not overflow them.
    const std::uint64_t area = static_cast<std::uint64_t>(image.width) * image.height;

    RgbaImage out{width, height,
                  std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 4)};
    // Written row by row, four bytes per pixel, matching the RGBA layout `out` was sized for.
    std::uint8_t* target = out.pixels.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, target += 4) {
            std::uint64_t alpha = 0, colour[3] = {0, 0, 0};
            for (const base::AreaShare& row : rows[static_cast<size_t>(y)]) {
                const std::uint8_t* line =
                    &image.pixels[static_cast<size_t>(row.source) * image.width * 4];
                for (const base::AreaShare& column : columns[static_cast<size_t>(x)]) {
                    const std::uint8_t* p = line + static_cast<size_t>(column.source) * 4;
                    // Weighting by alpha keeps the colour of transparent pixels out: opaque red
                    // and transparent blue with equal weights give pure red.
                    const std::uint64_t a =
                        static_cast<std::uint64_t>(row.overlap * column.overlap) * p[3];
                    alpha += a;
                    for (int c = 0; c < 3; ++c) colour[c] += a * p[c];
                }
            }
            // Rounded to the nearest; the colour is the alpha-weighted mean, so it stays straight.
            target[3] = static_cast<std::uint8_t>((alpha + area / 2) / area);
            // A fully transparent result has no weighted colour to divide by, so it is set to
            // black.
            for (int c = 0; c < 3; ++c)
                target[c] = alpha ? static_cast<std::uint8_t>((colour[c] + alpha / 2) / alpha) : 0;
        }
    }
    return out;
}

}  // namespace platform
