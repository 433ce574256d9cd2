#include "timing/exact.hpp"

#include <charconv>
#include <cmath>

namespace tactrel {

double round_two_decimals(double v) {
    if (!std::isfinite(v)) return v;
    // to_chars with a precision prints the correctly rounded decimal of the
    // exact binary value; reading it back gives the nearest double.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    double out = 0;
    std::from_chars(buf, res.ptr, out);
    return out;
}

double tempo_bpm(std::int64_t us_per_quarter) {
    return round_two_decimals(60 / (static_cast<double>(us_per_quarter) * 0.000001));
}

}  // namespace tactrel
