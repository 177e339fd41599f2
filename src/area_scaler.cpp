/*
 * Shrinks one 8-bit plane by area averaging: each output pixel is the coverage-weighted mean of
 * the source pixels its footprint overlaps, computed in floating point.
 */
#include "area_scaler.h"
#include <algorithm>
#include <cmath>
namespace streamer {
AreaScaler::AreaScaler(int sw, int sh, int w, int h) : _sw(sw), _sh(sh), _w(w), _h(h) {}
// Only shrinking, or keeping a side as it is, is covered, and the target must be non-empty.
bool AreaScaler::covers(int sw, int sh, int w, int h) {
    return w > 0 && h > 0 && w <= sw && h <= sh;
}
void AreaScaler::scale(const std::uint8_t* src, std::size_t ss, std::uint8_t* out, std::size_t os) {
    const double fx = double(_sw) / _w, fy = double(_sh) / _h;
    for (int y = 0; y < _h; ++y)
        for (int x = 0; x < _w; ++x) {
            double sum = 0, area = 0;
            // Source rows run from floor(y*fy) to ceil((y+1)*fy), clamped to the plane; e.g. 3
            // rows to 2 gives fy 1.5, and output row 1 takes rows 1 and 2 with weights 0.5 and 1.
            for (int sy = int(y * fy); sy < std::min(_sh, int(std::ceil((y + 1) * fy))); ++sy) {
                const double cy =
                    std::min<double>(sy + 1, (y + 1) * fy) - std::max<double>(sy, y * fy);
                for (int sx = int(x * fx); sx < std::min(_sw, int(std::ceil((x + 1) * fx))); ++sx) {
                    const double c = cy * (std::min<double>(sx + 1, (x + 1) * fx) -
                                           std::max<double>(sx, x * fx));
                    sum += c * src[sy * ss + sx];
                    area += c;
                }
            }
            // The weighted sum is divided by the weights actually gathered, then rounded to the
            // nearest value.
            out[y * os + x] = static_cast<std::uint8_t>(std::lround(sum / area));
        }
}
}  // namespace streamer
