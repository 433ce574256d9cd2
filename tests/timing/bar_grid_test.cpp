#include "timing/bar_grid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "support/records.hpp"

using testing_support::table_from_records;
using tactrel::Bar;
using tactrel::BarGrid;

namespace {

struct B {
    std::int64_t number, start, numerator, denominator, length;
    bool operator==(const B&) const = default;
};

std::vector<B> bars_of(const BarGrid& g) {
    std::vector<B> out;
    for (const auto& s : g.spans) {
        for (std::int64_t i = 0; i < s.count; ++i) {
            Bar b = g.bar_in(s, i);
            out.push_back(B{b.number, b.start, b.numerator, b.denominator, b.length});
        }
    }
    return out;
}

BarGrid grid_of(const std::string& records) { return tactrel::build_bar_grid(table_from_records(records)); }

}  // namespace

TEST(BarGrid, FourFourTenBarsPastTheEnd) {
    BarGrid g = grid_of(
        "0, 0, Header, 1, 1, 480\n"
        "1, 0, Start_track\n"
        "1, 0, Time_signature, 4, 2, 24, 8\n"
        "1, 7680, End_track\n");
    std::vector<B> expected;
    for (int k = 0; k < 14; ++k) expected.push_back(B{k + 1, 1920 * k, 4, 4, 1920});
    EXPECT_EQ(bars_of(g), expected);
    EXPECT_EQ(g.d, 480);
}

TEST(BarGrid, ACutBarGetsNoBarOfItsOwn) {
    // 6/8 at 0, 2/4 at 2000: ticks 1440 to 1999 are the tail of bar 1.
    BarGrid g = grid_of(
        "0, 0, Header, 1, 1, 480\n"
        "1, 0, Time_signature, 6, 3, 24, 8\n"
        "1, 2000, Time_signature, 2, 2, 24, 8\n"
        "1, 7680, End_track\n");
    std::vector<B> expected = {{1, 0, 6, 8, 1440}};
    for (int i = 0; i < 15; ++i) expected.push_back(B{2 + i, 2000 + 960 * i, 2, 4, 960});
    EXPECT_EQ(bars_of(g), expected);
    EXPECT_EQ(g.containing(1700).number, 1);
    EXPECT_EQ(g.containing(2000).number, 2);
}

TEST(BarGrid, BarLengthsByMeter) {
    struct Case {
        int numerator, power;
        std::int64_t length;
    };
    const Case cases[] = {{4, 2, 1920}, {3, 2, 1440}, {6, 3, 1440}, {2, 2, 960}, {7, 3, 1680}, {5, 4, 600}, {2, 1, 1920}};
    for (const Case& c : cases) {
        BarGrid g = grid_of("0, 0, Header, 1, 1, 480\n1, 0, Time_signature, " + std::to_string(c.numerator) + ", " +
                            std::to_string(c.power) + ", 24, 8\n1, 0, End_track\n");
        EXPECT_EQ(g.spans.front().length, c.length) << c.numerator << "/2^" << c.power;
    }
    // d = 75 in 6/16: 112.5 ticks cut to 112.
    EXPECT_EQ(grid_of("0, 0, Header, 1, 1, 75\n1, 0, Time_signature, 6, 4, 24, 8\n1, 0, End_track\n").spans[0].length,
              112);
}

TEST(BarGrid, OnlyTheLeadingTrackSetsTheMeter) {
    // The second signature at the same tick is the one in force; track 2's
    // 3/4 has no effect, but its end stretches the grid (the file's end).
    BarGrid g = grid_of(
        "0, 0, Header, 1, 2, 480\n"
        "1, 0, Time_signature, 2, 2, 24, 8\n"
        "1, 0, Time_signature, 4, 2, 24, 8\n"
        "1, 0, End_track\n"
        "2, 0, Time_signature, 3, 2, 24, 8\n"
        "2, 19200, End_track\n");
    std::vector<B> bars = bars_of(g);
    ASSERT_EQ(bars.size(), 20u);  // 10 bars fill the music, ten more past it
    for (const B& b : bars) EXPECT_EQ(b.length, 1920);
}

