/*
 * Checks how a bar grid is built from a Standard MIDI File: each test writes a small file, turns
 * it into an event table, builds the grid and compares it with expected bars. The grid stores runs
 * of equal bars as spans, which bars_of expands into one B per bar so whole layouts compare with
 * ==. Cases cover bar length per meter, cut bars, meters from the leading or another track, the
 * 4/4 default, the bars that run on past the last track end, and the errors raised when no usable
 * grid results.
 */
#include "timing/bar_grid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "events/event_table.hpp"
#include "midi/reader.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;
using tactrel::BarGrid;

namespace {

// One bar as plain numbers: its number, start tick, meter and length in ticks; the defaulted ==
// compares all five fields, so EXPECT_EQ on vectors of B checks a whole layout at once.
struct B {
    std::int64_t number, start, numerator, denominator, length;
    bool operator==(const B&) const = default;
};

// Bar i of a span starts at start + i * length and is numbered first_number + i, so a 4/4 span at
// 480 ticks a quarter, starting at 0 with count 3, gives bars at 0, 1920 and 3840.
std::vector<B> bars_of(const BarGrid& g) {
    std::vector<B> out;
    for (const auto& s : g.spans) {
        for (std::int64_t i = 0; i < s.count; ++i) {
            out.push_back(B{s.first_number + i, s.start + i * s.length, s.numerator, s.denominator, s.length});
        }
    }
    return out;
}

// Runs the whole path from file bytes: the file becomes an event table, and the grid is built from
// that table.
BarGrid grid_of(const Bytes& file) { return tactrel::build_bar_grid(tactrel::midi_to_csv(file)); }

}  // namespace

TEST(BarGrid, FourFourTenBarsPastTheEnd) {
    BarGrid g = grid_of(smf(1, 480, {track_at({
                                        at(0, time_signature(4, 2)),  // 4/4 at tick 0
                                        at(7680, end_of_track()),     // after 4 bars
                                    })}));
    std::vector<B> expected;
    // Bar k+1 starts at 1920 * k; the track ends at 7680, where bar 5 starts, and the expected
    // bars go nine past it to bar 14.
    for (int k = 0; k < 14; ++k) expected.push_back(B{k + 1, 1920 * k, 4, 4, 1920});
    EXPECT_EQ(bars_of(g), expected);
    EXPECT_EQ(g.d, 480);
}

TEST(BarGrid, ACutBarGetsNoBarOfItsOwn) {
    // Ticks 1440 to 1999 are the tail of bar 1.
    BarGrid g = grid_of(smf(1, 480, {track_at({
                                        at(0, time_signature(6, 3)),     // 6/8 at tick 0
                                        at(2000, time_signature(2, 2)),  // 2/4 inside bar 2's place
                                        at(7680, end_of_track()),
                                    })}));
    // 6/8 at 480 gives 1440-tick bars; bar 2 would need ticks 1440 to 2880, but the 2/4 at 2000
    // comes first, so numbering resumes at 2000. The end at 7680 falls in bar 7 (6800 to 7760),
    // and nine more bars make 16.
    std::vector<B> expected = {{1, 0, 6, 8, 1440}};
    for (int i = 0; i < 15; ++i) expected.push_back(B{2 + i, 2000 + 960 * i, 2, 4, 960});
    EXPECT_EQ(bars_of(g), expected);
}

TEST(BarGrid, BarLengthsByMeter) {
    struct Case {
        int division, numerator, power;
        std::int64_t length;
    };
    // Each length is division * 4 * numerator / 2^power cut to a whole tick: 480 * 4 * 5 / 16 =
    // 600 for 5/16, and 75 * 4 * 6 / 16 = 112.5 gives 112.
    const Case cases[] = {
        {480, 4, 2, 1920}, {480, 3, 2, 1440}, {480, 6, 3, 1440}, {480, 2, 2, 960}, {480, 7, 3, 1680},
        {480, 5, 4, 600},  {480, 2, 1, 1920},
        {75, 6, 4, 112},  // 112.5 ticks cut to 112
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.numerator) + "/2^" + std::to_string(c.power) + " d=" + std::to_string(c.division));
        BarGrid g = grid_of(smf(1, c.division, {track_at({
                                                   at(0, time_signature(static_cast<std::uint8_t>(c.numerator),
                                                                        static_cast<std::uint8_t>(c.power))),
                                                   at(0, end_of_track()),
                                               })}));
        ASSERT_EQ(g.spans.size(), 1u);
        EXPECT_EQ(g.spans[0].length, c.length);
        EXPECT_EQ(g.spans[0].denominator, 1 << c.power);
    }
}

