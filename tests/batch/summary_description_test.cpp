// The summary's row, described once in tables.hpp: its header, the file
// table of the corpus database and the cells the writer puts all follow it.

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "batch/corpus_database.hpp"
#include "batch/summary.hpp"
#include "error.hpp"
#include "events/table_file.hpp"
#include "events/csv_rows.hpp"
#include "tables.hpp"

namespace {

// A converted row with every figure, and a failed one without them.
std::vector<tactrel::SummaryRow> sample_rows() {
    tactrel::PieceFigures figures;
    figures.format = 1;
    figures.division = 480;
    figures.tracks = 3;
    figures.first_key = "Eb major";
    figures.key_changes = 2;
    figures.meter_changes = 1;
    figures.tempo_changes = 4;
    figures.first_meter = "3/4";
    figures.first_tempo = 96.5;
    figures.lyrics = 7;
    figures.texts = 1;
    figures.markers = 2;
    figures.controls = 40;
    tactrel::SummaryRow converted;
    converted.path = "in/a, \"b\".mid";
    converted.tables = "a, \"b\"";
    converted.converted = true;
    converted.notes = 120;
    converted.bars = 16;
    converted.seconds = 31.25;
    converted.text_encoding = "Shift_JIS";
    converted.figures = tactrel::figure_fields(figures);
    converted.milliseconds = 12.5;
    converted.size = 2048;
    converted.mtime_ns = 1797527469518690750;
    converted.settings = "note-columns=standard;text-encoding=auto";
    tactrel::SummaryRow failed;
    failed.path = "in/broken.mid";
    failed.tables = "broken";
    failed.message = "track 1, offset 0x16: running status without a status byte";
    failed.size = 12;
    failed.mtime_ns = 5;
    return {converted, failed};
}

}  // namespace

// The header and the database's file table are the description's names in
// its order; the file table's SQL types follow its kinds. The expected
// lists are written out, so that a column renamed, moved or of another kind
// (notes as text, say) shows here and not first in a user's database.
TEST(SummaryDescription, DrivesTheHeaderAndTheFileTablesTypes) {
    EXPECT_EQ(tactrel::summary_header,
              "path,tables,status,message,notes,bars,seconds,text_encoding,milliseconds,size,mtime_ns,format,division,"
              "tracks,first_key,key_changes,meter_changes,tempo_changes,first_meter,first_tempo_bpm,lyrics,texts,"
              "markers,controls");
    using T = tactrel::SqlType;
    const std::vector<std::pair<std::string, T>> expected = {
        {"tables", T::text},          {"status", T::text},          {"message", T::text},
        {"notes", T::integer},        {"bars", T::integer},         {"seconds", T::real},
        {"text_encoding", T::text},   {"milliseconds", T::real},    {"size", T::integer},
        {"mtime_ns", T::integer},     {"format", T::integer},       {"division", T::integer},
        {"tracks", T::integer},       {"first_key", T::text},       {"key_changes", T::integer},
        {"meter_changes", T::integer}, {"tempo_changes", T::integer}, {"first_meter", T::text},
        {"first_tempo_bpm", T::real}, {"lyrics", T::integer},       {"texts", T::integer},
        {"markers", T::integer},      {"controls", T::integer},     {"settings", T::text},
    };
    const std::vector<tactrel::SqlColumn> columns = tactrel::corpus_schema().file_columns;
    ASSERT_EQ(columns.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(columns[i].name, expected[i].first);
        EXPECT_EQ(static_cast<int>(columns[i].type), static_cast<int>(expected[i].second));
    }
}

// What the writer puts in a cell is of the kind its column says: an
// integer column holds an integer, a double column a double (or nothing
// where the column may be empty). The journal's line is the summary's row
// with settings after it, and both read back as the row they were.
TEST(SummaryDescription, WrittenCellsAreOfTheirColumnsKindAndReadBack) {
    const auto& columns = tactrel::summary_table.columns;
    for (const tactrel::SummaryRow& row : sample_rows()) {
        SCOPED_TRACE(row.path);
        std::string line = tactrel::journal_line(row);
        tactrel::CsvRecord record;
        std::size_t at = 0;
        ASSERT_TRUE(tactrel::next_csv_record(line, at, record));
        ASSERT_EQ(record.fields.size(), columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            SCOPED_TRACE(std::string(columns[i].name));
            std::string_view f = record.fields[i];
            if (f.empty()) {
                EXPECT_TRUE(columns[i].may_be_empty);
                continue;
            }
            const char* end = f.data() + f.size();
            if (columns[i].kind == tactrel::ColumnKind::integer) {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(f.data(), end, v);
                EXPECT_TRUE(ec == std::errc() && p == end) << f;
            } else if (columns[i].kind == tactrel::ColumnKind::real) {
                double v = 0;
                auto [p, ec] = std::from_chars(f.data(), end, v);
                EXPECT_TRUE(ec == std::errc() && p == end) << f;
            }
        }
        std::string summary_row;
        tactrel::put_summary_row(summary_row, row);
        EXPECT_EQ(tactrel::journal_line(summary_row, row.settings), line);
        for (bool journal : {false, true}) {
            SCOPED_TRACE(journal ? "journal" : "summary");
            auto back = tactrel::row_of_record(journal ? line : summary_row, journal);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->path, row.path);
            EXPECT_EQ(back->tables, row.tables);
            EXPECT_EQ(back->converted, row.converted);
            EXPECT_EQ(back->message, row.message);
            EXPECT_EQ(back->notes, row.notes);
            EXPECT_EQ(back->bars, row.bars);
            EXPECT_EQ(back->seconds, row.seconds);
            EXPECT_EQ(back->text_encoding, row.text_encoding);
            EXPECT_EQ(back->figures, row.figures);
            EXPECT_EQ(back->milliseconds, row.milliseconds);
            EXPECT_EQ(back->size, row.size);
            EXPECT_EQ(back->mtime_ns, row.mtime_ns);
            EXPECT_EQ(back->settings, journal ? row.settings : "");
        }
    }
}

