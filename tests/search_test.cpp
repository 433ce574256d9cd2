#include "search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

// Both searches against std::upper_bound: sorted arrays with runs of equal
// values, values around and outside them, hints anywhere (also past the end).
TEST(Search, UpperBoundMatchesTheStandardOne) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::size_t n = rng() % 40;
        std::vector<std::int64_t> a(n);
        for (auto& v : a) v = static_cast<std::int64_t>(rng() % 20) - 5;
        std::sort(a.begin(), a.end());
        for (std::int64_t value = -7; value <= 16; ++value) {
            auto expected = static_cast<std::size_t>(std::upper_bound(a.begin(), a.end(), value) - a.begin());
            ASSERT_EQ(tactrel::upper_bound_index(a.data(), n, value), expected) << "n " << n << " value " << value;
            for (std::size_t hint = 0; hint <= n + 1; ++hint) {
                ASSERT_EQ(tactrel::upper_bound_near(a.data(), n, value, hint), expected)
                    << "n " << n << " value " << value << " hint " << hint;
            }
        }
    }
}