TEST(BarGrid, OnlyTheLeadingTrackSetsTheMeter) {
    // The second signature at the same tick is the one in force; track 2's
    // 3/4 has no effect, but its end stretches the grid (the file's end).
    BarGrid g = grid_of(smf(1, 480, {track_at({
                                         at(0, time_signature(2, 2)),  // 2/4, replaced at once
                                         at(0, time_signature(4, 2)),  // 4/4 at tick 0
                                         at(0, end_of_track()),
                                     }),
                                     track_at({
                                         at(0, time_signature(3, 2)),  // 3/4 outside the leading track
                                         at(19200, end_of_track()),    // after 10 bars of 4/4
                                     })}));
    std::vector<B> bars = bars_of(g);
    ASSERT_EQ(bars.size(), 20u);  // 10 bars fill the music, ten more past it
    // Every bar is 1920 ticks, so neither the replaced 2/4 nor track 2's 3/4 shaped any bar.
    for (const B& b : bars) EXPECT_EQ(b.length, 1920);
}

TEST(BarGrid, TrackEndingAtZeroGivesExactlyTenBars) {
    BarGrid g = grid_of(smf(1, 480, {track_at({
                                        at(0, time_signature(4, 2)),  // 4/4 at tick 0
                                        at(0, end_of_track()),
                                    })}));
    std::vector<B> bars = bars_of(g);
    ASSERT_EQ(bars.size(), 10u);
    // With the end at tick 0 inside bar 1, the last bar is bar 10 at 9 * 1920 = 17280.
    EXPECT_EQ(bars.back(), (B{10, 17280, 4, 4, 1920}));
}

