#pragma once

#include <cstdint>
#include <string>

namespace tactrel {

// Floor division of integers, toward minus infinity. Caller guarantees b != 0.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Floor division of doubles: the floor of the exact quotient, as
// r = fmod(x, y); q = (x - r) / y, one less when r and y differ in sign, then
// snapped to the nearest whole number. It is not floor(x / y), which differs
// when x / y rounds up onto a whole number (56 / 18.666666666666668).
double floor_div(double x, double y);

// A tempo in beats per minute rounded to two decimals: the exact binary value
// rounded to the nearest hundredth, ties to even (78.125 gives 78.12), read
// back as the nearest double.
double round_two_decimals(double v);

// Beats per minute of a Tempo record: 60 / (m * 0.000001), rounded.
double tempo_bpm(std::int64_t us_per_quarter);

}  // namespace tactrel
