#pragma once

#include <cstddef>
#include <cstdint>

namespace tactrel {

// The index of the first element greater than `value` in the ascending
// a[0, n), as std::upper_bound gives it, found without a branch on the data:
// lookups of unrelated ticks defeat branch prediction. Each step keeps
// [lo, lo + n] around the answer.
inline std::size_t upper_bound_index(const std::int64_t* a, std::size_t n, std::int64_t value) {
    std::size_t lo = 0;
    while (n > 1) {
        std::size_t half = n / 2;
        lo = a[lo + half - 1] <= value ? lo + half : lo;
        n -= half;
    }
    return lo + (n == 1 && a[lo] <= value ? 1 : 0);
}

}  // namespace tactrel