// A leading track without a time signature takes those of the track that
// holds the first one after it, at their ticks; with none anywhere, 4/4 from
// tick 0. The grid still reaches ten bars past the last End_track.
TEST(BarGrid, MeterFromAnotherTrackOrFourFour) {
    const Bytes conductor = track_at({
        at(0, tempo(500000)),  // 120 bpm, no meter
        at(0, end_of_track()),
    });
    struct Case {
        const char* name;
        Bytes file;
        std::vector<B> some;  // the first bar, one more, and the last
        std::size_t count;
    };
    // In the first case the 3/4 and 6/8 bars are both 288 ticks at 96, and the end at 1152 is
    // where bar 5 starts, giving 14. In the second, bars start at 96, and 768 lies in bar 3 (672
    // to 960), giving 12.
    const Case cases[] = {
        {"meter in track 2", smf(1, 96, {conductor, track_at({
                                                        at(0, time_signature(3, 2)),    // 3/4
                                                        at(576, time_signature(6, 3)),  // 6/8 after two bars
                                                        at(1152, end_of_track()),
                                                    }),
                                                    track_at({
                                                        at(0, time_signature(2, 2)),  // 2/4: not this track's
                                                        at(1152, end_of_track()),
                                                    })}),
         {B{1, 0, 3, 4, 288}, B{3, 576, 6, 8, 288}, B{14, 3744, 6, 8, 288}}, 14},
        {"the first signature after the leading track is in track 3",
         smf(1, 96, {conductor, track_at({at(768, end_of_track())}), track_at({
                                                                       at(96, time_signature(3, 2)),  // 3/4 at 96
                                                                       at(768, end_of_track()),
                                                                   })}),
         {B{1, 96, 3, 4, 288}, B{2, 384, 3, 4, 288}, B{12, 3264, 3, 4, 288}}, 12},
        {"no signature anywhere", smf(1, 96, {conductor, track_at({at(768, end_of_track())})}),
         {B{1, 0, 4, 4, 384}, B{2, 384, 4, 4, 384}, B{12, 4224, 4, 4, 384}}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<B> bars = bars_of(grid_of(c.file));
        ASSERT_EQ(bars.size(), c.count);
        EXPECT_EQ(bars.front(), c.some[0]);
        // Bars come out numbered from 1 in order, so bar n sits at index n - 1.
        EXPECT_EQ(bars[static_cast<std::size_t>(c.some[1].number - 1)], c.some[1]);
        EXPECT_EQ(bars.back(), c.some[2]);
    }
}

TEST(BarGrid, FarEndUnderAShortBarIsOneSpan) {
    // Bars of one tick, a trillion of them: one run of bars, not a bar each.
    BarGrid g = grid_of(smf(1, 4, {track_at({
                                      at(0, time_signature(1, 4)),               // 1/16, one tick a bar
                                      at(1'000'000'000'000, end_of_track()),     // past 3725 rests
                                  })}));
    // Only the span is checked, since bars_of would build one B per bar here. 1/16 at 4 ticks a
    // quarter gives 4 * 4 / 16 = 1 tick; the end at 10^12 lies in bar 10^12 + 1, and nine more
    // give the count.
    ASSERT_EQ(g.spans.size(), 1u);
    const tactrel::BarSpan& s = g.spans[0];
    EXPECT_EQ((B{s.first_number, s.start, s.numerator, s.denominator, s.length}), (B{1, 0, 1, 16, 1}));
    EXPECT_EQ(s.count, 1'000'000'000'010);
}

TEST(BarGrid, ZeroLengthSignatureEndsTheBarsBeforeIt) {
    // 4/4 bars until 3840, nothing under 0/4, 3/4 from 5000 on.
    BarGrid g = grid_of(smf(1, 480, {track_at({
                                        at(0, time_signature(4, 2)),     // 4/4 at tick 0
                                        at(3840, time_signature(0, 2)),  // 0/4: bars of 0 ticks
                                        at(5000, time_signature(3, 2)),  // 3/4
                                        at(5000, end_of_track()),
                                    })}));
    std::vector<B> bars = bars_of(g);
    // Bars 1 and 2 fill 0 to 3840, the 0/4 stretch up to 5000 holds no bar, and the end at 5000 is
    // where bar 3 starts, so the grid stops at bar 12.
    ASSERT_EQ(bars.size(), 12u);
    EXPECT_EQ(bars[1], (B{2, 1920, 4, 4, 1920}));
    EXPECT_EQ(bars[2], (B{3, 5000, 3, 4, 1440}));
}

TEST(BarGrid, UnusableDivisionsAndEmptyGridsFail) {
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    const Bytes four_four = track_at({
        at(0, time_signature(4, 2)),  // 4/4 at tick 0
        at(0, end_of_track()),
    });
    // In the last two cases the division is 1: 1/64 gives 4 / 64 of a tick, cut to 0, and the
    // 4-tick 4/4 bar cannot finish before the 1/8 at tick 2, whose own bars are cut to 0.
    const Case cases[] = {
        {"SMPTE division", smf(1, -6360, {four_four}), "the division is -6360 (SMPTE time code)"},
        {"zero division", smf(1, 0, {four_four}), "the division is 0"},
        {"numerator 0", smf(1, 480, {track_at({
                                        at(0, time_signature(0, 2)),  // 0/4
                                        at(0, end_of_track()),
                                    })}),
         "no bar could be laid out: every time signature of the leading track gives bars of 0 ticks"},
        {"bar cut to 0 ticks", smf(1, 1, {track_at({
                                             at(0, time_signature(1, 6)),  // 1/64 with 1 tick a quarter
                                             at(0, end_of_track()),
                                         })}),
         "no bar could be laid out: every time signature"},
        {"no whole bar before a signature of 0 ticks", smf(1, 1, {track_at({
                                                              at(0, time_signature(4, 2)),  // 4/4: bars of 4 ticks
                                                              at(2, time_signature(1, 3)),  // 1/8: bars of 0 ticks
                                                              at(2, end_of_track()),
                                                          })}),
         "no bar could be laid out: no time signature of the leading track lasts a whole bar before the next one, "
         "and the last gives bars of 0 ticks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // HasSubstr lets a case give only the start of a longer message, as the cut-to-0 case
        // does.
        EXPECT_THAT([&] { grid_of(c.file); }, testing::ThrowsMessage<tactrel::Error>(testing::HasSubstr(c.message)));
    }
}
