// Counts and indexes held in int (image sides, sample numbers) as the standard library's size
// type, for values known not to be negative.
#pragma once

#include <cstddef>

namespace base {

constexpr std::size_t to_size(int n) {
    return static_cast<std::size_t>(n);
}

}  // namespace base
