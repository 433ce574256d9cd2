#include "timing/beats_and_tempo.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "events/event_table.hpp"
#include "midi/reader.hpp"
#include "support/smf_writer.hpp"
#include "support/timed.hpp"

using namespace smfw;
using testing_support::line_of;

namespace {

// d = 480 and 4/4 at 0, the leading track holding `more` and ending at 7680
// (14 bars); a second track with `other` when it is given.
Bytes four_four(std::vector<At> more, std::vector<At> other = {}) {
    more.insert(more.begin(), at(0, time_signature(4, 2)));
    more.push_back(at(7680, end_of_track()));
    if (other.empty()) return smf(1, 480, {track_at(more)});
    other.push_back(at(7680, end_of_track()));
    return smf(1, 480, {track_at(more), track_at(other)});
}

std::string table_text(const Bytes& file) {
    tactrel::EventTable t = tactrel::midi_to_csv(file);
    tactrel::BarGrid g = tactrel::build_bar_grid(t);
    return tactrel::beats_and_tempo_text(tactrel::build_beats_and_tempo(t, g));
}

}  // namespace

TEST(BeatsAndTempo, OneTempoGivesARowPerBar) {
    std::string text = table_text(four_four({
        at(0, tempo(500000)),                // 120 bpm
        at(0, key_signature(0, false)),      // C major
    }));
    EXPECT_EQ(line_of(text, 0), ",拍子位置,時間,拍子分子,拍子分母,1小節長さ,テンポ,調,長調/短調,絶対時間");
    EXPECT_EQ(line_of(text, 1), "0,1.1.0,0,4,4,1920,120.0,0,major,0.0");
    EXPECT_EQ(line_of(text, 2), "1,2.1.0,1920,4,4,1920,120.0,0,major,2.0");
    EXPECT_EQ(line_of(text, 14), "13,14.1.0,24960,4,4,1920,120.0,0,major,26.0");
    EXPECT_EQ(line_of(text, 15), "");
}

