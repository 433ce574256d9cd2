#pragma once

// One table's typed rows as columns, a column of the table a column here:
// what the Python module makes numpy arrays and a DataFrame of. The rows are
// taken run after run as a conversion hands them, so that a table's typed
// rows are never all held at once. Plain C++: nothing here knows Python.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/typed_rows.hpp"
#include "large_buffers.hpp"
#include "tables.hpp"

namespace tactrel {

// What a frame column holds, from its column's kind and whether it may be
// empty.
enum class FrameKind : std::uint8_t {
    integer,           // int64
    nullable_integer,  // int64 and a mask of the empty cells (pandas' Int64)
    real,              // float64; an empty cell (a column that may be empty) is NaN
    text,              // str; an empty cell is the empty text
    position,          // str "bar.beat.offset"
    clock,             // str "m:ss:hh"
    field,             // all.csv's further fields: an int, a float or a str a cell; None where a record has none
};

struct FrameColumn {
    std::string name;
    FrameKind kind = FrameKind::integer;
    // integer, nullable_integer: the values (0 where empty); position: bar,
    // beat and offset, three a row; field: an integer's value, a text's
    // index in `text_ends`, or a real's bits.
    // Per-row arrays in memory of their own (huge pages): a table's first
    // touch of fresh memory is a large part of its cost.
    LargeVector<std::int64_t> integers;
    LargeVector<double> reals;          // real, clock (its seconds)
    LargeVector<std::uint8_t> missing;  // nullable_integer: 1 where the cell is empty
    LargeVector<CellTag> tags;          // field: each cell's kind; empty where the record has no such field
    LargeVector<char> text;             // text, field: the texts one after the other
    LargeVector<std::size_t> text_ends; // where each text ends in `text`

    std::size_t texts() const { return text_ends.size(); }
    std::string_view text_at(std::size_t i) const {
        std::size_t from = i == 0 ? 0 : text_ends[i - 1];
        return std::string_view(text.data() + from, text_ends[i] - from);
    }
};

// A table's columns, as --header names names them: the table's own columns,
// then all.csv's further fields (field3, field4, ...), as many as its widest
// record has.
struct FrameColumns {
    const TableDescription* table = nullptr;
    std::vector<FrameColumn> columns;
    std::size_t leading = 0;  // columns before the table's own (a corpus database's file_id, path)
    std::size_t own = 0;      // those and the table's own: the cells every row has
    std::size_t rows = 0;
};

// The kind of frame column a table column makes.
FrameKind frame_kind(const Column& column);

// The empty columns of `table`, every one of them (the full note columns
// too), after `leading` columns of other cells.
FrameColumns frame_columns(const TableDescription& table, std::span<const Column> leading = {});

// Appends the rows of `run` (whole rows of the table, as a conversion hands
// them), room for them made first: a table's rows are best taken as one run. Throws Error where a row does not fit the table: a cell of another
// kind than its column's, an empty cell in a column that is never empty, a
// row of more or fewer cells than the table has columns.
void add_rows(FrameColumns& frame, const TypedRows& run);

// The clock text of `seconds` and the text of a position, as the tables
// write them; `out` has room for max_cell_chars.
inline constexpr std::size_t max_cell_chars = 72;
std::size_t clock_chars(char* out, double seconds);
std::size_t position_chars(char* out, std::int64_t bar, std::int64_t beat, std::int64_t offset);

}  // namespace tactrel
