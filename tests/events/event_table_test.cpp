// The event table as all.csv shows it: the reader's records cleaned (split
// at ", ", double quotes deleted, Latin-1 as UTF-8), one row each in reader
// order, every row as wide as the widest.

#include "events/all_csv.hpp"
#include "events/event_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "midi/reader.hpp"
#include "support/smf_writer.hpp"
#include "support/timed.hpp"

using namespace smfw;
using testing_support::line_of;

namespace {

// Converts an in-memory MIDI file to its event table and renders it as the all.csv text, with the
// heading line of column numbers first.
std::string all_csv(const Bytes& file) { return tactrel::event_table_text(tactrel::midi_to_csv(file)); }

}  // namespace

TEST(AllCsv, TextFieldsAreCleaned) {
    struct Case {
        const char* name;
        Bytes event;
        // The expected line starts with the table's row number, then the track, the tick and the
        // record type.
        const char* row;  // the event's line; the Header row makes every row 6 cells wide at least
    };
    // Copies a string's bytes into a Bytes value, so a meta event can carry a text byte for byte.
    auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    const Case cases[] = {
        {"plain text", text("Verse 1"), "2,1,0,Text_t,Verse 1,,"},
        {"a comma and a blank split the text", text("Intro, part A"), "2,1,0,Text_t,Intro,part A,"},
        {"doubled quotes vanish", text("say \"hi\""), "2,1,0,Text_t,say hi,,"},
        {"quotes vanish, the split stays", marker("say \"hi\", \"there\""), "2,1,0,Marker_t,say hi,there,"},
        {"a comma without a blank is quoted", text("a,b"), "2,1,0,Text_t,\"a,b\",,"},
        {"two separators give an empty cell", text(", , x"), "2,1,0,Text_t,,,x"},
        {"only the comma before the blank splits", text(",, ,"), "2,1,0,Text_t,\",\",\",\","},
        {"a quote between comma and blank: no split", meta(0x01, bytes(",\" a")), "2,1,0,Text_t,\", a\",,"},
        {"Latin-1 becomes UTF-8", meta(0x01, {'c', 'a', 'f', 0xE9}), "2,1,0,Text_t,caf\xC3\xA9,,"},
        {"control bytes stay octal escapes", meta(0x01, {'a', '\n', 'b', '\r', 0x7F, 0xA0, 0xA1, 0xFF}),
         "2,1,0,Text_t,a\\012b\\015\\177\\240\xC2\xA1\xC3\xBF,,"},
        {"a backslash stays doubled", text("a\\b"), "2,1,0,Text_t,a\\\\b,,"},
        {"blanks at both ends stay", track_name(" end "), "2,1,0,Title_t, end ,,"},
        {"empty text", text(""), "2,1,0,Text_t,,,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each event sits alone at tick 0 of track 1, just before the end of the track, so its row
        // is always row 2.
        std::string csv = all_csv(smf(1, 480, {track_at({
                                                  at(0, c.event),
                                                  at(0, end_of_track()),
                                              })}));
        // The event's line follows the heading line, the Header row and the Start_track row.
        EXPECT_EQ(line_of(csv, 3), c.row);
    }
}

// Checks the whole table, not one line, so both the row order and the padding of every short row
// show up.
TEST(AllCsv, RowsInReaderOrderAsWideAsTheWidest) {
    // Track 2's events come after all of track 1, though earlier in time.
    EXPECT_EQ(all_csv(smf(1, 480, {track_at({
                                       at(0, time_signature(4, 2)),   // the widest record: 7 cells
                                       at(0, tempo(500000)),          // 120 bpm
                                       at(0, key_signature(-3, true)),  // E flat minor
                                       at(1920, end_of_track()),
                                   }),
                                   track_at({
                                       at(0, note_on(0, 60, 100)),
                                       at(480, note_off(0, 60)),
                                       at(480, {0xC1, 5}),  // program change: 5 cells
                                       at(480, end_of_track()),
                                   })})),
              ",0,1,2,3,4,5,6\n"
              "0,0,0,Header,1,2,480,\n"
              "1,1,0,Start_track,,,,\n"
              "2,1,0,Time_signature,4,2,24,8\n"
              "3,1,0,Tempo,500000,,,\n"
              "4,1,0,Key_signature,-3,minor,,\n"
              "5,1,1920,End_track,,,,\n"
              "6,2,0,Start_track,,,,\n"
              "7,2,0,Note_on_c,0,60,100,\n"
              "8,2,480,Note_off_c,0,60,64,\n"
              "9,2,480,Program_c,1,5,,\n"
              "10,2,480,End_track,,,,\n"
              "11,0,0,End_of_file,,,,\n");
}

// The 20 data bytes make the sysex record 4 + 20 = 24 cells: track, tick, type, length, then one
// cell per byte. So the heading runs from 0 to 23, and every other row is padded to that width.
// For example, Start_track has 3 cells plus 21 commas.
TEST(AllCsv, ASysexWidensEveryRow) {
    Bytes data;
    // Bytes 1 to 20 are used, so each data cell's value matches its place in the row and a shifted
    // or dropped byte would show.
    for (std::uint8_t b = 1; b <= 20; ++b) data.push_back(b);
    // The sysex row gives the length, 20, before the bytes themselves.
    std::string sysex_row = "2,1,0,System_exclusive,20";
    for (int b = 1; b <= 20; ++b) sysex_row += "," + std::to_string(b);
    EXPECT_EQ(all_csv(smf(1, 480, {track_at({
                                       at(0, sysex(data)),            // 24 cells
                                       at(0, text("a,b")),            // quoted, then padded
                                       at(0, note_on(0, 60, 100)),
                                       at(0, end_of_track()),
                                   })})),
              ",0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23\n"
              "0,0,0,Header,1,1,480" + std::string(18, ',') + "\n"
              "1,1,0,Start_track" + std::string(21, ',') + "\n" +
                  sysex_row + "\n"
              "3,1,0,Text_t,\"a,b\"" + std::string(20, ',') + "\n"
              "4,1,0,Note_on_c,0,60,100" + std::string(18, ',') + "\n"
              "5,1,0,End_track" + std::string(21, ',') + "\n"
              "6,0,0,End_of_file" + std::string(21, ',') + "\n");
}

// Only the tail of the table is compared. The ticks must run past 4294967295 without wrapping:
// End_track lands at 4294967301, that is 2^32 + 5.
TEST(AllCsv, TicksPastThirtyTwoBits) {
    // The end of the track 2^32 + 5 ticks in, after 17 rests.
    std::string csv = all_csv(smf(1, 480, {track_at({at((std::uint64_t{1} << 32) + 5, end_of_track())})}));
    // Here the widest record has 6 cells, so End_track and End_of_file are padded with three empty
    // cells.
    EXPECT_THAT(csv, testing::HasSubstr("\n"
                                        "17,1,4294967280,Control_c,15,110,0\n"
                                        "18,1,4294967300,Control_c,15,110,0\n"
                                        "19,1,4294967301,End_track,,,\n"
                                        "20,0,0,End_of_file,,,\n"));
}
