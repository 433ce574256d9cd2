#include "events/table_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <vector>

#include "error.hpp"
#include "support/run_tool.hpp"

TEST(TableText, FieldsAreQuotedOnlyWhenTheyMustBe) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", "plain"},         {"", ""},
        {"a,b", "\"a,b\""},         {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""}, {"cr\r", "\"cr\r\""},
        {"\\012 stays", "\\012 stays"}, {"拍子位置", "拍子位置"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s;
        tactrel::put_field(s, c.in);
        EXPECT_EQ(s, c.out);
    }
}

TEST(TableText, WholeTables) {
    // Neither columns nor rows: one line holding two double quotes.
    tactrel::TableText empty;
    empty.header_numbered(0);
    EXPECT_EQ(empty.text(), "\"\"\n");

    // Columns without rows: the header line alone.
    tactrel::TableText header_only;
    header_only.header_numbered(3);
    EXPECT_EQ(header_only.text(), ",0,1,2\n");

    tactrel::TableText t;
    t.header_numbered(4);
    t.begin_row();
    t.cell(std::int64_t{-5});
    t.cell(120.0);
    t.cell(std::string_view("x,y"));
    t.absent();
    t.end_row();
    t.begin_row();
    t.cell(std::int64_t{0});
    t.cell(0.5);
    t.cell(std::string_view(""));
    t.cell(std::string_view("z"));
    t.end_row();
    EXPECT_EQ(t.text(), ",0,1,2,3\n0,-5,120.0,\"x,y\",\n1,0,0.5,,z\n");
}

namespace {

// Typed rows said in code, for a sink to be given them again.
tactrel::TypedRows typed_rows(void (*say)(tactrel::TypedRowSink&)) {
    tactrel::TypedRows rows;
    tactrel::TypedRowSink sink{rows};
    say(sink);
    return rows;
}

// Gives `sink` the rows as the row code does: each row opened in place.
template <class Sink>
void say_in_place(const tactrel::TypedRows& rows, Sink& sink) {
    tactrel::TypedCellReader r(rows.bytes);
    while (!r.done()) {
        auto w = tactrel::open_row(sink, 1024);
        for (tactrel::TypedCell c = r.next(); c.tag != tactrel::CellTag::row_end; c = r.next()) {
            switch (c.tag) {
                case tactrel::CellTag::integer: w.integer(c.integer); break;
                case tactrel::CellTag::real: w.real(c.real); break;
                case tactrel::CellTag::clock: w.clock(c.real); break;
                case tactrel::CellTag::text: w.text(c.text); break;
                case tactrel::CellTag::position: w.position(c.integer, c.beat, c.offset); break;
                case tactrel::CellTag::empty: w.empty(); break;
                case tactrel::CellTag::row_end: break;
            }
        }
        w.end_row();
    }
}

}  // namespace

