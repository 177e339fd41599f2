/*
 * Builds the area table in integers by walking each target span over the source spans it meets and
 * recording each nonzero overlap.
 */
#include "base/area_overlap.h"

#include <algorithm>

#include "base/sizes.h"

namespace base {

std::vector<std::vector<AreaShare>> area_overlaps(int from, int to) {
    std::vector<std::vector<AreaShare>> out(to_size(to));
    for (int j = 0; j < to; ++j) {
        const std::int64_t begin = std::int64_t{j} * from, end = begin + from;
        auto& shares = out[to_size(j)];
        // Starts at the source holding the target's start; e.g. from 3 to 2, target 1 spans [3,6),
        // and sources 1 and 2 give overlaps 1 and 2, which add up to 3.
        for (auto i = static_cast<int>(begin / to); i < from && std::int64_t{i} * to < end; ++i) {
            const std::int64_t lo = std::max(begin, std::int64_t{i} * to);
            const std::int64_t hi = std::min(end, std::int64_t{i + 1} * to);
            if (hi > lo) shares.push_back({i, hi - lo});
        }
    }
    return out;
}

}  // namespace base
