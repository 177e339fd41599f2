#include "streamer/picture_fit.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace streamer {

namespace {

bool quarter_turned(const Picture& picture) {
    return picture.rotation % 180 != 0;
}

// A length as an exact fraction of pixels, so that a box is the same on every machine.
struct Exact {
    std::int64_t num;
    std::int64_t den;
};

// Width over height of one stored pixel as shown.
Exact pixel_aspect(const Picture& picture) {
    const Ratio r = picture.sample_aspect;
    if (r.num > 0 && r.den > 0) return {r.num, r.den};
    return {1, 1};
}

// The shown picture's width and height, upright, in the same unit.
Exact upright_aspect(const Picture& picture) {
    const Exact pixel = pixel_aspect(picture);
    Exact aspect{picture.width * pixel.num, picture.height * pixel.den};
    if (quarter_turned(picture)) std::swap(aspect.num, aspect.den);
    return aspect;
}

// `exact` rounded to the nearest even number (halves up), at least 2.
std::int64_t even_rounded(Exact exact) {
    return std::max<std::int64_t>(2, 2 * ((exact.num + exact.den) / (2 * exact.den)));
}

// A side of `exact` pixels rounded to an even number, at least 2, at most `full`; within a
// pixel of `full` it is `full`, so that a side that fills the camera (or the frame) fills it
// whole, even an odd one.
int even_side(Exact exact, int full) {
    if (exact.num >= (full - std::int64_t{1}) * exact.den) return full;
    return static_cast<int>(std::clamp<std::int64_t>(even_rounded(exact), std::min(2, full), full));
}

// The even offset that centres `side` within `full`: the margins differ by two pixels at most,
// the first the smaller when they must differ by two.
int centred(int side, int full) {
    return (full - side + 1) / 4 * 2;
}

}  // namespace

Size shown_size(const Picture& picture) {
    const Exact pixel = pixel_aspect(picture);
    // No bound but int's: the camera refuses a size it cannot take.
    const auto side = [](Exact exact) {
        return static_cast<int>(std::min<std::int64_t>(even_rounded(exact), INT_MAX - 1));
    };
    Size size{side({std::int64_t{picture.width} * pixel.num, pixel.den}),
              side({picture.height, 1})};
    if (quarter_turned(picture)) std::swap(size.width, size.height);
    return size;
}

FitPlan plan_fit(Fit fit, int width, int height, const Picture& picture) {
    if (width <= 0 || height <= 0 || picture.width <= 0 || picture.height <= 0)
        throw std::invalid_argument("a fit needs positive sizes");
    const Rect whole_camera{0, 0, width, height};
    const Rect whole_frame{0, 0, picture.width, picture.height};
    if (fit == Fit::stretch) return {whole_camera, whole_frame};
    const Exact aspect = upright_aspect(picture);
    // Wider than the camera: aspect.num / aspect.den > width / height.
    const bool wider = aspect.num * height > aspect.den * width;
    if (fit == Fit::contain) {
        const int w = wider ? width : even_side({height * aspect.num, aspect.den}, width);
        const int h = wider ? even_side({width * aspect.den, aspect.num}, height) : height;
        return {{centred(w, width), centred(h, height), w, h}, whole_frame};
    }
    // Cover: the part of the shown picture the camera shows along its overflowing side, in the
    // stored frame, whose sides a quarter turn swaps.
    const bool across = wider != quarter_turned(picture);  // the stored frame's width is cut
    const bool turned = quarter_turned(picture);
    Rect crop = whole_frame;
    // The shown side that overflows keeps the share (camera's aspect) / (picture's aspect) of
    // itself, or its inverse; in stored pixels, with the pixel's shape.
    const Exact pixel = pixel_aspect(picture);
    if (across) {
        // Stored width shown: the height's worth of the camera's other side.
        const Exact exact = turned ? Exact{std::int64_t{picture.height} * height * pixel.den,
                                           std::int64_t{width} * pixel.num}
                                   : Exact{std::int64_t{picture.height} * width * pixel.den,
                                           std::int64_t{height} * pixel.num};
        crop.width = even_side(exact, picture.width);
        crop.x = centred(crop.width, picture.width);
    } else {
        const Exact exact = turned ? Exact{std::int64_t{picture.width} * width * pixel.num,
                                           std::int64_t{height} * pixel.den}
                                   : Exact{std::int64_t{picture.width} * height * pixel.num,
                                           std::int64_t{width} * pixel.den};
        crop.height = even_side(exact, picture.height);
        crop.y = centred(crop.height, picture.height);
    }
    return {whole_camera, crop};
}

}  // namespace streamer