TEST(BarGrid, TrackEndingAtZeroGivesExactlyTenBars) {
    BarGrid g = grid_of("0, 0, Header, 1, 1, 480\n1, 0, Time_signature, 4, 2, 24, 8\n1, 0, End_track\n");
    EXPECT_EQ(g.bar_count(), 10);
    EXPECT_EQ(bars_of(g).back().start, 17280);
}

TEST(BarGrid, NoTimeSignatureMeansFourFourFromZero) {
    // A signature in a later track does not count: the leading track has none.
    BarGrid g = grid_of(
        "0, 0, Header, 1, 2, 96\n"
        "1, 0, Tempo, 500000\n"
        "1, 0, End_track\n"
        "2, 0, Time_signature, 3, 2, 24, 8\n"
        "2, 768, End_track\n");
    std::vector<B> bars = bars_of(g);
    ASSERT_EQ(bars.size(), 12u);
    EXPECT_EQ(bars[0], (B{1, 0, 4, 4, 384}));
    EXPECT_EQ(bars[11], (B{12, 4224, 4, 4, 384}));
}

TEST(BarGrid, PickupBarsCountBackFromBarOne) {
    BarGrid g = grid_of("0, 0, Header, 1, 1, 480\n1, 960, Time_signature, 4, 2, 24, 8\n1, 960, End_track\n");
    struct Case {
        std::int64_t tick, number, start;
    };
    const Case cases[] = {{0, 0, -960}, {959, 0, -960}, {-961, -1, -2880}, {960, 1, 960}, {2879, 1, 960}};
    for (const Case& c : cases) {
        Bar b = g.containing(c.tick);
        EXPECT_EQ(b.number, c.number) << c.tick;
        EXPECT_EQ(b.start, c.start) << c.tick;
    }
    // Past the last bar start, the last bar's beats count on.
    EXPECT_EQ(g.containing(1'000'000).number, 10);
}

TEST(BarGrid, FarEndUnderAShortBarIsOneSpan) {
    // 1/16 with d = 4: bars of one tick, a trillion of them.
    BarGrid g = grid_of(
        "0, 0, Header, 1, 1, 4\n"
        "1, 0, Time_signature, 1, 4, 24, 8\n"
        "1, 1000000000000, End_track\n");
    ASSERT_EQ(g.spans.size(), 1u);
    EXPECT_EQ(g.bar_count(), 1000000000010);
    EXPECT_TRUE(g.is_bar_start(999999999999));
    EXPECT_EQ(g.bars_before(500), 500);
}

TEST(BarGrid, UnusableDivisionsAndEmptyGridsFail) {
    struct Case {
        const char* name;
        const char* records;
        const char* message;
    };
    const Case cases[] = {
        {"SMPTE division", "0, 0, Header, 1, 1, -6360\n1, 0, Time_signature, 4, 2, 24, 8\n1, 0, End_track\n",
         "division is -6360"},
        {"zero division", "0, 0, Header, 1, 1, 0\n1, 0, End_track\n", "division is 0"},
        {"numerator 0", "0, 0, Header, 1, 1, 480\n1, 0, Time_signature, 0, 2, 24, 8\n1, 0, End_track\n",
         "no bar could be laid out"},
        {"bar cut to 0 ticks", "0, 0, Header, 1, 1, 1\n1, 0, Time_signature, 1, 6, 24, 8\n1, 0, End_track\n",
         "no bar could be laid out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { grid_of(c.records); },
                    testing::ThrowsMessage<tactrel::Error>(testing::HasSubstr(c.message)));
    }
}

TEST(BarGrid, ZeroLengthSignatureEndsTheBarsBeforeIt) {
    // 4/4 bars until 3840, nothing under 0/4, 3/4 from 5000 on.
    BarGrid g = grid_of(
        "0, 0, Header, 1, 1, 480\n"
        "1, 0, Time_signature, 4, 2, 24, 8\n"
        "1, 3840, Time_signature, 0, 2, 24, 8\n"
        "1, 5000, Time_signature, 3, 2, 24, 8\n"
        "1, 5000, End_track\n");
    std::vector<B> bars = bars_of(g);
    ASSERT_EQ(bars.size(), 12u);
    EXPECT_EQ(bars[1], (B{2, 1920, 4, 4, 1920}));
    EXPECT_EQ(bars[2], (B{3, 5000, 3, 4, 1440}));
}
