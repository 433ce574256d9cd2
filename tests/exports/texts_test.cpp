#include "exports/texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
              "1,0,0.0,0:00:00,1.1.0,\"Intro, part A\"\n"  // whole, quoted for its comma
              "2,5000,5.208333333333333,0:05:20,3.3.200,\"a,b\"\n");
    EXPECT_EQ(tactrel::text_table_text(t->table, t->conv, tactrel::RecordType::Marker_t),
              ",0,1,2,3,4\n"
              "0,2410,2.5104166666666665,0:02:51,2.2.10,A\n"
              "1,7680,8.0,0:08:00,5.1.0,\n");
}

TEST(TextTables, NoEventsGiveTheEmptyTable) {
    auto t = timed(smf(1, 480, {track_at({
                                    at(0, tempo(500000)),           // 120 bpm
                                    at(0, meta_text(0x07, "cue")),  // a cue point is in none of the tables
                                    at(0, end_of_track()),
                                })}));
    for (auto type : {tactrel::RecordType::Text_t, tactrel::RecordType::Marker_t, tactrel::RecordType::Lyric_t}) {
        EXPECT_EQ(tactrel::text_table_text(t->table, t->conv, type), "\"\"\n");
    }
}

// The text column holds the event's whole text in UTF-8, decoded from the
// file's text encoding, every U+0000 removed, quoted by the table's rule.
// Each case is a file of its own, so that its texts alone decide the
// encoding.
TEST(TextTables, WholeTextsDecodedFromTheFilesEncoding) {
    struct Case {
        const char* name;
        std::vector<Bytes> texts;  // lyrics, in order; the first is the one checked
        std::string cell;
    };
    auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    const Case cases[] = {
        {"comma and blank, quotes, backslash", {bytes("say \"hi\", C:\\x")}, "\"say \"\"hi\"\", C:\\x\""},
        {"NUL removed, line break kept", {Bytes{'a', 0, 'b', '\n', 'c'}}, "\"ab\nc\""},
        {"UTF-8 with a byte-order mark", {bytes("\xEF\xBB\xBF\xE9\xB3\xA9"), bytes("\xE6\x98\xA5")}, "\xE9\xB3\xA9"},
        // 紅葉 / 作曲：日本古謡 in Shift-JIS: uchardet names it.
        {"Shift-JIS",
         {bytes("\x8D\x67\x97\x74"), bytes("\x8D\xEC\x8B\xC8\x81\x46\x93\xFA\x96\x7B\x8C\xC3\x97\x77"),
          bytes("\x82\xA0\x82\xEA\x82\xC8\x82\xC9\x82\xA9\x82\xED\x82\xA2\x82\xA2")},
         "\xE7\xB4\x85\xE8\x91\x89"},
        // Not UTF-8 and too little for the detector: WINDOWS-1252, 0x81 read as U+0081.
        {"WINDOWS-1252 for want of any other", {Bytes{'d', 0x92, 'A', 0x81}}, "d\xE2\x80\x99" "A\xC2\x81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<At> events = {at(0, tempo(500000))};
        for (const Bytes& text : c.texts) events.push_back(at(0, meta(0x05, text)));
        events.push_back(at(0, end_of_track()));
        auto t = timed(smf(1, 480, {track_at(events)}));
        std::string table = tactrel::text_table_text(t->table, t->conv, tactrel::RecordType::Lyric_t);
        std::string first_row = ",0,1,2,3,4\n0,0,0.0,0:00:00,1.1.0," + c.cell + "\n";
        EXPECT_EQ(table.substr(0, first_row.size()), first_row);
        EXPECT_TRUE(c.texts.size() > 1 || table.size() == first_row.size()) << table;
    }
}

// Karaoke files write their syllables as text events: in a file without
// lyric events that carries the mark "@KMIDI", the lyrics are the text
// events of the first track with a "\" or "/" mark, from that event on,
// the "@" headers left out. text.csv keeps every text event.
TEST(TextTables, KaraokeSyllablesAreTheLyrics) {
    auto conductor = [](bool marked) {
        std::vector<At> events = {at(0, time_signature(4, 2)), at(0, tempo(500000))};  // 4/4, 120 bpm
        if (marked) {
            events.push_back(at(0, text("@KMIDI KARAOKE FILE")));  // the karaoke mark
            events.push_back(at(0, text("@V0100")));               // a header
        }
        events.push_back(at(1920, end_of_track()));
        return track_at(events);
    };
    auto words = [](std::vector<At> events) {
        events.insert(events.begin(), {
                                          at(0, text("@LENGL")),  // headers of the lyric track
                                          at(0, text("@TRow your boat")),
                                          at(0, text("a comment")),  // before the first mark
                                      });
        events.push_back(at(1920, end_of_track()));
        return track_at(events);
    };
    Bytes syllables = words({
        at(480, text("\\Row ")),    // a new paragraph
        at(720, text("row ")),
        at(960, text("@Iinside")),  // a header after the first mark
        at(960, text("/row ")),     // a new line
        at(1200, text("your")),
    });
    Bytes later_words = words({at(0, text("/boat"))});  // a second track of marks: not read
    Bytes lyric_events = track_at({at(100, lyric("la")), at(1920, end_of_track())});
    struct Case {
        const char* name;
        Bytes file;
        std::string lyrics;
    };
    const Case cases[] = {
        {"the first marked track's texts from its first mark on, marks kept",
         smf(1, 480, {conductor(true), syllables, later_words}),
         ",0,1,2,3,4\n"
         "0,480,0.5,0:00:50,1.2.0,\\Row \n"
         "1,720,0.75,0:00:75,1.2.240,row \n"
         "2,960,1.0,0:01:00,1.3.0,/row \n"
         "3,1200,1.25,0:01:25,1.3.240,your\n"},
        {"a file with lyric events keeps exactly those", smf(1, 480, {conductor(true), syllables, lyric_events}),
         ",0,1,2,3,4\n0,100,0.10416666666666667,0:00:10,1.1.100,la\n"},
        {"without the mark, no lyrics", smf(1, 480, {conductor(false), syllables}), "\"\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = timed(c.file);
        EXPECT_EQ(tactrel::lyric_table_text(t->table, t->conv), c.lyrics);
    }
    // text.csv still lists every text event, headers and comment included.
    auto t = timed(smf(1, 480, {conductor(true), syllables}));
    std::string texts = tactrel::text_table_text(t->table, t->conv, tactrel::RecordType::Text_t);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), '\n'), 1 + 2 + 8);
    EXPECT_NE(texts.find(",a comment\n"), std::string::npos);
}
