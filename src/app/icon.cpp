#include "app/icon.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace app {

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

// Fills, opaque, every pixel whose centre lies inside the shape.
class Canvas {
  public:
    explicit Canvas(platform::RgbaImage& image) : _image(image) {}

    template <typename Inside>
    void fill(int x0, int y0, int x1, int y1, Rgb colour, Inside inside) {
        for (int y = std::max(y0, 0); y <= std::min(y1, _image.height - 1); ++y) {
            for (int x = std::max(x0, 0); x <= std::min(x1, _image.width - 1); ++x) {
                if (!inside(x + 0.5, y + 0.5)) continue;
                std::uint8_t* p = &_image.pixels[(static_cast<size_t>(y) * _image.width + x) * 4];
                p[0] = colour.r;
                p[1] = colour.g;
                p[2] = colour.b;
                p[3] = 255;
            }
        }
    }

    // Boxes name their corner pixels, both inclusive: the shape spans [x0, x1 + 1).
    void rectangle(int x0, int y0, int x1, int y1, Rgb colour) {
        fill(x0, y0, x1, y1, colour, [](double, double) { return true; });
    }

    void ellipse(int x0, int y0, int x1, int y1, Rgb colour) {
        const double cx = (x0 + x1 + 1) / 2.0, cy = (y0 + y1 + 1) / 2.0;
        const double rx = (x1 - x0 + 1) / 2.0, ry = (y1 - y0 + 1) / 2.0;
        fill(x0, y0, x1, y1, colour, [=](double x, double y) {
            const double dx = (x - cx) / rx, dy = (y - cy) / ry;
            return dx * dx + dy * dy <= 1.0;
        });
    }

    void rounded_rectangle(int x0, int y0, int x1, int y1, int radius, Rgb colour) {
        // Inside when within `radius` of the rectangle shrunk by the radius on every side.
        const double left = x0 + radius, right = x1 + 1 - radius;
        const double top = y0 + radius, bottom = y1 + 1 - radius;
        fill(x0, y0, x1, y1, colour, [=](double x, double y) {
            const double dx = x < left ? left - x : (x > right ? x - right : 0.0);
            const double dy = y < top ? top - y : (y > bottom ? y - bottom : 0.0);
            return dx * dx + dy * dy <= static_cast<double>(radius) * radius;
        });
    }

  private:
    platform::RgbaImage& _image;
};

}  // namespace

platform::RgbaImage build_icon_image() {
    platform::RgbaImage image{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0)};
    Canvas canvas(image);
    canvas.rounded_rectangle(6, 14, 58, 46, 10, {70, 72, 78});  // body
    canvas.ellipse(18, 22, 46, 50, {22, 24, 28});               // lens ring, below the body
    canvas.ellipse(25, 29, 39, 43, {80, 180, 255});             // lens glass
    canvas.rectangle(28, 46, 36, 56, {70, 72, 78});             // stand, over the ring
    return image;
}

}  // namespace app
