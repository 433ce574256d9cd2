/*
 * Tests the typed-row encoding: cells said into a TypedRowSink come back unchanged through
 * TypedCellReader, replay_rows turns them into CSV text, typed_rows_fault names what is wrong with
 * bytes from elsewhere, and a sink with a taker hands its rows on in numbered runs. Cell and say
 * let a test write a row as data and feed it to a sink. Runs and keep_run collect what a taker
 * receives, in the order it receives it.
 */
#include "events/typed_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "events/table_file.hpp"

namespace {

using tactrel::CellTag;
using tactrel::TypedRows;
using tactrel::TypedRowSink;

// One cell as a test says it and reads it back.
struct Cell {
    // a, b and c hold the integer or the three parts of a position, v holds a real or clock value,
    // and text holds a text; say and the read-back check use only the fields that tag selects.
    CellTag tag;
    std::int64_t a = 0, b = 0, c = 0;
    double v = 0;
    std::string text = {};
};

// Maps each tag to its sink call; a row_end cell ends the row, though the test rows hold none
// because the loop below ends each row itself.
void say(TypedRowSink& sink, const Cell& c) {
    switch (c.tag) {
        case CellTag::integer: sink.integer(c.a); break;
        case CellTag::real: sink.real(c.v); break;
        case CellTag::text: sink.text(c.text); break;
        case CellTag::position: sink.position(c.a, c.b, c.c); break;
        case CellTag::clock: sink.clock(c.v); break;
        case CellTag::empty: sink.empty(); break;
        case CellTag::row_end: sink.end_row(); break;
    }
}

// Compares the bytes rather than using ==, so -0.0 and 0.0 count as different.
bool same_double(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

}  // namespace

// Every kind of cell comes back as it was said: whole numbers at their
// ends and around 0, doubles bit for bit (the sign of -0.0 too), texts with
// the bytes CSV quotes and bytes from 0x80 on, positions of any sign.
TEST(TypedRows, EveryCellComesBackAsItWasSaid) {
    // The ends of int64 sit beside values around 0, so both extremes and small magnitudes must
    // survive the encoding.
    const std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::vector<Cell>> rows = {
        {{CellTag::integer, lo}, {CellTag::integer, hi}, {CellTag::integer, 0}, {CellTag::integer, -1},
         {CellTag::integer, 63}, {CellTag::integer, -64}, {CellTag::integer, 64}},
        {{CellTag::real, 0, 0, 0, 1e-05}, {CellTag::real, 0, 0, 0, 6.699999999999999}, {CellTag::real, 0, 0, 0, -0.0},
         {CellTag::clock, 0, 0, 0, 61.5}, {CellTag::clock, 0, 0, 0, 0.0}},
        {{CellTag::text, 0, 0, 0, 0, "a,b"}, {CellTag::text, 0, 0, 0, 0, "say \"hi\""},
         {CellTag::text, 0, 0, 0, 0, "cr\rlf\n"}, {CellTag::text, 0, 0, 0, 0, "\xE6\x8B\x8D\xFF\x80"},
         {CellTag::text, 0, 0, 0, 0, ""}},
        {{CellTag::position, 1, 3, 0}, {CellTag::position, -2, 1, 479}, {CellTag::position, hi, lo, -1},
         {CellTag::empty}},
        {},  // a row without cells
    };
    TypedRows typed;
    TypedRowSink sink{typed};
    // Seven columns, as many as the widest row here; the fault cases below show that a row of more
    // cells than its table has is named as a fault.
    sink.header(7);
    for (const auto& row : rows) {
        sink.begin_row();
        for (const Cell& c : row) say(sink, c);
        sink.end_row();
    }
    // Every begun row counts, the row without cells too, so five.
    EXPECT_EQ(typed.rows, rows.size());
    EXPECT_EQ(typed.columns, 7u);
    EXPECT_EQ(tactrel::typed_rows_fault(typed.bytes, typed.rows, typed.columns), "");

    // One reader walks all rows in a single pass: each row's cells are followed by a row_end cell,
    // checked after the inner loop, and done() holds only after the last of them.
    tactrel::TypedCellReader r(typed.bytes);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = 0; j < rows[i].size(); ++j) {
            SCOPED_TRACE("row " + std::to_string(i) + ", cell " + std::to_string(j));
            const Cell& want = rows[i][j];
            ASSERT_FALSE(r.done());
            tactrel::TypedCell got = r.next();
            ASSERT_EQ(got.tag, want.tag);
            switch (want.tag) {
                case CellTag::integer: EXPECT_EQ(got.integer, want.a); break;
                case CellTag::real:
                case CellTag::clock: EXPECT_TRUE(same_double(got.real, want.v)) << got.real; break;
                case CellTag::text: EXPECT_EQ(got.text, want.text); break;
                case CellTag::position:
                    EXPECT_EQ(got.integer, want.a);
                    EXPECT_EQ(got.beat, want.b);
                    EXPECT_EQ(got.offset, want.c);
                    break;
                // empty and row_end carry no value, so the tag check above is all there is to
                // test.
                default: break;
            }
        }
        ASSERT_FALSE(r.done());
        EXPECT_EQ(r.next().tag, CellTag::row_end);
    }
    EXPECT_TRUE(r.done());

    // Replayed into the CSV text, each kind takes its table form.
    tactrel::TableText csv;
    // Each line starts with the row number, and the row without cells becomes that number alone;
    // clock 61.5 is written as 1:01:50.
    tactrel::replay_rows(typed.bytes, csv);
    EXPECT_EQ(csv.text(),
              "0,-9223372036854775808,9223372036854775807,0,-1,63,-64,64\n"
              "1,1e-05,6.699999999999999,-0.0,1:01:50,0:00:00\n"
              "2,\"a,b\",\"say \"\"hi\"\"\",\"cr\rlf\n\",\xE6\x8B\x8D\xFF\x80,\n"
              "3,1.3.0,-2.1.479,9223372036854775807.-9223372036854775808.-1,\n"
              "4\n");
}