// A record is a row only with a known status, a size and a modification
// time that are numbers, and exactly its columns: the summary's, or the
// journal's with settings. Each case spoils one field of a good row.
TEST(SummaryDescription, RecordsThatAreNoRows) {
    const tactrel::SummaryRow good = sample_rows()[0];
    std::string row;
    tactrel::put_summary_row(row, good);
    tactrel::CsvRecord record;
    std::size_t at = 0;
    ASSERT_TRUE(tactrel::next_csv_record(row, at, record));
    const std::vector<std::string> fields(record.fields.begin(), record.fields.end());
    auto line_of = [](const std::vector<std::string>& f) {
        std::string out;
        for (std::size_t i = 0; i < f.size(); ++i) {
            if (i > 0) out.push_back(',');
            tactrel::put_field(out, f[i]);
        }
        return out;
    };
    struct Case {
        const char* name;
        std::size_t column;  // the field changed; past the end: one more field
        std::string field;
        bool row;
    };
    const Case cases[] = {
        {"as written", 0, good.path, true},
        {"status failed", 2, "failed", true},
        {"an unknown status", 2, "done", false},
        {"an empty status", 2, "", false},
        {"size no number", 9, "12kB", false},
        {"size empty", 9, "", false},
        {"modification time no number", 10, "x", false},
        {"one field too many", fields.size(), "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> f = fields;
        if (c.column < f.size()) {
            f[c.column] = c.field;
        } else {
            f.push_back(c.field);
        }
        std::string summary_line = line_of(f);
        EXPECT_EQ(tactrel::row_of_record(summary_line, false).has_value(), c.row);
        std::string journal = std::string(tactrel::journal_header) + tactrel::journal_line(summary_line, "s=1");
        std::size_t rows = 0;
        tactrel::each_journal_row(journal, [&](tactrel::SummaryRow&, std::string_view) { ++rows; });
        EXPECT_EQ(rows, c.row ? 1u : 0u);
        std::string summary = tactrel::summary_header + "\n" + summary_line + "\n";
        if (c.row) {
            EXPECT_NO_THROW(tactrel::each_summary_row(summary, "s.csv", [](tactrel::SummaryRow&, std::string_view) {}));
        } else {
            EXPECT_THROW(tactrel::each_summary_row(summary, "s.csv", [](tactrel::SummaryRow&, std::string_view) {}),
                         tactrel::Error);
        }
    }
}

// An outline of a journal's row (what --resume keeps of a finished file)
// holds its path, table folder, status, size, modification time and
// settings, and none of its figures.
TEST(SummaryDescription, AnOutlineHoldsWhatResumeCompares) {
    for (const tactrel::SummaryRow& row : sample_rows()) {
        SCOPED_TRACE(row.path);
        std::string journal = std::string(tactrel::journal_header) + tactrel::journal_line(row);
        std::vector<tactrel::SummaryRow> outlines;
        tactrel::each_journal_row(
            journal, [&](tactrel::SummaryRow& r, std::string_view) { outlines.push_back(r); }, true);
        ASSERT_EQ(outlines.size(), 1u);
        const tactrel::SummaryRow& o = outlines[0];
        EXPECT_EQ(o.path, row.path);
        EXPECT_EQ(o.tables, row.tables);
        EXPECT_EQ(o.converted, row.converted);
        EXPECT_EQ(o.size, row.size);
        EXPECT_EQ(o.mtime_ns, row.mtime_ns);
        EXPECT_EQ(o.settings, row.settings);
        EXPECT_TRUE(o.figures.empty());
        EXPECT_FALSE(o.notes.has_value());
    }
}
