// A table's typed rows as the columns the Python module makes arrays of.

#include "events/frame_columns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "error.hpp"
#include "numbers.hpp"

namespace tactrel {
namespace {

using ::testing::HasSubstr;

// Finds a table by its sheet name with a linear search. A name not in `tables` throws logic_error,
// so a mistyped case fails at once.
const TableDescription& table_of(std::string_view sheet) {
    for (const TableDescription& d : tables) {
        if (d.sheet == sheet) return d;
    }
    throw std::logic_error("no table " + std::string(sheet));
}

// Rows said to a TypedRowSink, as a table's row code says them.
TypedRows rows_of(std::size_t columns, const std::function<void(TypedRowSink&)>& say) {
    // The sink appends to `rows`. The header states the column count before the caller's cells, as
    // a table's row code would say them.
    TypedRows rows;
    TypedRowSink sink{rows};
    sink.header(columns);
    say(sink);
    return rows;
}

template <class T>
std::vector<T> cells(const FrameCells<T>& v) {
    return std::vector<T>(v.begin(), v.end());
}

// Looks a column up by name in the converted frame. It throws logic_error when the name is absent.
const FrameColumn& column(const FrameColumns& f, std::string_view name) {
    for (const FrameColumn& c : f.columns) {
        if (c.name == name) return c;
    }
    throw std::logic_error("no column " + std::string(name));
}

TEST(FrameColumns, KindsFollowTheColumnsKindAndWhetherItMayBeEmpty) {
    struct Case {
        std::string_view table, column;
        FrameKind kind;
    } cases[] = {
        {"note", "start_tick", FrameKind::integer},        {"note", "start_position", FrameKind::position},
        {"note", "start_seconds", FrameKind::real},        {"note", "name", FrameKind::text},
        {"note", "program", FrameKind::integer},           {"track", "start_tick", FrameKind::nullable_integer},
        {"track", "end_tick", FrameKind::nullable_integer}, {"track", "start_seconds", FrameKind::real},
        {"control", "number", FrameKind::nullable_integer}, {"control", "value", FrameKind::integer},
        {"text", "clock", FrameKind::clock},               {"all", "type", FrameKind::text},
    };
    // Checks the kind of one column in each named table: integer, real, text, position, clock, or
    // nullable_integer where the column may be empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + std::string(c.column));
        EXPECT_EQ(column(frame_columns(table_of(c.table)), c.column).kind, c.kind);
    }
    // Every column of every table, the full note columns too, in order.
    for (const TableDescription& d : tables) {
        // For each table, the frame has one column per described column, with the same names in
        // the same order.
        FrameColumns f = frame_columns(d);
        ASSERT_EQ(f.columns.size(), d.columns.size());
        for (std::size_t i = 0; i < d.columns.size(); ++i) EXPECT_EQ(f.columns[i].name, d.columns[i].name);
    }
}

TEST(FrameColumns, EmptyCellsOfTheTrackTableAreMissingIntegersAndNaN) {
    FrameColumns f = frame_columns(table_of("track"));
    // Each row has 12 cells: seven for the track, four for its first and last note (tick and
    // seconds each), then the end-of-track tick.
    add_rows(f, rows_of(12, [](TypedRowSink& s) {
                 // A track with notes, then one without: its first and last note's cells empty.
                 for (bool notes : {true, false}) {
                     s.begin_row();
                     s.integer(notes ? 1 : 2);
                     s.text(notes ? "Piano, left" : "");
                     s.text("");
                     s.text(notes ? "0" : "");
                     s.integer(notes ? 0 : -1);
                     s.text(notes ? "Acoustic Grand Piano" : "");
                     s.integer(notes ? 3 : 0);
                     if (notes) {
                         // The comma operator runs these calls left to right, as separate
                         // statements would.
                         s.integer(480), s.real(0.5), s.integer(1920), s.real(2.25);
                     } else {
                         // The track without notes gives four empty cells where the note ticks and
                         // seconds go.
                         s.empty(), s.empty(), s.empty(), s.empty();
                     }
                     s.integer(1920);
                     s.end_row();
                 }
             }));
    ASSERT_EQ(f.rows, 2u);
    const FrameColumn& start = column(f, "start_tick");
    // An empty integer cell is stored as 0, with its `missing` flag set to 1.
    EXPECT_EQ(cells(start.integers), (std::vector<std::int64_t>{480, 0}));
    EXPECT_EQ(cells(start.missing), (std::vector<std::uint8_t>{0, 1}));
    const FrameColumn& seconds = column(f, "end_seconds");
    EXPECT_EQ(seconds.reals[0], 2.25);
    // An empty cell of a real column becomes NaN rather than a flag.
    EXPECT_TRUE(std::isnan(seconds.reals[1]));
    const FrameColumn& name = column(f, "name");
    EXPECT_EQ(name.text_at(0), "Piano, left");
    // An empty text cell reads back as the empty string.
    EXPECT_EQ(name.text_at(1), "");
    EXPECT_EQ(cells(column(f, "end_of_track_tick").integers), (std::vector<std::int64_t>{1920, 1920}));
}

TEST(FrameColumns, FurtherFieldsOfAllAsWideAsTheWidestRecordEachCellItsKind) {
    FrameColumns f = frame_columns(table_of("all"));
    // The header says the widest row: 6 cells (a note: track, tick, type, channel, pitch, velocity).
    add_rows(f, rows_of(6, [](TypedRowSink& s) {
                 s.begin_row(), s.integer(1), s.integer(0), s.text("Start_track"), s.end_row();
                 s.begin_row(), s.integer(1), s.integer(0), s.text("Text_t"), s.text("a, \"b\""), s.end_row();
                 s.begin_row(), s.integer(1), s.integer(0), s.text("Note_on_c"), s.integer(0), s.integer(60),
                     s.integer(100), s.end_row();
             }));
    // A later run wider still: the columns grow, the rows before without the field.
    TypedRows wider = rows_of(7, [](TypedRowSink& s) {
        s.begin_row(), s.integer(1), s.integer(0), s.text("Time_signature"), s.integer(4), s.integer(2),
            s.integer(24), s.integer(8), s.end_row();
    });
    // With first_row 3 these rows follow the three already added, so the frame holds 4 rows.
    wider.first_row = 3;
    add_rows(f, wider);
    ASSERT_EQ(f.rows, 4u);
    ASSERT_EQ(f.columns.size(), 7u);
    // The further columns are named "field" plus their index, up to the widest row's last cell,
    // field6 here.
    EXPECT_EQ(f.columns[3].name, "field3");
    EXPECT_EQ(f.columns[6].name, "field6");
    const FrameColumn& field3 = column(f, "field3");
    // Row 0 (Start_track) has no fourth cell, row 1 has a text, row 2 the channel 0, and row 3 the
    // numerator 4.
    EXPECT_EQ(cells(field3.tags), (std::vector<CellTag>{CellTag::empty, CellTag::text, CellTag::integer, CellTag::integer}));
    // For a text cell, `integers` holds the index that text_at reads the text back by.
    EXPECT_EQ(field3.text_at(static_cast<std::size_t>(field3.integers[1])), "a, \"b\"");
    EXPECT_EQ(field3.integers[2], 0);
    EXPECT_EQ(column(f, "field5").integers[2], 100);
    // Only the time signature's seventh cell (8) reaches field6, so the three earlier rows are
    // empty there.
    EXPECT_EQ(cells(column(f, "field6").tags),
              (std::vector<CellTag>{CellTag::empty, CellTag::empty, CellTag::empty, CellTag::integer}));
}

TEST(FrameColumns, ARowThatDoesNotFitItsTableIsRefusedNamingRowAndColumn) {
    struct Case {
        std::string_view name, table;
        std::function<void(TypedRowSink&)> row;
        std::string_view message;
    } cases[] = {
        {"a text in an integer column", "control",
         [](TypedRowSink& s) { s.text("480"); },
         "the control table's row 0 holds a text in its column tick"},
        {"an empty cell in a column never empty", "control",
         [](TypedRowSink& s) { s.integer(0), s.real(0), s.clock(0), s.position(1, 1, 0), s.integer(1), s.empty(); },
         "holds an empty cell in its column channel"},
        {"a row short of cells", "text", [](TypedRowSink& s) { s.integer(0), s.real(0); }, "has 2 cells of 5"},
        {"a row of more cells than columns", "text",
         [](TypedRowSink& s) { s.integer(0), s.real(0), s.clock(0), s.position(1, 1, 0), s.text("x"), s.text("y"); },
         "has more cells than its 5 columns"},
        {"a clock where a position goes", "text",
         [](TypedRowSink& s) { s.integer(0), s.real(0), s.clock(0), s.clock(0); }, "a clock in its column position"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        FrameColumns f = frame_columns(table_of(c.table));
        // The header claims 10 columns, so only the table's own column count decides the refusal.
        TypedRows rows = rows_of(10, [&](TypedRowSink& s) {
            s.begin_row();
            c.row(s);
            s.end_row();
        });
        // ThrowsMessage checks both that an Error is thrown and that its message holds the
        // expected text, which names the row and the column.
        EXPECT_THAT([&] { add_rows(f, rows); }, ::testing::ThrowsMessage<Error>(HasSubstr(std::string(c.message))));
    }
}

TEST(FrameColumns, PositionsAndClocksAreWrittenAsTheTablesWriteThem) {
    struct Case {
        double seconds;
        std::string_view clock;
    } clocks[] = {{0.0, "0:00:00"}, {65.5, "1:05:50"}, {3599.999, "59:59:99"}, {7322.25, "122:02:25"}};
    char out[max_cell_chars];
    for (const Case& c : clocks) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(std::string_view(out, clock_chars(out, c.seconds)), c.clock);
        // The frame's clock text must equal get_time's for the same seconds.
        EXPECT_EQ(std::string_view(out, clock_chars(out, c.seconds)), get_time(c.seconds));
    }
    // A position is written bar.beat.tick, and a negative bar keeps its minus sign.
    EXPECT_EQ(std::string_view(out, position_chars(out, 12, 3, 240)), "12.3.240");
    EXPECT_EQ(std::string_view(out, position_chars(out, -1, 1, 0)), "-1.1.0");
}

}  // namespace
}  // namespace tactrel
