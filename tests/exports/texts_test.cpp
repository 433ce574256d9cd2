#include "exports/texts.hpp"

#include <gtest/gtest.h>

#include "events/event_table.hpp"
#include "midi/reader.hpp"
#include "support/smf_writer.hpp"
#include "support/timed.hpp"

using namespace smfw;
using testing_support::timed;

TEST(TextTables, RowsInTableOrderWithTimesAndPositions) {
    auto t = timed(smf(1, 480, {track_at({
                                    at(0, time_signature(4, 2)),  // 4/4 at tick 0
                                    at(0, tempo(500000)),         // 120 bpm
                                    at(2410, marker("A")),        // bar 2, beat 2, 10 ticks in
                                    at(3840, text("Verse 1")),    // bar 3
                                    at(7680, marker("")),         // bar 5
                                    at(7680, end_of_track()),
                                }),
                                track_at({
                                    at(0, text("Intro, part A")),  // earlier, but after track 1's texts
                                    at(5000, lyric("la")),         // not a text event
                                    at(5000, text("a,b")),
                                    at(7680, end_of_track()),
                                })}));
    EXPECT_EQ(tactrel::text_table_text(t->table, t->conv, tactrel::RecordType::Text_t),
              ",0,1,2,3,4\n"
              "0,3840,4.0,0:04:00,3.1.0,Verse 1\n"
              "1,0,0.0,0:00:00,1.1.0,Intro\n"  // cut at ", " like every record
              "2,5000,5.208333333333333,0:05:20,3.3.200,\"a,b\"\n");
    EXPECT_EQ(tactrel::text_table_text(t->table, t->conv, tactrel::RecordType::Marker_t),
              ",0,1,2,3,4\n"
              "0,2410,2.5104166666666665,0:02:51,2.2.10,A\n"
              "1,7680,8.0,0:08:00,5.1.0,\n");
}

TEST(TextTables, NoEventsGiveTheEmptyTable) {
    auto t = timed(smf(1, 480, {track_at({
                                    at(0, tempo(500000)),   // 120 bpm
                                    at(0, lyric("words")),  // not a text event
                                    at(0, end_of_track()),
                                })}));
    EXPECT_EQ(tactrel::text_table_text(t->table, t->conv, tactrel::RecordType::Text_t), "\"\"\n");
    EXPECT_EQ(tactrel::text_table_text(t->table, t->conv, tactrel::RecordType::Marker_t), "\"\"\n");
}
