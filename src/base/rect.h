// An axis-aligned rectangle of whole pixels: where a picture sits in a frame, or the part of a
// frame that is shown.
#pragma once

namespace base {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace base
