#include "timing/beats_and_tempo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "support/records.hpp"

using testing_support::line_of;
using testing_support::table_from_records;

namespace {

// 4/4 at 0 with d = 480, the leading track ending at 7680 (14 bars), plus `more` records of track 1.
std::string four_four(const std::string& more) {
    return "0, 0, Header, 1, 1, 480\n"
           "1, 0, Start_track\n"
           "1, 0, Time_signature, 4, 2, 24, 8\n" +
           more + "1, 7680, End_track\n0, 0, End_of_file\n";
}

std::string table_text(const std::string& records) {
    tactrel::EventTable t = table_from_records(records);
    tactrel::BarGrid g = tactrel::build_bar_grid(t);
    return tactrel::beats_and_tempo_text(tactrel::build_beats_and_tempo(t, g));
}

}  // namespace

TEST(BeatsAndTempo, OneTempoGivesARowPerBar) {
    std::string text = table_text(four_four("1, 0, Tempo, 500000\n1, 0, Key_signature, 0, \"major\"\n"));
    EXPECT_EQ(line_of(text, 0), ",拍子位置,時間,拍子分子,拍子分母,1小節長さ,テンポ,調,長調/短調,絶対時間");
    EXPECT_EQ(line_of(text, 1), "0,1.1.0,0,4,4,1920,120.0,0,major,0.0");
    EXPECT_EQ(line_of(text, 2), "1,2.1.0,1920,4,4,1920,120.0,0,major,2.0");
    EXPECT_EQ(line_of(text, 14), "13,14.1.0,24960,4,4,1920,120.0,0,major,26.0");
    EXPECT_EQ(line_of(text, 15), "");
}

TEST(BeatsAndTempo, TempoChangeInsideABarAndTheRunningSum) {
    std::string text = table_text(four_four("1, 0, Tempo, 500000\n1, 2400, Tempo, 600000\n"));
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

TEST(BeatsAndTempo, TempoRowLabels) {
    struct Case {
        const char* name;
        std::string records;
        std::size_t line;
        const char* row;
    };
    const Case cases[] = {
        {"6/8, change at 1700",
         "0, 0, Header, 1, 1, 480\n1, 0, Time_signature, 6, 3, 24, 8\n1, 0, Tempo, 500000\n"
         "1, 1700, Tempo, 500000\n1, 2880, End_track\n",
         3, "2,2.2.20,1700,6,8,1440,120.0,0,0,1.7708333333333333"},
        {"a tempo before bar 1 lies in the pickup, with bar 1's meter",
         "0, 0, Header, 1, 1, 480\n1, 0, Tempo, 500000\n1, 960, Tempo, 600000\n"
         "1, 1920, Time_signature, 3, 2, 24, 8\n1, 1920, End_track\n",
         2, "1,0.2.0,960,3,4,1440,100.0,0,0,1.0"},
        {"a tempo after the last bar start counts on in the last bar",
         "0, 0, Header, 1, 1, 480\n1, 0, Time_signature, 4, 2, 24, 8\n1, 0, Tempo, 500000\n"
         "1, 0, End_track\n2, 40000, Tempo, 500000\n2, 0, End_track\n",
         11, "10,10.48.160,40000,4,4,1920,120.0,0,0,41.66666666666667"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line_of(table_text(c.records), c.line), c.row);
    }
}

TEST(BeatsAndTempo, KeySignaturesCountOnlyAloneAtABarStart) {
    struct Case {
        const char* name;
        std::string keys;
        const char* bar4;
        const char* bar5;
    };
    const Case cases[] = {
        {"taken at bar 5", "1, 7680, Key_signature, -3, \"minor\"\n", "0,0", "-3,minor"},
        {"taken at bar 1 and bar 5", "1, 0, Key_signature, 1, \"major\"\n1, 7680, Key_signature, -3, \"minor\"\n",
         "1,major", "-3,minor"},
        {"two at bar 5: neither", "1, 7680, Key_signature, -3, \"minor\"\n1, 7680, Key_signature, 2, \"major\"\n",
         "0,0", "0,0"},
        {"inside a bar: never", "1, 100, Key_signature, 4, \"major\"\n", "0,0", "0,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = table_text(four_four("1, 0, Tempo, 500000\n" + c.keys));
        EXPECT_THAT(line_of(text, 4), testing::HasSubstr(std::string(",120.0,") + c.bar4 + ","));
        EXPECT_THAT(line_of(text, 5), testing::HasSubstr(std::string(",120.0,") + c.bar5 + ","));
    }
}

TEST(BeatsAndTempo, TempoListInTableOrder) {
    // Track 2's tempo at 960 comes after track 1's at 3840 in the list: the
    // entry at 3840 gets no range ([3840, 960) is empty), the one at 960 a
    // tempo row back in bar 1 and then bars 2 on a second time.
    std::string text = table_text(
        "0, 0, Header, 1, 2, 480\n"
        "1, 0, Time_signature, 4, 2, 24, 8\n"
        "1, 0, Tempo, 500000\n"
        "1, 3840, Tempo, 600000\n"
        "1, 3840, End_track\n"
        "2, 960, Tempo, 1000000\n"
        "2, 3840, End_track\n");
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

TEST(BeatsAndTempo, LastRowBeforeTick9999999) {
    std::string text = table_text(
        "0, 0, Header, 1, 1, 480\n1, 0, Time_signature, 4, 2, 24, 8\n1, 0, Tempo, 500000\n1, 10001280, End_track\n");
    EXPECT_THAT(line_of(text, 5209), testing::StartsWith("5208,5209.1.0,9999360,"));
    EXPECT_EQ(line_of(text, 5210), "");
}

TEST(BeatsAndTempo, DefaultsAndFailures) {
    // No Tempo record: 120.0 from tick 0.
    EXPECT_EQ(line_of(table_text(four_four("")), 2), "1,2.1.0,1920,4,4,1920,120.0,0,0,2.0");

    struct Case {
        const char* name;
        std::string records;
        const char* message;
    };
    const Case cases[] = {
        {"tempo of 0", four_four("1, 0, Tempo, 0\n"), "row 3: Tempo of 0 microseconds"},
        {"too many rows", "0, 0, Header, 1, 1, 1\n1, 0, Time_signature, 1, 2, 24, 8\n1, 0, Tempo, 500000\n"
                          "1, 1, Tempo, 500000\n1, 100000000, End_track\n2, 20000000, Tempo, 500000\n",
         "more than 10000000 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tactrel::EventTable t = table_from_records(c.records);
        tactrel::BarGrid g = tactrel::build_bar_grid(t);
        EXPECT_THAT([&] { tactrel::build_beats_and_tempo(t, g); },
                    testing::ThrowsMessage<tactrel::Error>(testing::HasSubstr(c.message)));
    }
}
