#pragma once

#include <cstdint>
#include <string>

#include "numbers.hpp"  // floor_div

namespace tactrel {


// A tempo in beats per minute rounded to two decimals: the exact binary value
// rounded to the nearest hundredth, ties to even (78.125 gives 78.12), read
// back as the nearest double.
double round_two_decimals(double v);

// Beats per minute of a Tempo record: 60 / (m * 0.000001), rounded.
double tempo_bpm(std::int64_t us_per_quarter);

}  // namespace tactrel
