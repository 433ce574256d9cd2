#include "timing/exact.hpp"

#include <gtest/gtest.h>

#include <cmath>

TEST(FloorDivision, IntegersRoundTowardMinusInfinity) {
    struct Case {
        std::int64_t a, b, q;
    };
    const Case cases[] = {{7, 2, 3}, {-7, 2, -4}, {7, -2, -4}, {-7, -2, 3}, {-960, 1920, -1}, {-1920, 1920, -1}, {0, 5, 0}};
    for (const Case& c : cases) EXPECT_EQ(tactrel::floor_div(c.a, c.b), c.q) << c.a << " // " << c.b;
}

TEST(FloorDivision, DoublesTakeTheFloorOfTheExactQuotient) {
    struct Case {
        double x, y, q;
    };
    const Case cases[] = {
        {56, 112.0 / 6, 2},          // 56 / 18.666666666666668 rounds to 3.0, the exact quotient is below 3
        {1700, 240, 7},              // 6/8 beats counting on past the numerator
        {480, 480, 1},
        {-1, 60, -1},
        {125.125, 60, 2},
        {0.29, 1, 0},
        {-0.5, 1, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(tactrel::floor_div(c.x, c.y), c.q) << c.x << " // " << c.y;
    EXPECT_EQ(std::floor(56 / (112.0 / 6)), 3.0);  // why the plain floor is wrong
}

TEST(TempoRounding, TwoDecimalsTiesToEvenOnTheExactValue) {
    struct Case {
        std::int64_t us;
        double bpm;
    };
    const Case cases[] = {
        {500000, 120.0},
        {461538, 130.0},   // 130.00013000012999
        {768000, 78.12},   // exactly 78.125: the tie goes to the even digit
        {153600, 390.63},  // 390.62500000000006, just above the tie
        {600000, 100.0},
        {666667, 90.0},
        {16777215, 3.58},
        {1, 60000000.0},
    };
    for (const Case& c : cases) EXPECT_EQ(tactrel::tempo_bpm(c.us), c.bpm) << c.us;
}
