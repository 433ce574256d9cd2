#include "events/event_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "support/smf_writer.hpp"

using tactrel::clean_records;
using tactrel::EventTable;

namespace {

std::vector<std::string> cells_of(const EventTable& t, std::size_t row) {
    std::vector<std::string> out;
    bool present = true;
    for (std::size_t c = 0;; ++c) {
        std::string_view v = t.cell(row, c, &present);
        if (!present) break;
        out.emplace_back(v);
    }
    return out;
}

}  // namespace

TEST(EventTable, CleaningSplitsAtCommaBlankAndDropsQuotes) {
    using Cells = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* line;
        Cells cells;
    };
    const Case cases[] = {
        {"text event", "1, 0, Text_t, \"Verse 1\"", {"1", "0", "Text_t", "Verse 1"}},
        {"comma and blank inside a text", "1, 0, Text_t, \"Intro, part A\"", {"1", "0", "Text_t", "Intro", "part A"}},
        {"doubled quotes vanish", "1, 5, Marker_t, \"say \"\"hi\"\"\"", {"1", "5", "Marker_t", "say hi"}},
        {"comma without blank stays", "1, 0, Text_t, \"a,b\"", {"1", "0", "Text_t", "a,b"}},
        {"two separators give an empty cell", "1, 0, Text_t, \", , x\"", {"1", "0", "Text_t", "", "", "x"}},
        {"white space around the line", "  2, 7, Note_on_c, 0, 60, 100 \t\r", {"2", "7", "Note_on_c", "0", "60", "100"}},
        {"empty text", "1, 0, Text_t, \"\"", {"1", "0", "Text_t", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventTable t = clean_records(std::string(c.line) + "\n");
        ASSERT_EQ(t.rows(), 1u);
        EXPECT_EQ(cells_of(t, 0), c.cells);
    }
}

TEST(EventTable, TypesAndColumns) {
    EventTable t = clean_records(
        "0, 0, Header, 1, 2, 480\n"
        "1, 0, Start_track\n"
        "1, 0, Time_signature, 4, 2, 24, 8\n"
        "1, 0, Key_signature, 0, \"major\"\n"
        "1, 0, Tempo, 500000\n"
        "1, 0, End_track\n"
        "2, 0, Note_on_c, 0, 60, 0\n"
        "2, 9, Note_off_c, 0, 60, 0\n"
        "2, 9, Marker_t, \"m\"\n"
        "2, 9, Text_t, \"t\"\n"
        "2, 9, Lyric_t, \"l\"\n"
        "0, 0, End_of_file\n");
    using tactrel::RecordType;
    const RecordType expected[] = {RecordType::Header,      RecordType::Other,          RecordType::Time_signature,
                                   RecordType::Key_signature, RecordType::Tempo,        RecordType::End_track,
                                   RecordType::Note_on_c,   RecordType::Note_off_c,     RecordType::Marker_t,
                                   RecordType::Text_t,      RecordType::Other,          RecordType::Other};
    ASSERT_EQ(t.rows(), std::size(expected));
    for (std::size_t r = 0; r < t.rows(); ++r) EXPECT_EQ(t.types[r], expected[r]) << "row " << r;
    EXPECT_EQ(t.columns, 7u);  // the Time_signature record is the longest
}

TEST(EventTable, AllCsvPadsShortRowsAndQuotesCommas) {
    EventTable t = clean_records(
        "0, 0, Header, 1, 1, 480\n"
        "1, 0, Start_track\n"
        "1, 0, System_exclusive, 3, 126, 127, 247\n"
        "1, 0, Text_t, \"a,b\"\n"
        "1, 0, End_track\n");
    EXPECT_EQ(tactrel::event_table_text(t),
              ",0,1,2,3,4,5,6\n"
              "0,0,0,Header,1,1,480,\n"
              "1,1,0,Start_track,,,,\n"
              "2,1,0,System_exclusive,3,126,127,247\n"
              "3,1,0,Text_t,\"a,b\",,,\n"
              "4,1,0,End_track,,,,\n");
}

TEST(EventTable, Latin1TextBytesBecomeUtf8) {
    using namespace smfw;
    // Byte E9 stands as it is in the record (é in Latin-1) and becomes C3 A9.
    Bytes file = smf(1, 480, {track({ev(0, meta(0x01, {'c', 'a', 'f', 0xE9})), ev(0, end_of_track())})});
    EventTable t = tactrel::midi_to_csv(file);
    EXPECT_EQ(t.cell(2, 3), "caf\xC3\xA9");
}

TEST(EventTable, TimeColumnMustBeWholeNumbers) {
    EventTable ok = clean_records("0, 0, Header, 1, 1, 480\n1, 4294967296000, End_track\n");
    tactrel::convert_time_column(ok);
    EXPECT_EQ(ok.tick(1), 4294967296000);

    EventTable bad = clean_records("0, 0, Header, 1, 1, 480\n1, 1.5, End_track\n");
    EXPECT_THAT([&] { tactrel::convert_time_column(bad); },
                testing::ThrowsMessage<tactrel::Error>(testing::HasSubstr("row 1: time \"1.5\" is not a whole number")));
}
