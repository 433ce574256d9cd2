// The tables' descriptions against the tables as written: the header line
// under labels and under names, and every row's cells, counted and each of
// its column's kind.

#include "tables.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "conversion.hpp"
#include "events/csv_rows.hpp"
#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;
using testing_support::TempDir;

namespace {

// Something for every column: a meter, a tempo that makes seconds of many
// digits, a key, notes on two channels, a text, a marker, a lyric.
Bytes piece() {
    return smf(1, 480, {track({
                           ev(0, track_name("Piano")),
                           ev(0, time_signature(3, 2)),
                           ev(0, tempo(454545)),
                           ev(0, key_signature(-3, true)),
                           ev(0, text("Intro, \"A\"")),
                           ev(0, marker("A")),
                           ev(0, lyric("la")),
                           ev(0, control_change(0, 64, 127)),
                           ev(240, note_on(0, 63, 90)),
                           ev(0, note_on(9, 36, 100)),
                           ev(700, note_off(0, 63)),
                           ev(0, note_off(9, 36)),
                           ev(0, control_change(0, 64, 0)),
                           ev(10, end_of_track()),
                       })});
}

bool has_kind(const std::string& cell, tactrel::ColumnKind kind) {
    static const std::regex integer("-?[0-9]+"), real("-?[0-9]+(\\.[0-9]+)?(e-?[0-9]+)?"),
        position("-?[0-9]+\\.[0-9]+\\.[0-9]+"), clock("[0-9]+:[0-9]{2}:[0-9]{2}");
    switch (kind) {
        case tactrel::ColumnKind::integer: return std::regex_match(cell, integer);
        case tactrel::ColumnKind::real: return std::regex_match(cell, real);
        case tactrel::ColumnKind::position: return std::regex_match(cell, position);
        case tactrel::ColumnKind::clock: return std::regex_match(cell, clock);
        case tactrel::ColumnKind::text: return true;
    }
    return false;
}

std::vector<std::vector<std::string>> rows_of(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    tactrel::CsvRows csv(path);
    while (csv.next()) rows.emplace_back(csv.fields.begin(), csv.fields.begin() + static_cast<long>(csv.count));
    return rows;
}

}  // namespace

TEST(Tables, EveryWrittenRowFollowsItsDescription) {
    for (bool full : {false, true}) {
        for (bool names : {false, true}) {
            SCOPED_TRACE(std::string(full ? "full" : "standard") + " note columns, header " +
                         (names ? "names" : "labels"));
            TempDir dir;
            tactrel::ConversionSettings settings;
            settings.full_note_columns = full;
            settings.header_names = names;
            tactrel::ConversionReport report;
            tactrel::convert(piece(), dir.path + "/data", settings, report);
            ASSERT_EQ(report.written.size(), tactrel::tables.size());
            for (std::size_t t = 0; t < tactrel::tables.size(); ++t) {
                const tactrel::TableDescription& d = tactrel::tables[t];
                SCOPED_TRACE(std::string(d.file));
                EXPECT_EQ(report.written[t], d.file);  // written in the list's order
                auto columns = tactrel::written_columns(d, full);
                auto rows = rows_of(dir.path + "/data/" + std::string(d.file));
                ASSERT_GE(rows.size(), 2u) << "the fixture gives every table a row";
                // The header: the row-number column, then each column's
                // label or name, then the further fields by number.
                const std::vector<std::string>& header = rows[0];
                ASSERT_GE(header.size(), columns.size() + 1);
                EXPECT_EQ(header[0], names ? "row" : "");
                for (std::size_t c = 0; c < columns.size(); ++c) {
                    EXPECT_EQ(header[c + 1], names ? columns[c].name : columns[c].label) << "column " << c;
                }
                if (!d.further_fields) {
                    EXPECT_EQ(header.size(), columns.size() + 1);
                }
                for (std::size_t c = columns.size() + 1; c < header.size(); ++c) {
                    EXPECT_EQ(header[c], (names ? "field" : "") + std::to_string(c - 1));
                }
                // The rows: numbered, as many cells as the header, each of
                // its column's kind.
                for (std::size_t r = 1; r < rows.size(); ++r) {
                    SCOPED_TRACE("row " + std::to_string(r));
                    ASSERT_EQ(rows[r].size(), header.size());
                    EXPECT_EQ(rows[r][0], std::to_string(r - 1));
                    for (std::size_t c = 0; c < columns.size(); ++c) {
                        const std::string& cell = rows[r][c + 1];
                        EXPECT_TRUE(has_kind(cell, columns[c].kind) || (cell.empty() && columns[c].may_be_empty))
                            << columns[c].name << " (" << tactrel::kind_name(columns[c].kind) << "): " << cell;
                    }
                }
            }
        }
    }
}

// Under names a table without rows is its header line alone; under labels
// it stays the one empty field.
TEST(Tables, EmptyTableIsItsHeaderUnderNames) {
    Bytes bare = smf(1, 480, {track({ev(0, end_of_track())})});
    for (bool names : {false, true}) {
        SCOPED_TRACE(names ? "names" : "labels");
        TempDir dir;
        tactrel::ConversionSettings settings;
        settings.header_names = names;
        tactrel::ConversionReport report;
        tactrel::convert(bare, dir.path + "/data", settings, report);
        EXPECT_EQ(testing_support::read_file_text(dir.path + "/data/note.csv"),
                  names ? "row,start_tick,end_tick,start_position,end_position,start_seconds,end_seconds,octave,name,"
                          "pitch,slot\n"
                        : "\"\"\n");
        EXPECT_EQ(testing_support::read_file_text(dir.path + "/data/marker.csv"),
                  names ? "row,tick,seconds,clock,position,text\n" : "\"\"\n");
    }
}

// The README, the page help2man makes from --help and the hand-written page
// name the same tables: every table's file, and the workbook's sheets in the
// order the run writes them; none speaks of another number of tables.
TEST(Tables, TheDocumentsNameEveryTable) {
    std::string sheets;
    for (const tactrel::TableDescription& d : tactrel::tables) sheets += (sheets.empty() ? "" : ", ") + std::string(d.sheet);
    for (const char* doc : {"README.md", "docs/tactrel.h2m", "docs/tactrel.1.in"}) {
        SCOPED_TRACE(doc);
        std::string text = testing_support::read_file_text(std::string(TACTREL_SOURCE_DIR) + "/" + doc);
        // The pages break their lines anywhere: one line of the text.
        std::string flat;
        for (char c : text) flat += c == '\n' ? ' ' : c;
        for (const tactrel::TableDescription& d : tactrel::tables) {
            EXPECT_NE(flat.find("data/" + std::string(d.file)), std::string::npos) << d.file;
        }
        if (std::string_view(doc) != "README.md") {
            EXPECT_NE(flat.find("a sheet a table (" + sheets + ")"), std::string::npos) << sheets;
        }
        // ("five tables" may stay, in the benchmark history of releases that had five.)
        for (const char* count : {"six", "seven", "nine"}) {
            EXPECT_EQ(flat.find(std::string(count) + " tables"), std::string::npos) << count;
            EXPECT_EQ(flat.find(std::string(count) + " sheets"), std::string::npos) << count;
        }
    }
}
