// Whole conversions of small built files: which tables a run leaves, stage by stage.

#include "conversion.hpp"

#include <gmock/gmock.h>
#include <filesystem>
#include <gtest/gtest.h>

#include "error.hpp"
#include "events/table_file.hpp"
#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"
#include "support/timed.hpp"

using namespace smfw;
using testing_support::file_exists;
using testing_support::line_of;
using testing_support::read_file_text;
using testing_support::TempDir;

namespace {

// The tables in `dir`, in the order a run writes them.
std::vector<std::string> tables_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const tactrel::TableDescription& d : tactrel::tables) {
        if (file_exists(dir + "/" + std::string(d.file))) out.emplace_back(d.file);
    }
    return out;
}

}  // namespace

TEST(Conversion, FileWithoutNotesWritesEveryTable) {
    TempDir dir;
    Bytes file = smf(1, 480, {track({
                                 ev(0, time_signature(4, 2)),  // 4/4
                                 ev(0, text("only words")),
                                 ev(1920, end_of_track()),
                             })});
    tactrel::convert(file, dir.path + "/data");
    EXPECT_EQ(tables_in(dir.path + "/data").size(), tactrel::tables.size());
    EXPECT_EQ(read_file_text(dir.path + "/data/note.csv"), "\"\"\n");
    EXPECT_EQ(read_file_text(dir.path + "/data/text.csv"), ",0,1,2,3,4\n0,0,0.0,0:00:00,1.1.0,only words\n");
    EXPECT_EQ(read_file_text(dir.path + "/data/marker.csv"), "\"\"\n");
}

// The one tempo, past tick 9,999,999, times the bars from its tick to the
// end of the grid, ten bars past the end of the track.
TEST(Conversion, OneTempoPastTick9999999TimesTheBarsAfterIt) {
    TempDir dir;
    Bytes file = smf(1, 1, {track({
                               ev(0, time_signature(1, 2)),        // bars of 1 tick
                               ev(10000000, tempo(500000)),        // the one tempo, at bar 10000001
                               ev(0, end_of_track()),
                           })});
    tactrel::convert(file, dir.path + "/data");
    std::string beats = read_file_text(dir.path + "/data/beats_and_tempo.csv");
    EXPECT_EQ(line_of(beats, 1), "0,10000001.1.0,10000000,1,4,1,120.0,0,0,0.0");
    EXPECT_EQ(line_of(beats, 10), "9,10000010.1.0,10000009,1,4,1,120.0,0,0,4.5");
    EXPECT_EQ(line_of(beats, 11), "");
    for (const char* t : {"note.csv", "text.csv", "marker.csv"}) {
        EXPECT_EQ(read_file_text(dir.path + "/data/" + t), "\"\"\n") << t;
    }
}

TEST(Conversion, FailuresLeaveTheTablesWrittenBeforeThem) {
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"not a MIDI file", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0}, "not a Standard MIDI File", {}},
        {"SMPTE division fails at the bar grid",
         smf(1, -6360, {track({ev(0, note_on(0, 60, 90)), ev(10, end_of_track())})}), "division is -6360",
         {"all.csv"}},
        {"tempo of 0 fails before its table is written",
         smf(1, 480, {track({ev(0, tempo(0)), ev(10, end_of_track())})}), "Tempo of 0", {"all.csv"}},
        // 1-tick bars under tempos at 0 and at 10,000,000: the table would
        // pass its bound of rows and is not written.
        {"a beats-and-tempo table past its bound fails before it is written",
         smf(1, 1, {track({ev(0, time_signature(1, 2)), ev(0, tempo(500000)), ev(0, note_on(0, 60, 90)),
                           ev(10000000, tempo(500000)), ev(0, end_of_track())})}),
         "more than 10000000 rows", {"all.csv"}},
    };
    // One thread, and four, where the beats-and-tempo table is made by
    // another thread while all.csv is written in chunks of two rows.
    for (std::size_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            tactrel::ConversionSettings settings;
            settings.threads = threads;
            settings.chunk_rows = 2;
            settings.rows_for_threads = 0;  // threads for the smallest file too
            tactrel::ConversionReport report;
            EXPECT_THAT([&] { tactrel::convert(c.file, dir.path + "/data", settings, report); },
                        testing::ThrowsMessage<tactrel::Error>(testing::HasSubstr(c.message)));
            EXPECT_EQ(tables_in(dir.path + "/data"), c.left);
            EXPECT_EQ(report.written, c.left);
            // No temporary file of a table left either.
            std::size_t entries = 0;
            if (file_exists(dir.path + "/data")) {
                for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path + "/data")) ++entries;
            }
            EXPECT_EQ(entries, c.left.size());
        }
    }
}

