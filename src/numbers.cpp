#include "numbers.hpp"

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>


namespace tactrel {
namespace {

// The shortest digits of a finite v >= 0 from std::to_chars, shaped to the
// table format.
char* write_to_chars_shaped(char* p, double v) {
    // 1. The shortest round-trip digits, in scientific form: d[.ddd]e±XX.
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e_at = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    // 2. Exponent form outside [1e-4, 1e16): the scientific text is it.
    if (v != 0 && (exponent < -4 || exponent >= 16)) {
        std::memcpy(p, sci.data(), sci.size());
        return p + sci.size();
    }

    // 3. Plain form from the same digits.
    std::string_view mant = sci.substr(0, e_at);
    if (mant.front() == '-') {
        *p++ = '-';
        mant.remove_prefix(1);
    }
    char digits[24];
    std::size_t nd = 0;
    for (char c : mant) {
        if (c != '.') digits[nd++] = c;
    }
    auto put = [&](const char* s, std::size_t n) {
        std::memcpy(p, s, n);
        p += n;
    };
    if (exponent >= 0) {
        std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (nd <= whole) {
            put(digits, nd);
            std::memset(p, '0', whole - nd);
            p += whole - nd;
            put(".0", 2);
        } else {
            put(digits, whole);
            *p++ = '.';
            put(digits + whole, nd - whole);
        }
    } else {
        put("0.", 2);
        std::memset(p, '0', static_cast<std::size_t>(-exponent - 1));
        p += -exponent - 1;
        put(digits, nd);
    }
    return p;
}

using u128 = unsigned __int128;

// 10^0 .. 10^21: a scale of up to 21 places.
constexpr std::array<u128, 22> wide_powers_of_ten = [] {
    std::array<u128, 22> t{};
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
}();

// Fixed point with 68 bits of fraction, in which write_shortest_fraction
// holds v scaled by 10^places, for each exponent e in [-66, -1]: places gives
// 17 digits at least (floor(log10(v)) is log10_low or one more), half_gap is
// half the gap between doubles of that exponent, 10^places * 2^(e-1), in
// those units (e >= -66 keeps it whole).
constexpr int point = 68;
struct FractionScale {
    u128 half_gap;
    int places;
};
constexpr std::array<FractionScale, 66> fraction_scales = [] {
    std::array<FractionScale, 66> t{};
    for (int e = -66; e <= -1; ++e) {
        int log10_low = ((e + 52) * 78913) >> 18;  // floor of about log10(2^(e + 52))
        int places = 16 - log10_low;
        t[static_cast<std::size_t>(e + 66)] =
            FractionScale{wide_powers_of_ten[static_cast<std::size_t>(places)] << (point - 1 + e), places};
    }
    return t;
}();

// Writes the 8 decimal digits of x < 10^8, leading zeros included.
void write_8_digits(char* p, std::uint32_t x) {
    std::uint32_t high = x / 10000, low = x % 10000;
    std::memcpy(p, digit_pairs + 2 * (high / 100), 2);
    std::memcpy(p + 2, digit_pairs + 2 * (high % 100), 2);
    std::memcpy(p + 4, digit_pairs + 2 * (low / 100), 2);
    std::memcpy(p + 6, digit_pairs + 2 * (low % 100), 2);
}

// The shortest text that reads back as v, for v in [1e-4, 2^53) and not
// whole: the plain form, which is most of the numbers in the tables. The
// same text as std::to_chars gives, found in exact integer arithmetic:
// v = m * 2^e and its rounding interval, the reals that read back as v, are
// scaled by 10^P (P decimal places are always enough for 17 digits); then a
// place is dropped while a multiple of ten still lies in the interval. Of
// the candidates left the one nearest v is taken, a tie to the even one.
// `whole` is v's whole part.
char* write_shortest_fraction(char* p, double v, std::uint64_t whole) {
    // 1. v = m * 2^e, e in [-66, -1]. A double reads as v from halfway to its
    // neighbours on, the ends included when m is even (ties go to the even
    // mantissa); below a power of two the lower neighbour is half as far.
    auto bits = std::bit_cast<std::uint64_t>(v);
    constexpr std::uint64_t hidden = std::uint64_t{1} << 52;
    std::uint64_t m = (bits & (hidden - 1)) | hidden;
    int e = static_cast<int>(bits >> 52) - 1075;
    bool ends_in = m % 2 == 0;

    // 2. Scaled by 10^places, in fixed point with 68 bits of fraction: v is
    // x, half the gap to a neighbour is `half_gap`, the interval is
    // [low, high]. v * 10^places stays below 10^18 < 2^60, so every value
    // fits 128 bits.
    const u128 fraction_bits = (u128{1} << point) - 1;
    const FractionScale& scale = fraction_scales[static_cast<std::size_t>(e + 66)];
    int places = scale.places;
    u128 half_gap = scale.half_gap;
    u128 x = u128{2 * m} * half_gap;
    u128 high = x + half_gap;
    u128 low = x - (m == hidden ? half_gap / 2 : half_gap);
    // The whole numbers c with c / 10^places in the interval, and v's own.
    std::uint64_t c_min = static_cast<std::uint64_t>(low >> point) + ((low & fraction_bits) != 0 || !ends_in);
    std::uint64_t c_max = static_cast<std::uint64_t>(high >> point) - ((high & fraction_bits) == 0 && !ends_in);
    auto c = static_cast<std::uint64_t>(x >> point);
    u128 rest = x & fraction_bits, half = u128{1} << (point - 1);
    bool round_up = rest > half;
    bool tie = rest == half;

    // 3. Drop places while the interval holds a multiple of ten; keep what
    // rounding needs: the last digit dropped and whether all after it were 0.
    bool rest_zero = rest == 0;
    unsigned dropped = 0;
    int drops = 0;
    for (;;) {
        std::uint64_t next_max = c_max / 10;
        if (next_max * 10 < c_min) break;  // no multiple of ten left in the interval
        std::uint64_t next_min = (c_min + 9) / 10;
        if (drops > 0) rest_zero = rest_zero && dropped == 0;
        dropped = static_cast<unsigned>(c % 10);
        c /= 10;
        c_min = next_min;
        c_max = next_max;
        ++drops;
    }
    if (drops > 0) {
        round_up = dropped > 5 || (dropped == 5 && !rest_zero);
        tie = dropped == 5 && rest_zero;
    }
    places -= drops;

    // 4. The candidate nearest v, ties to even.
    if (round_up || (tie && c % 2 == 1)) ++c;
    c = std::clamp(c, c_min, c_max);

    // 5. The text: the whole part, a point, then the fraction's `places`
    // digits. The interval lies between two whole numbers (a whole number in
    // it would have been the shortest text), so every candidate has v's own
    // whole part, and places is at most 16 when that part is not 0.
    std::uint64_t fraction = whole == 0 ? c : c - whole * powers_of_ten[static_cast<std::size_t>(places)];
    p = write_int(p, static_cast<std::int64_t>(whole));
    *p++ = '.';
    char* end = p + places;
    char* q = end;
    int left = places;
    for (; left >= 8; left -= 8) {
        q -= 8;
        write_8_digits(q, static_cast<std::uint32_t>(fraction % 100000000));
        fraction /= 100000000;
    }
    write_digits_before(q, fraction, left);
    return end;
}

// NaN, infinities and the sign; then `finite` writes the magnitude.
template <class Finite>
char* write_any_double(char* p, double v, Finite finite) {
    if (std::isnan(v)) {
        std::memcpy(p, "nan", 3);
        return p + 3;
    }
    if (std::signbit(v)) {
        *p++ = '-';
        v = -v;
    }
    if (std::isinf(v)) {
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    return finite(p, v);
}

[[maybe_unused]] char* write_fast(char* p, double v) {
    if (v < 0x1p53) {
        auto whole = static_cast<std::int64_t>(v);
        if (static_cast<double>(whole) == v) {
            // Every whole double below 2^53 is its own shortest text.
            p = write_int(p, whole);
            std::memcpy(p, ".0", 2);
            return p + 2;
        }
        if (v >= 1e-4) return write_shortest_fraction(p, v, static_cast<std::uint64_t>(whole));
    }
    return write_to_chars_shaped(p, v);
}

}  // namespace

char* write_double_to_chars(char* p, double v) { return write_any_double(p, v, write_to_chars_shaped); }

char* write_double(char* p, double v) {
#ifdef TACTREL_TO_CHARS_DOUBLES
    return write_double_to_chars(p, v);
#else
    return write_any_double(p, v, write_fast);
#endif
}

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

char* write_time(char* p, double x) {
    auto m = static_cast<std::int64_t>(floor_div(x, 60.0));
    double s = x - static_cast<double>(m) * 60;
    auto s_f = static_cast<std::int64_t>(floor_div(s, 1.0));
    auto ss = static_cast<std::int64_t>(std::trunc((s - static_cast<double>(s_f)) * 100));
    p = write_int(p, m);
    *p++ = ':';
    if (s_f >= 0 && s_f < 10) *p++ = '0';
    p = write_int(p, s_f);
    *p++ = ':';
    if (ss >= 0 && ss < 10) *p++ = '0';
    return write_int(p, ss);
}

std::string get_time(double x) {
    char buf[max_time_chars];
    return std::string(buf, static_cast<std::size_t>(write_time(buf, x) - buf));
}

void put_int(std::string& out, std::int64_t v) {
    char buf[max_int_chars];
    out.append(buf, static_cast<std::size_t>(write_int(buf, v) - buf));
}

void put_double(std::string& out, double v) {
    char buf[max_double_chars];
    out.append(buf, static_cast<std::size_t>(write_double(buf, v) - buf));
}

}  // namespace tactrel
