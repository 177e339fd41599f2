// Icon images at the sizes a desktop asks for, shared by every platform's tray.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/tray.h"

namespace platform {

namespace {

struct Share {
    int source;  // source pixel index
    std::uint64_t weight;
};

// Along one axis, in units of 1/(from * to) of the whole: target pixel j spans [j * from,
// (j + 1) * from) and source pixel i spans [i * to, (i + 1) * to), so every overlap is a whole
// number and each target pixel's weights add up to `from`.
std::vector<std::vector<Share>> shares(int from, int to) {
    std::vector<std::vector<Share>> out(static_cast<size_t>(to));
    for (int j = 0; j < to; ++j) {
        const std::int64_t begin = static_cast<std::int64_t>(j) * from;
        const std::int64_t end = begin + from;
        for (int i = static_cast<int>(begin / to);
             i < from && static_cast<std::int64_t>(i) * to < end; ++i) {
            const std::int64_t lo =
                std::max<std::int64_t>(begin, static_cast<std::int64_t>(i) * to);
            const std::int64_t hi =
                std::min<std::int64_t>(end, static_cast<std::int64_t>(i + 1) * to);
            if (hi > lo)
                out[static_cast<size_t>(j)].push_back({i, static_cast<std::uint64_t>(hi - lo)});
        }
    }
    return out;
}

}  // namespace

RgbaImage scale_image(const RgbaImage& image, int width, int height) {
    if (width < 1 || height < 1) throw std::invalid_argument("image size below 1 pixel");
    if (image.width < 1 || image.height < 1 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4)
        throw std::invalid_argument("image pixels do not match its size");
    const auto columns = shares(image.width, width);
    const auto rows = shares(image.height, height);
    const std::uint64_t area = static_cast<std::uint64_t>(image.width) * image.height;

    RgbaImage out{width, height,
                  std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 4)};
    std::uint8_t* target = out.pixels.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, target += 4) {
            std::uint64_t alpha = 0, colour[3] = {0, 0, 0};
            for (const Share& row : rows[static_cast<size_t>(y)]) {
                const std::uint8_t* line =
                    &image.pixels[static_cast<size_t>(row.source) * image.width * 4];
                for (const Share& column : columns[static_cast<size_t>(x)]) {
                    const std::uint8_t* p = line + static_cast<size_t>(column.source) * 4;
                    const std::uint64_t a = row.weight * column.weight * p[3];
                    alpha += a;
                    for (int c = 0; c < 3; ++c) colour[c] += a * p[c];
                }
            }
            // Rounded to the nearest; the colour is the alpha-weighted mean, so it stays straight.
            target[3] = static_cast<std::uint8_t>((alpha + area / 2) / area);
            for (int c = 0; c < 3; ++c)
                target[c] = alpha ? static_cast<std::uint8_t>((colour[c] + alpha / 2) / alpha) : 0;
        }
    }
    return out;
}

}  // namespace platform