TEST(Conversion, ASecondRunReplacesTheTables) {
    TempDir dir;
    std::string data = dir.path + "/data";
    tactrel::convert(smf(1, 480, {track({ev(0, marker("one")), ev(0, end_of_track())})}), data);
    tactrel::convert(smf(1, 480, {track({ev(0, marker("two")), ev(0, end_of_track())})}), data);
    EXPECT_THAT(read_file_text(data + "/marker.csv"), testing::EndsWith(",two\n"));
    EXPECT_THAT(read_file_text(data + "/all.csv"), testing::Not(testing::HasSubstr("one")));
}

namespace {
// Each table's typed rows as the taker is handed them, replayed into CSV
// text; the runs must come table after table, each from where the one
// before ended, the last with `last` set.
struct TakenRows {
    std::vector<tactrel::TableText> of = std::vector<tactrel::TableText>(tactrel::tables.size());
    std::vector<std::size_t> columns = std::vector<std::size_t>(tactrel::tables.size());
    std::vector<int> lasts = std::vector<int>(tactrel::tables.size());
    std::size_t table = 0;
    bool in_order = true;
};
void take_rows(void* context, std::size_t table, const tactrel::TypedRows& rows, bool last) {
    auto* taken = static_cast<TakenRows*>(context);
    tactrel::TableText& text = taken->of[table];
    taken->in_order = taken->in_order && table >= taken->table && taken->lasts[table] == 0 &&
                      rows.first_row == static_cast<std::size_t>(text.next_row);
    taken->table = table;
    taken->columns[table] = rows.columns;
    taken->lasts[table] += last;
    tactrel::replay_rows(rows.bytes, text);
}
}  // namespace

TEST(Conversion, RowsHandedOnHaveEveryNoteColumn) {
    Bytes file = smf(0, 480, {track({
                                 ev(0, program_change(0, 5)),
                                 ev(0, note_on(0, 60, 90)),  // C4, program 5
                                 ev(480, note_off(0, 60)),
                                 ev(0, end_of_track()),
                             })});
    const std::size_t note = 2;
    ASSERT_EQ(tactrel::tables[note].file, "note.csv");
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full note columns" : "standard note columns");
        TempDir dir;
        tactrel::ConversionSettings settings;
        settings.full_note_columns = full;
        tactrel::ConversionReport alone, beside;
        tactrel::convert(file, dir.path + "/alone", settings, alone);
        TakenRows rows;
        tactrel::TypedRowsTaker taker{take_rows, &rows};
        tactrel::convert(file, dir.path + "/beside", settings, beside, &taker);
        for (const tactrel::TableDescription& d : tactrel::tables) {
            SCOPED_TRACE(d.file);
            EXPECT_EQ(read_file_text(dir.path + "/beside/" + std::string(d.file)),
                      read_file_text(dir.path + "/alone/" + std::string(d.file)));
        }
        EXPECT_TRUE(rows.in_order);
        EXPECT_THAT(rows.lasts, testing::Each(1));
        EXPECT_EQ(rows.columns[note], 14u);
        EXPECT_EQ(rows.of[note].text(), "0,0,480,1.1.0,1.2.0,0.0,0.5,4,C,60,0,90,1,0,5\n");
    }
}