// A table file that takes the first cells of each row (the standard note
// columns of typed rows that have them all): the header and every row are
// cut after that many cells, a quoted text staying whole, a shorter row
// staying as it is; said one cell at a time and formatted in place alike.
TEST(TableText, FirstCellsOfEachRow) {
    const struct {
        const char* name;
        std::size_t most;
        std::size_t columns;
        void (*say)(tactrel::TypedRowSink&);
        const char* out;
    } cases[] = {
        {"a header and rows", 2, 4,
         [](tactrel::TypedRowSink& s) {
             s.begin_row(), s.integer(5), s.integer(6), s.integer(7), s.integer(8), s.end_row();
         },
         ",0,1\n0,5,6\n"},
        {"a text with a comma and a quote stays whole", 2, 3,
         [](tactrel::TypedRowSink& s) {
             s.begin_row(), s.text("a,\"b\""), s.clock(61.5), s.text("c"), s.end_row();
         },
         ",0,1\n0,\"a,\"\"b\"\"\",1:01:50\n"},
        {"each kind cut after the last taken", 5, 6,
         [](tactrel::TypedRowSink& s) {
             s.begin_row(), s.integer(-1), s.real(0.5), s.position(1, 2, 3), s.empty(), s.text("x"), s.real(2),
                 s.end_row();
         },
         ",0,1,2,3,4\n0,-1,0.5,1.2.3,,x\n"},
        {"a row shorter than the cut", 3, 4,
         [](tactrel::TypedRowSink& s) { s.begin_row(), s.integer(1), s.end_row(); }, ",0,1,2\n0,1\n"},
        {"as many as the row has", 2, 2,
         [](tactrel::TypedRowSink& s) { s.begin_row(), s.integer(1), s.integer(2), s.end_row(); },
         ",0,1\n0,1,2\n"},
        {"a table without rows", 2, 0, [](tactrel::TypedRowSink&) {}, "\"\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tactrel::TypedRows rows = typed_rows(c.say);
        tactrel::TableText one_by_one, in_place;
        tactrel::FirstCells<tactrel::TableText> cut{one_by_one, c.most}, cut_in_place{in_place, c.most};
        cut.header(c.columns);
        tactrel::replay_rows(rows.bytes, cut);
        cut_in_place.header(c.columns);
        say_in_place(rows, cut_in_place);
        EXPECT_EQ(one_by_one.text(), c.out);
        EXPECT_EQ(in_place.text(), c.out);
    }
}

namespace {
void take_runs(void* context, std::size_t, const tactrel::TypedRows& rows, bool last) {
    auto* runs = static_cast<std::vector<std::pair<tactrel::TypedRows, bool>>*>(context);
    runs->emplace_back(rows, last);
}
}  // namespace

// A table whose file takes fewer cells than its rows have, beside typed
// rows of them all handed on in runs: the file has the first cells of every
// row through every flush of the buffer, the runs every cell, each run
// starting where the one before ended.
TEST(TableFile, FileOfTheFirstCellsBesideTypedRowsOfAll) {
    testing_support::TempDir dir;
    std::string path = dir.path + "/t.csv";
    std::string expected_all, expected_file = ",0,1\n";
    const int rows = 40000;  // several flushes, several runs
    for (int r = 0; r < rows; ++r) {
        std::string n = std::to_string(r);
        expected_all += n + "," + n + ",\"a,b\",7,x\n";
        expected_file += n + "," + n + ",\"a,b\"\n";
    }
    tactrel::TextBuffer buffer;
    tactrel::TypedRows typed;
    std::vector<std::pair<tactrel::TypedRows, bool>> runs;
    tactrel::TypedRowsTaker taker{take_runs, &runs};
    tactrel::TypedRowSink typed_sink{typed, &taker, 0};
    tactrel::write_table_file_with(path, buffer, [&](tactrel::TableText& t) {
        tactrel::FirstCells<tactrel::TableText> file_cells{t, 2};
        tactrel::CsvAndTypedSinks both{file_cells, typed_sink};
        both.header(4);
        for (int r = 0; r < rows; ++r) {
            auto w = tactrel::open_row(both, 2 * tactrel::cell_room::integer);
            w.integer(r);
            w.text("a,b");
            w.integer(7);
            w.text("x");
            w.end_row();
        }
    });
    typed_sink.hand_on(true);
    ASSERT_GT(expected_all.size(), 2 * tactrel::TableText::flush_size);
    // Compared whole, not shown whole: the texts are megabytes.
    EXPECT_TRUE(testing_support::read_file_text(path) == expected_file);
    ASSERT_GE(runs.size(), 3u);
    tactrel::TableText all;
    std::size_t next = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& [run, last] = runs[i];
        EXPECT_EQ(run.first_row, next);
        EXPECT_EQ(run.columns, 4u);
        EXPECT_EQ(last, i + 1 == runs.size());
        EXPECT_EQ(tactrel::typed_rows_fault(run.bytes, run.rows, run.columns), "");
        next += run.rows;
        tactrel::replay_rows(run.bytes, all);
    }
    EXPECT_EQ(next, static_cast<std::size_t>(rows));
    EXPECT_TRUE(all.text() == expected_all);
}

TEST(TableFile, WriteReplacesTheFileAndLeavesNoTemporary) {
    testing_support::TempDir dir;
    std::string path = dir.path + "/t.csv";
    tactrel::write_output_file(path, "old\n");
    tactrel::write_output_file(path, "new\n");
    EXPECT_EQ(testing_support::read_file_text(path), "new\n");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(TableFile, FailedWriteKeepsTheOldContentAndSaysWhy) {
    testing_support::TempDir dir;
    // A folder standing where the file should be.
    std::filesystem::create_directory(dir.path + "/t.csv");
    EXPECT_THAT([&] { tactrel::write_output_file(dir.path + "/t.csv", "x\n"); },
                testing::ThrowsMessage<tactrel::Error>(testing::HasSubstr("t.csv: Is a directory")));
    // A missing folder.
    EXPECT_THAT([&] { tactrel::write_output_file(dir.path + "/none/t.csv", "x\n"); },
                testing::ThrowsMessage<tactrel::Error>(testing::HasSubstr("No such file or directory")));
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 1);
}
