// Numbers as the tables write them. The same tests run in a second test
// program built with the project's own double writer switched off
// (std::to_chars for every double), so that both forms are held to them.

#include "numbers.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using tactrel::put_double;

namespace {

std::string text_of(double v) {
    std::string s;
    put_double(s, v);
    return s;
}

std::string to_chars_text_of(double v) {
    char buf[tactrel::max_double_chars];
    return std::string(buf, tactrel::write_double_to_chars(buf, v));
}

}  // namespace

TEST(NumberDouble, CornerCases) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        // whole values keep a point and a zero
        {120.0, "120.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {2.0, "2.0"}, {-3.0, "-3.0"},
        {1e15, "1000000000000000.0"}, {9999999999999998.0, "9999999999999998.0"},
        // shortest round trip
        {0.5, "0.5"}, {0.1 + 0.2, "0.30000000000000004"}, {6.699999999999999, "6.699999999999999"},
        {2.5104166666666665, "2.5104166666666665"}, {26.041666666666668, "26.041666666666668"},
        // small: plain down to 1e-4, exponent form below
        {0.0001, "0.0001"}, {0.00012, "0.00012"}, {0.00001, "1e-05"}, {0.000015, "1.5e-05"},
        {-0.000015, "-1.5e-05"}, {5e-324, "5e-324"}, {1.2345e-100, "1.2345e-100"},
        // large: exponent form from 1e16
        {1e16, "1e+16"}, {1.5e16, "1.5e+16"}, {1e300, "1e+300"}, {-2.5e22, "-2.5e+22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_of(c.value), c.text);
    }
}

TEST(NumberDouble, ReadsBackAsTheSameDouble) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::uint64_t> bits;
    for (int i = 0; i < 100000; ++i) {
        std::uint64_t b = bits(rng);
        double v;
        std::memcpy(&v, &b, sizeof v);
        if (!std::isfinite(v)) continue;
        std::string s = text_of(v);
        double back = 0;
        auto res = std::from_chars(s.data(), s.data() + s.size(), back);
        ASSERT_EQ(res.ptr, s.data() + s.size()) << s;
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
    }
}

// In the plain range the text is the shortest fixed-form text of the value,
// as std::to_chars gives it. Values drawn to reach every case of the exact
// search: 17-digit sums of seconds, short decimals and their neighbours,
// powers of two (a narrower interval below), and large values whose last
// place is a tie between two shortest candidates.
TEST(NumberDouble, PlainFormMatchesToChars) {
    std::mt19937_64 rng(11);
    auto check = [](double v) {
        if (!(v >= 1e-4 && v < 1e16)) return;
        char buf[400];
        char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
        std::string expected(buf, end);
        if (expected.find('.') == std::string::npos) expected += ".0";
        ASSERT_EQ(text_of(v), expected);
        ASSERT_EQ(text_of(-v), "-" + expected);
    };
    for (int i = 0; i < 200000; ++i) {
        double seconds = static_cast<double>(rng() % 1000000) * (60.0 / 123.45) / 480.0;
        check(seconds);
        check(seconds + static_cast<double>(rng() % 1000) * 0.1);
        double short_decimal = static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<double>(rng() % 12));
        check(short_decimal);
        check(std::nextafter(short_decimal, 0.0));
        check(std::nextafter(short_decimal, 1e300));
        double power = std::ldexp(1.0, static_cast<int>(rng() % 67) - 13);
        check(power);
        check(std::nextafter(power, 0.0));
        check(std::nextafter(power, 1e300));
        double any = std::ldexp(1.0 + static_cast<double>(rng() >> 11) * 0x1p-53, static_cast<int>(rng() % 67) - 14);
        check(any);
        // Quarters and eighths near 2^50: two shortest candidates, equally near.
        check(std::ldexp(static_cast<double>((rng() >> 11) | (std::uint64_t{1} << 52)), -static_cast<int>(rng() % 5 + 1)));
    }
    for (double tie : {1125899906842624.25, 1125899906842624.75, 2251799813685248.5, 562949953421312.125}) check(tie);
}

// Value by value, the project's own search gives the text of std::to_chars's
// shortest digits, in every form: whole, plain, exponent, NaN and infinities.
TEST(NumberDouble, SameTextAsToChars) {
    std::mt19937_64 rng(13);
    auto check = [](double v) { ASSERT_EQ(text_of(v), to_chars_text_of(v)) << to_chars_text_of(v); };
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t b = rng();
        double v;
        std::memcpy(&v, &b, sizeof v);
        check(v);
        check(std::ldexp(1.0 + static_cast<double>(rng() >> 11) * 0x1p-53, static_cast<int>(rng() % 80) - 20));
        check(static_cast<double>(rng() % 10000000) / 1000.0);
    }
    for (double v : {0.0, -0.0, 1e-4, 1e16, 0x1p53, std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        check(v);
    }
}


TEST(NumberInt, EveryLengthAndSign) {
    auto text = [](std::int64_t v) {
        std::string s;
        tactrel::put_int(s, v);
        return s;
    };
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(text(lowest), "-9223372036854775808");
    EXPECT_EQ(text(highest), "9223372036854775807");
    // Both sides of every power of ten, and a spread of others.
    std::vector<std::int64_t> values = {0, lowest + 1, highest - 1};
    for (std::int64_t p = 1; p <= highest / 10; p *= 10) {
        for (std::int64_t v : {p - 1, p, p + 1, 10 * p - 1}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    std::mt19937_64 rng(3);
    for (int i = 0; i < 10000; ++i) values.push_back(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    for (std::int64_t v : values) {
        char buf[24];
        std::string expected(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        ASSERT_EQ(text(v), expected);
    }
}