TEST(BeatsAndTempo, TempoChangeInsideABarAndTheRunningSum) {
    std::string text = table_text(four_four({
        at(0, tempo(500000)),     // 120 bpm
        at(2400, tempo(600000)),  // 100 bpm on beat 2 of bar 2
    }));
    const char* expected[] = {
        "0,1.1.0,0,4,4,1920,120.0,0,0,0.0",
        "1,2.1.0,1920,4,4,1920,120.0,0,0,2.0",
        "2,2.2.0,2400,4,4,1920,100.0,0,0,2.5",
        "3,3.1.0,3840,4,4,1920,100.0,0,0,4.3",
        "4,4.1.0,5760,4,4,1920,100.0,0,0,6.699999999999999",
        "5,5.1.0,7680,4,4,1920,100.0,0,0,9.1",
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(line_of(text, i + 1), expected[i]);
}

TEST(BeatsAndTempo, TempoIsRoundedToTwoDecimals) {
    // The rounded tempo times the first bar: 4 quarters at 60 / tempo seconds.
    struct Case {
        std::uint32_t us_per_quarter;
        const char* bar2;
    };
    const Case cases[] = {
        {500000, "1,2.1.0,1920,4,4,1920,120.0,0,0,2.0"},
        {461538, "1,2.1.0,1920,4,4,1920,130.0,0,0,1.8461538461538463"},    // 130.00013000012999
        {768000, "1,2.1.0,1920,4,4,1920,78.12,0,0,3.0721966205837172"},    // exactly 78.125: ties to even
        {153600, "1,2.1.0,1920,4,4,1920,390.63,0,0,0.614392135780662"},   // 390.62500000000006
        {666667, "1,2.1.0,1920,4,4,1920,90.0,0,0,2.6666666666666665"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.us_per_quarter);
        EXPECT_EQ(line_of(table_text(four_four({at(0, tempo(c.us_per_quarter))})), 2), c.bar2);
    }
}

TEST(BeatsAndTempo, TempoRowLabels) {
    struct Case {
        const char* name;
        Bytes file;
        std::size_t line;
        const char* row;
    };
    const Case cases[] = {
        {"6/8, change at 1700",
         smf(1, 480, {track_at({
                         at(0, time_signature(6, 3)),  // 6/8 at tick 0
                         at(0, tempo(500000)),         // 120 bpm
                         at(1700, tempo(500000)),      // bar 2, beat 2, 20 ticks in
                         at(2880, end_of_track()),
                     })}),
         3, "2,2.2.20,1700,6,8,1440,120.0,0,0,1.7708333333333333"},
        {"a beat that is no whole number of ticks",
         smf(1, 75, {track_at({
                        at(0, time_signature(6, 4)),  // 6/16: bar of 112 ticks, beat 18.666666666666668
                        at(0, tempo(500000)),         // 120 bpm
                        at(56, tempo(500000)),        // beat 3, not 4: the floor of the exact quotient
                        at(112, end_of_track()),
                    })}),
         2, "1,1.3.18,56,6,16,112,120.0,0,0,0.37333333333333335"},
        {"a tempo before bar 1 lies in the pickup, with bar 1's meter",
         smf(1, 480, {track_at({
                         at(0, tempo(500000)),            // 120 bpm
                         at(960, tempo(600000)),          // 100 bpm, a bar of 3/4 before bar 1
                         at(1920, time_signature(3, 2)),  // 3/4: bar 1
                         at(1920, end_of_track()),
                     })}),
         2, "1,0.2.0,960,3,4,1440,100.0,0,0,1.0"},
        {"a tempo past the last bar counts on in the last bar",
         smf(1, 480, {track_at({
                          at(0, time_signature(4, 2)),     // 4/4 at tick 0
                          at(0, tempo(500000)),            // 120 bpm
                          at(3840, time_signature(0, 2)),  // 0/4: the grid ends after bar 2
                          at(3840, end_of_track()),
                      }),
                      track_at({
                          at(5000, tempo(500000)),  // 3080 ticks after bar 2's start
                          at(5000, end_of_track()),
                      })}),
         3, "2,2.7.200,5000,4,4,1920,120.0,0,0,5.208333333333334"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line_of(table_text(c.file), c.line), c.row);
    }
}

// The key signatures of all tracks are gathered by tick: where those of one
// tick agree the key is taken there, where they disagree none is; every row
// carries the key in force at its own tick.
TEST(BeatsAndTempo, RowsCarryTheKeyInForceAtTheirTick) {
    struct Case {
        const char* name;
        std::uint64_t first_tempo;
        std::vector<At> keys;        // in the leading track
        std::vector<At> other_keys;  // in a second track
        const char* bar2;
        const char* bar3;
        const char* tempo_row;  // 3.2.0, inside bar 3
        const char* bar4;
    };
    const Case cases[] = {
        {"alone at bar 3", 0, {at(3840, key_signature(-3, true))}, {}, "0,0", "-3,minor", "-3,minor", "-3,minor"},
        {"repeated in two tracks at bar 3: taken once", 0, {at(3840, key_signature(-3, true))},
         {at(3840, key_signature(-3, true))}, "0,0", "-3,minor", "-3,minor", "-3,minor"},
        {"two that disagree at bar 3: neither, the key before stays", 0,
         {at(0, key_signature(1, false)), at(3840, key_signature(-3, true))}, {at(3840, key_signature(2, false))},
         "1,major", "1,major", "1,major", "1,major"},
        {"the same key in another mode disagrees", 0, {at(3840, key_signature(-3, true))},
         {at(3840, key_signature(-3, false))}, "0,0", "0,0", "0,0", "0,0"},
        {"inside bar 3: from its own tick", 0, {at(4000, key_signature(-3, true))}, {}, "0,0", "0,0", "-3,minor",
         "-3,minor"},
        {"at tick 1 while bar 1 starts at 0", 0, {at(1, key_signature(2, false))}, {}, "2,major", "2,major", "2,major",
         "2,major"},
        {"at a bar before the first tempo", 1920, {at(0, key_signature(1, false))}, {}, "1,major", "1,major",
         "1,major", "1,major"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<At> conductor = {at(c.first_tempo, tempo(500000))};  // 120 bpm
        conductor.insert(conductor.end(), c.keys.begin(), c.keys.end());
        std::stable_sort(conductor.begin(), conductor.end(), [](const At& x, const At& y) { return x.tick < y.tick; });
        conductor.push_back(at(4320, tempo(500000)));  // bar 3, beat 2
        std::string text = table_text(four_four(conductor, c.other_keys));
        std::size_t bar2 = c.first_tempo == 0 ? 2 : 1;  // the line of bar 2's row
        const std::pair<const char*, const char*> rows[] = {
            {",2.1.0,", c.bar2}, {",3.1.0,", c.bar3}, {",3.2.0,", c.tempo_row}, {",4.1.0,", c.bar4}};
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            std::string line = line_of(text, bar2 + i);
            EXPECT_THAT(line, testing::HasSubstr(rows[i].first));
            EXPECT_THAT(line, testing::HasSubstr(std::string(",120.0,") + rows[i].second + ","));
        }
    }
}

TEST(BeatsAndTempo, TempoListInTableOrder) {
    // Track 2's tempo at 960 comes after track 1's at 3840 in the list: the
    // entry at 3840 gets no range ([3840, 960) is empty), the one at 960 a
    // tempo row back in bar 1 and then bars 2 on a second time.
    std::string text = table_text(smf(1, 480, {track_at({
                                                   at(0, time_signature(4, 2)),  // 4/4 at tick 0
                                                   at(0, tempo(500000)),         // 120 bpm
                                                   at(3840, tempo(600000)),      // 100 bpm at bar 3
                                                   at(3840, end_of_track()),
                                               }),
                                               track_at({
                                                   at(960, tempo(1000000)),  // 60 bpm, earlier but later in the list
                                                   at(3840, end_of_track()),
                                               })}));
    const char* expected[] = {
        "0,1.1.0,0,4,4,1920,120.0,0,0,0.0",
        "1,2.1.0,1920,4,4,1920,120.0,0,0,2.0",
        "2,1.3.0,960,4,4,1920,60.0,0,0,1.0",  // ticks and time run backward
        "3,2.1.0,1920,4,4,1920,60.0,0,0,3.0",
        "4,3.1.0,3840,4,4,1920,60.0,0,0,7.0",
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(line_of(text, i + 1), expected[i]);
    EXPECT_EQ(line_of(text, 14), "13,12.1.0,21120,4,4,1920,60.0,0,0,43.0");
    EXPECT_EQ(line_of(text, 15), "");
}

// Under the last tempo the bars run to the end of the grid, past tick
// 9,999,999 as before it: ten bars after the end of the track.
TEST(BeatsAndTempo, BarsUnderTheLastTempoRunToTheEndOfTheGrid) {
    struct Case {
        const char* name;
        std::vector<At> tempos;
        const char* last_bar_row;  // of bar 5219, the grid's last
    };
    const Case cases[] = {
        {"one tempo from tick 0", {at(0, tempo(500000))}, "5218,5219.1.0,10018560,4,4,1920,120.0,0,0,10436.0"},
        {"the last tempo change before tick 9999999",
         {at(0, tempo(500000)), at(9999360, tempo(1000000))},  // 120 bpm, then 60 from bar 5209
         "5218,5219.1.0,10018560,4,4,1920,60.0,0,0,10456.0"},
        {"the last tempo change inside a bar past it",
         {at(0, tempo(500000)), at(10000800, tempo(1000000))},  // 60 bpm from 5209.4.0
         "5219,5219.1.0,10018560,4,4,1920,60.0,0,0,10454.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<At> events = {at(0, time_signature(4, 2))};  // 4/4 at tick 0
        events.insert(events.end(), c.tempos.begin(), c.tempos.end());
        events.push_back(at(10001280, end_of_track()));  // the start of bar 5210
        std::string text = table_text(smf(1, 480, {track_at(events)}));
        EXPECT_THAT(text, testing::HasSubstr(",5209.1.0,9999360,"));
        EXPECT_THAT(text, testing::HasSubstr(",5210.1.0,10001280,"));
        std::size_t rows = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
        EXPECT_EQ(line_of(text, rows), c.last_bar_row);
    }
}

TEST(BeatsAndTempo, DefaultsAndFailures) {
    // No Tempo record: 120.0 from tick 0.
    EXPECT_EQ(line_of(table_text(four_four({})), 2), "1,2.1.0,1920,4,4,1920,120.0,0,0,2.0");

    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    const Case cases[] = {
        {"tempo of 0", four_four({at(0, tempo(0))}), "row 3: Tempo of 0 microseconds"},
        {"too many rows",
         smf(1, 1, {track_at({
                        at(0, time_signature(1, 2)),   // 1/4 with 1 tick a quarter: a bar a tick
                        at(0, tempo(500000)),          // 120 bpm
                        at(1, tempo(500000)),          // a range of 20 million bars from here
                        at(100000000, end_of_track()),
                    }),
                    track_at({
                        at(20000000, tempo(500000)),
                        at(20000000, end_of_track()),
                    })}),
         "more than 10000000 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tactrel::EventTable t = tactrel::midi_to_csv(c.file);
        tactrel::BarGrid g = tactrel::build_bar_grid(t);
        EXPECT_THAT([&] { tactrel::build_beats_and_tempo(t, g); },
                    testing::ThrowsMessage<tactrel::Error>(testing::HasSubstr(c.message)));
    }
}
