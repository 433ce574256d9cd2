#pragma once

#include <cstddef>
#include <cstdint>

namespace tactrel {

// The index of the first element greater than `value` in the ascending
// a[0, n), as std::upper_bound gives it, found without a branch on the data:
// lookups of unrelated ticks defeat branch prediction. Each step keeps
// [lo, lo + n] around the answer.
// Ticks are held in 32 or 64 bits; either compares with a 64-bit value.
template <class Tick>
std::size_t upper_bound_index(const Tick* a, std::size_t n, std::int64_t value) {
    std::size_t lo = 0;
    while (n > 1) {
        std::size_t half = n / 2;
        lo = std::int64_t{a[lo + half - 1]} <= value ? lo + half : lo;
        n -= half;
    }
    return lo + (n == 1 && std::int64_t{a[lo]} <= value ? 1 : 0);
}

// The same answer, searched outward from `hint` (a former answer) in steps
// that double, then by upper_bound_index in the stretch found: lookups in
// nearly ascending order, such as the ticks of one track, end a step or two
// from where the last one ended.
template <class Tick>
std::size_t upper_bound_near(const Tick* a, std::size_t n, std::int64_t value, std::size_t hint) {
    if (hint > n) hint = n;
    if (hint < n && std::int64_t{a[hint]} <= value) {
        // The answer lies after hint.
        std::size_t lo = hint + 1, step = 1;
        while (lo + step - 1 < n && std::int64_t{a[lo + step - 1]} <= value) {
            lo += step;
            step *= 2;
        }
        std::size_t hi = lo + step - 1 < n ? lo + step - 1 : n;
        return lo + upper_bound_index(a + lo, hi - lo, value);
    }
    // The answer is hint or lies before it.
    if (hint == 0 || std::int64_t{a[hint - 1]} <= value) return hint;
    std::size_t hi = hint - 1, step = 1;  // a[hi] > value
    while (step <= hi && std::int64_t{a[hi - step]} > value) {
        hi -= step;
        step *= 2;
    }
    std::size_t lo = step <= hi ? hi - step + 1 : 0;
    return lo + upper_bound_index(a + lo, hi - lo, value);
}

}  // namespace tactrel
