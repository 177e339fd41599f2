// The exact table of area resampling along one side, shared by the icon's scaling and the
// streamer's area filter.
#pragma once

#include <cstdint>
#include <vector>

namespace base {

struct AreaShare {
    int source;            // the source sample
    std::int64_t overlap;  // the part of the target it covers, of `from` units in all
};

// Resampling `from` samples to `to`, in units of 1/(from * to) of the whole: target j spans
// [j * from, (j + 1) * from) and source i spans [i * to, (i + 1) * to), so every overlap is a
// whole number. Each target's shares, in source order, add up to `from`.
std::vector<std::vector<AreaShare>> area_overlaps(int from, int to);

}  // namespace base
