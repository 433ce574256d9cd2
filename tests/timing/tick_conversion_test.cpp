#include "timing/tick_conversion.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/records.hpp"

using testing_support::label;
using testing_support::timed;

namespace {

struct Case {
    std::int64_t tick;
    double seconds;
    const char* position;
};

void expect_conversions(const std::string& records, std::initializer_list<Case> cases) {
    auto t = timed(records);
    for (const Case& c : cases) {
        tactrel::TimeAndPosition tp = tactrel::get_times_t_d(t->conv, c.tick);
        EXPECT_EQ(tp.t_zettai, c.seconds) << "tick " << c.tick;
        EXPECT_EQ(label(tp.hyousi), c.position) << "tick " << c.tick;
    }
}

const std::string fourteen_bars =
    "0, 0, Header, 1, 1, 480\n"
    "1, 0, Time_signature, 4, 2, 24, 8\n"
    "1, 0, Tempo, 500000\n"
    "1, 7680, End_track\n";

}  // namespace

TEST(TickConversion, FourFourAtOneTwenty) {
    expect_conversions(fourteen_bars, {
                                          {0, 0.0, "1.1.0"},
                                          {1920, 2.0, "2.1.0"},
                                          {2400, 2.5, "2.2.0"},
                                          {2410, 2.5104166666666665, "2.2.10"},
                                          {25000, 26.041666666666668, "14.1.40"},  // the last row is in effect
                                          {30000, 31.25, "14.11.240"},             // beats count on from bar 14
                                      });
    // When a track ends at 30000 the grid grows to hold it.
    expect_conversions(fourteen_bars + "2, 30000, End_track\n", {{30000, 31.25, "16.3.240"}});
}

TEST(TickConversion, TimedFromTheTempoRowCountedFromTheBar) {
    expect_conversions(fourteen_bars + "2, 2400, Tempo, 600000\n2, 0, End_track\n",
                       {{2880, 3.1, "2.3.0"}, {2400, 2.5, "2.2.0"}, {3840, 4.3, "3.1.0"}});
}

TEST(TickConversion, BeatsCountOnPastTheNumerator) {
    expect_conversions(
        "0, 0, Header, 1, 1, 480\n1, 0, Time_signature, 6, 3, 24, 8\n1, 0, Tempo, 500000\n"
        "1, 2000, Time_signature, 2, 2, 24, 8\n1, 7680, End_track\n",
        {{1700, 1.7708333333333333, "1.8.20"}, {2000, 2.0833333333333335, "2.1.0"}});
}

TEST(TickConversion, FloorOfTheExactQuotient) {
    // d = 75, 6/16: bar length 112, beat 18.666666666666668; 56 is 1.3.18, not 1.4.0.
    expect_conversions("0, 0, Header, 1, 1, 75\n1, 0, Time_signature, 6, 4, 24, 8\n1, 0, Tempo, 500000\n1, 0, End_track\n",
                       {{56, 0.37333333333333335, "1.3.18"}, {112, 0.7466666666666667, "2.1.0"}});
}

TEST(TickConversion, TicksWithoutABarRowUseTheirContainingBar) {
    // The table begins with a tempo row inside bar 1: a tick before it takes
    // the first row (time runs back from it), and ticks up to bar 2 have no
    // bar row at or before them.
    expect_conversions(
        "0, 0, Header, 1, 1, 480\n1, 0, Time_signature, 4, 2, 24, 8\n1, 960, Tempo, 500000\n1, 3840, End_track\n",
        {{0, -1.0, "1.1.0"}, {480, -0.5, "1.2.0"}, {1200, 0.25, "1.3.240"}, {1920, 1.0, "2.1.0"}});
    // Bar 1 at 1920 after a tempo at 0: ticks before bar 1 are in the pickup,
    // also after the pickup's tempo row "0.1.0".
    expect_conversions(
        "0, 0, Header, 1, 1, 480\n1, 0, Tempo, 500000\n1, 1920, Time_signature, 4, 2, 24, 8\n1, 1920, End_track\n",
        {{0, 0.0, "0.1.0"}, {100, 0.10416666666666667, "0.1.100"}, {1920, 2.0, "1.1.0"}, {2400, 2.5, "1.2.0"}});
    // A pickup row labelled "-1.1.0" stands before tick 0; tick 0 is still
    // placed by the pickup rule.
    expect_conversions(
        "0, 0, Header, 1, 2, 480\n1, 3840, Time_signature, 4, 2, 24, 8\n1, 3840, End_track\n"
        "2, 0, Tempo, 500000\n2, 0, End_track\n",
        {{0, 0.0, "-1.1.0"}, {2000, 2.0833333333333335, "0.1.80"}});
}

TEST(TickConversion, ClockText) {
    struct ClockCase {
        double seconds;
        const char* text;
    };
    const ClockCase cases[] = {
        {0, "0:00:00"},       {5.37, "0:05:37"},      {59.999, "0:59:99"},  {61.5, "1:01:50"},
        {125.125, "2:05:12"}, {3600.25, "60:00:25"},  {0.29, "0:00:28"},    {-0.5, "-1:59:50"},
    };
    for (const ClockCase& c : cases) EXPECT_EQ(tactrel::get_time(c.seconds), c.text) << c.seconds;
}

// The lookups by binary search give what the literal rules give, on tables
// whose ticks go backward (tempo records in later tracks).
TEST(TickConversion, LookupsMatchTheLiteralRules) {
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        std::string records = "0, 0, Header, 1, 3, 96\n1, 0, Time_signature, 3, 2, 24, 8\n";
        std::uniform_int_distribution<int> tick(0, 4000), key(-7, 7);
        records += "1, " + std::to_string(tick(rng)) + ", Tempo, 500000\n";
        for (int k = 0; k < 12; ++k) {
            if (k % 4 == 0) records += "1, " + std::to_string(k * 288) + ", Key_signature, " + std::to_string(key(rng)) + ", \"major\"\n";
        }
        records += "1, 2000, End_track\n";
        for (int tr = 2; tr <= 3; ++tr) {
            for (int k = 0; k < 6; ++k) {
                records += std::to_string(tr) + ", " + std::to_string(tick(rng)) + ", Tempo, " +
                           std::to_string(300000 + 1000 * tick(rng)) + "\n";
            }
            records += std::to_string(tr) + ", 4000, End_track\n";
        }
        auto t = timed(records);
        const auto& rows = t->beats;
        for (std::int64_t q = -100; q < 5000; q += 7) {
            // Row in effect: the row before the first row with a greater tick.
            std::size_t first_greater = rows.size();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (rows[i].tick > q) {
                    first_greater = i;
                    break;
                }
            }
            std::size_t j = first_greater == 0 ? 0 : first_greater - 1;
            double expected = rows[j].t_zettai + 60.0 / rows[j].tempo * (static_cast<double>(q - rows[j].tick) / 96);
            ASSERT_EQ(tactrel::get_times_t_d(t->conv, q).t_zettai, expected) << "tick " << q;
            // Key row: the last row in table order with a tick not above q.
            bool found = false;
            std::int64_t literal = 0;
            for (const auto& r : rows) {
                if (r.tick <= q) {
                    literal = r.chou;
                    found = true;
                }
            }
            std::int64_t fast = 0;
            ASSERT_EQ(tactrel::key_at(t->conv, q, fast), found) << "tick " << q;
            if (found) {
                ASSERT_EQ(fast, literal) << "tick " << q;
            }
        }
    }
}
