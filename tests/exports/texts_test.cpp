#include "exports/texts.hpp"

#include <gtest/gtest.h>

#include "support/records.hpp"

using testing_support::timed;

TEST(TextTables, RowsInTableOrderWithTimesAndPositions) {
    auto t = timed(
        "0, 0, Header, 1, 2, 480\n"
        "1, 0, Time_signature, 4, 2, 24, 8\n"
        "1, 0, Tempo, 500000\n"
        "1, 3840, Text_t, \"Verse 1\"\n"
        "1, 2410, Marker_t, \"A\"\n"
        "1, 7680, End_track\n"
        "2, 0, Text_t, \"Intro, part A\"\n"
        "2, 5000, Lyric_t, \"la\"\n"
        "2, 5000, Text_t, \"a,b\"\n"
        "2, 7680, End_track\n");
    EXPECT_EQ(tactrel::text_table_text(t->table, t->conv, tactrel::RecordType::Text_t),
              ",0,1,2,3,4\n"
              "0,3840,4.0,0:04:00,3.1.0,Verse 1\n"
              "1,0,0.0,0:00:00,1.1.0,Intro\n"
              "2,5000,5.208333333333333,0:05:20,3.3.200,\"a,b\"\n");
    EXPECT_EQ(tactrel::text_table_text(t->table, t->conv, tactrel::RecordType::Marker_t),
              ",0,1,2,3,4\n"
              "0,2410,2.5104166666666665,0:02:51,2.2.10,A\n");
}

TEST(TextTables, NoEventsGiveTheEmptyTable) {
    auto t = timed("0, 0, Header, 1, 1, 480\n1, 0, Tempo, 500000\n1, 0, End_track\n");
    EXPECT_EQ(tactrel::text_table_text(t->table, t->conv, tactrel::RecordType::Text_t), "\"\"\n");
    EXPECT_EQ(tactrel::text_table_text(t->table, t->conv, tactrel::RecordType::Marker_t), "\"\"\n");
}
