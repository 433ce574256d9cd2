#pragma once

// Numbers as the tables write them: integers in decimal, doubles as the
// shortest text that reads back as the same double, shaped to the table
// format. The ground floor: every stage may use it.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tactrel {

// Room a caller leaves for one write_int and one write_double.
inline constexpr std::size_t max_int_chars = 20;
inline constexpr std::size_t max_double_chars = 32;

// "00" to "99", two characters each.
inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^0 .. 10^19, every power of ten an unsigned 64-bit number holds.
inline constexpr std::array<std::uint64_t, 20> powers_of_ten = [] {
    std::array<std::uint64_t, 20> t{};
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
}();

// The number of decimal digits of u: from its bit length, a guess that may
// be one too many, which one comparison mends.
inline int decimal_digits(std::uint64_t u) {
    int guess = ((64 - std::countl_zero(u | 1)) * 1233) >> 12;  // 1233 / 4096 is about log10(2)
    return guess + 1 - (u < powers_of_ten[static_cast<std::size_t>(guess)]);
}

// Writes the `digits` decimal digits of u (leading zeros too) before `end`,
// two at a time; 32-bit arithmetic once u fits it.
[[gnu::always_inline]] inline void write_digits_before(char* end, std::uint64_t u, int digits) {
    for (; digits >= 2 && u > UINT32_MAX; digits -= 2) {
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * (u % 100), 2);
        u /= 100;
    }
    auto w = static_cast<std::uint32_t>(u);
    for (; digits >= 2; digits -= 2) {
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * (w % 100), 2);
        w /= 100;
    }
    if (digits == 1) end[-1] = static_cast<char>('0' + w);
}

// Write a number at p and return the end of what they wrote. Caller
// guarantees the room above. Numbers below 100 (beats, offsets, pitches,
// channels: most of the numbers in the tables) are one or two characters
// looked up, the others written two digits at a time from their end.
[[gnu::always_inline]] inline char* write_int(char* p, std::int64_t v) {
    if (v >= 0 && v < 100) {
        auto x = static_cast<unsigned>(v);
        if (x < 10) {
            *p = static_cast<char>('0' + x);
            return p + 1;
        }
        std::memcpy(p, digit_pairs + 2 * x, 2);
        return p + 2;
    }
    if (v >= 0 && v < 1000) {  // offsets into a beat, bar numbers
        auto x = static_cast<unsigned>(v);
        *p = static_cast<char>('0' + x / 100);
        std::memcpy(p + 1, digit_pairs + 2 * (x % 100), 2);
        return p + 3;
    }
    auto u = static_cast<std::uint64_t>(v);
    if (v < 0) {
        *p++ = '-';
        u = 0 - u;
    }
    int digits = decimal_digits(u);
    write_digits_before(p + digits, u, digits);
    return p + digits;
}
// A double as the shortest text that reads back as the same double: a whole
// value keeps ".0", magnitudes below 1e-4 or from 1e16 take exponent form
// with a sign and two digits at least (1e-05, 1.5e-05, 1e+16).
char* write_double(char* p, double v);
// The same text from std::to_chars's shortest digits, shaped: what
// write_double writes in a build with TACTREL_FAST_DOUBLES off, and the
// reference its own search is checked against.
char* write_double_to_chars(char* p, double v);

void put_double(std::string& out, double v);
void put_int(std::string& out, std::int64_t v);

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

// A bar position "bar.beat.offset", written at `out` (caller guarantees
// max_position_chars); returns its end.
inline constexpr std::size_t max_position_chars = 3 * max_int_chars + 2;
inline char* write_position(char* out, std::int64_t bar, std::int64_t beat, std::int64_t offset) {
    out = write_int(out, bar);
    *out++ = '.';
    out = write_int(out, beat);
    *out++ = '.';
    return write_int(out, offset);
}

// Clock text of seconds: minutes, two-digit seconds, two-digit hundredths
// (truncated), joined by ":".
std::string get_time(double x);
// Writes the clock text at p (caller guarantees max_time_chars) and returns its end.
inline constexpr std::size_t max_time_chars = 3 * max_int_chars + 4;
char* write_time(char* p, double x);

}  // namespace tactrel
