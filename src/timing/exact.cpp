#include "timing/exact.hpp"

#include <charconv>
#include <cmath>

namespace tactrel {

double floor_div(double x, double y) {
    // Whole numbers below 2^53 (a tick delta by a beat of whole ticks, the
    // usual case) divide exactly as integers: fmod is then exact, and so is
    // the quotient of the multiple x - r by y. A quotient of 0 takes the sign
    // of x / y, as below.
    constexpr double exact_limit = 0x1p53;
    if (std::fabs(x) < exact_limit && std::fabs(y) < exact_limit && y != 0) {
        auto xi = static_cast<std::int64_t>(x);
        auto yi = static_cast<std::int64_t>(y);
        if (static_cast<double>(xi) == x && static_cast<double>(yi) == y) {
            std::int64_t q = floor_div(xi, yi);
            return q != 0 ? static_cast<double>(q) : std::copysign(0.0, x / y);
        }
    }
    double r = std::fmod(x, y);
    double q = (x - r) / y;
    if (r != 0 && ((y < 0) != (r < 0))) q -= 1.0;
    if (q != 0) {
        double f = std::floor(q);
        if (q - f > 0.5) f += 1.0;
        return f;
    }
    return std::copysign(0.0, x / y);
}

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