// Bytes from a pipe are checked before they are read: each fault is named.
TEST(TypedRows, FaultsOfBytesFromElsewhereAreNamed) {
    // Builds a string from ints so tags and raw bytes such as 0x80 can be written as numbers.
    auto bytes = [](std::initializer_list<int> b) {
        std::string s;
        for (int c : b) s.push_back(static_cast<char>(c));
        return s;
    };
    // The tags are cast to int so they can sit in the byte lists beside literal bytes.
    const auto integer = static_cast<int>(CellTag::integer), text = static_cast<int>(CellTag::text),
               real = static_cast<int>(CellTag::real), position = static_cast<int>(CellTag::position),
               end = static_cast<int>(CellTag::row_end);
    const struct {
        const char* name;
        std::string bytes;
        std::size_t rows, columns;
        const char* fault;
    } cases[] = {
        {"whole rows", bytes({integer, 4, text, 1, 'x', end}), 1, 2, ""},
        {"no rows", "", 0, 0, ""},
        {"a varint cut short", bytes({integer, 0x80}), 1, 1, "a whole number runs past its end"},
        {"a varint of more than 64 bits", bytes({integer, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, end}),
         1, 1, "a whole number runs past its end"},
        {"a text past the end", bytes({text, 5, 'a', 'b', end}), 1, 1, "a text runs past the end"},
        {"a double cut short", bytes({real, 0, 0, 0, end}), 1, 1, "a double runs past the end"},
        {"a position cut short", bytes({position, 2, 2}), 1, 1, "a position runs past its end"},
        {"an unknown kind", bytes({9, end}), 1, 1, "a cell of unknown kind 9"},
        {"too many cells", bytes({integer, 2, integer, 4, end}), 1, 1, "a row of more cells than its table's 1"},
        {"a missing row end", bytes({integer, 2, end, integer, 4}), 2, 1, "the last row has no end"},
        {"the wrong row count", bytes({integer, 2, end, end}), 3, 1, "2 rows where 3 were said"},
    };
    // Each case passes the rows and columns it claims; the fault text must match exactly, and an
    // empty text means the bytes are whole.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tactrel::typed_rows_fault(c.bytes, c.rows, c.columns), c.fault);
    }
}

namespace {
// runs[i] and last[i] belong to the same hand-on.
struct Runs {
    std::vector<TypedRows> runs;
    std::vector<bool> last;
};
// Serves as the taker's callback: context is the Runs given to TypedRowsTaker, the size_t argument
// goes unused, and rows is copied into the list.
void keep_run(void* context, std::size_t, const TypedRows& rows, bool last) {
    auto* r = static_cast<Runs*>(context);
    r->runs.push_back(rows);
    r->last.push_back(last);
}
}  // namespace

// With a taker the rows go on in runs of about run_size bytes of whole rows,
// each numbered on from the one before; the one who made the sink hands on
// the last, which may hold no rows.
TEST(TypedRows, RunsOfWholeRowsGoToTheTaker) {
    TypedRows typed;
    Runs runs;
    tactrel::TypedRowsTaker taker{keep_run, &runs};
    TypedRowSink sink{typed, &taker, 3};
    sink.header(2);
    const std::string long_text(1000, 'x');
    // Each row holds a 1000-byte text, so 3 * run_size / 1000 rows fill about three runs, which is
    // why at least three are required below.
    const std::size_t rows = 3 * TypedRowSink::run_size / 1000;
    for (std::size_t i = 0; i < rows; ++i) {
        sink.begin_row();
        sink.integer(static_cast<std::int64_t>(i));
        sink.text(long_text);
        sink.end_row();
    }
    // Passes on the final run flagged as last; it may hold no rows.
    sink.hand_on(true);
    ASSERT_GE(runs.runs.size(), 3u);
    std::size_t next = 0;
    for (std::size_t i = 0; i < runs.runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const TypedRows& run = runs.runs[i];
        EXPECT_EQ(run.first_row, next);
        EXPECT_EQ(run.columns, 2u);
        EXPECT_EQ(tactrel::typed_rows_fault(run.bytes, run.rows, run.columns), "");
        // A run may pass run_size by less than one row, about 1000 text bytes plus the cells' own
        // bytes, hence the 1100 margin.
        EXPECT_LT(run.bytes.size(), TypedRowSink::run_size + 1100);
        EXPECT_EQ(runs.last[i], i + 1 == runs.runs.size());
        // An empty final run has no first cell to read.
        if (run.rows > 0) {
            tactrel::TypedCellReader r(run.bytes);
            // The first cell of a run is its first row's number, which must match first_row.
            EXPECT_EQ(r.next().integer, static_cast<std::int64_t>(next));
        }
        next += run.rows;
    }
    EXPECT_EQ(next, rows);
}
