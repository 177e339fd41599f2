// Where a video's picture goes in the camera's frame: its shape as a player shows it, and for
// each fit the box it fills and the part of the stored frame it shows. Plain arithmetic, no
// decoding library, so that the tests reach every case without a video.
#pragma once

#include "base/rect.h"
#include "stream_contract/fit.h"

namespace streamer {

// How the picture fills a camera of another shape, as the settings say.
using Fit = stream_contract::Fit;

// The shape of one stored pixel as a player shows it, num:den. Zero or negative: unknown.
struct Ratio {
    int num = 1;
    int den = 1;
};

// A video's stored frames and what a player does with them.
struct Picture {
    int width = 0;        // as stored
    int height = 0;       // as stored
    Ratio sample_aspect;  // unknown: square
    int rotation = 0;     // clockwise degrees that show it upright: 0, 90, 180 or 270
};

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

using Rect = base::Rect;

// The picture's size as a player shows it: the stored width times the sample aspect ratio, the
// stored height, turned upright; each side rounded to an even number (at least 2), as the
// camera's 4:2:0 and YUYV frames need.
Size shown_size(const Picture& picture);

// The picture's place in a camera's frame.
struct FitPlan {
    // Where the picture goes, upright, in the camera's frame; the rest of the frame is black.
    // Even sides and an even position, so that the chroma of 4:2:0 and YUYV frames stays whole
    // (a side the size of the camera's is the camera's, even or not); centred within a pixel.
    Rect box;
    // The part of the stored frame the box shows: the whole frame but for "cover", which cuts
    // it evenly on the overflowing sides (even sides and position, as the box).
    Rect crop;
};

// The plan for a camera of `width` x `height` (both positive) and a picture of positive size.
// Throws std::invalid_argument otherwise.
FitPlan plan_fit(Fit fit, int width, int height, const Picture& picture);

}  // namespace streamer
