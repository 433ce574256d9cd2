#pragma once

// One table's rows as columns, a column of the table a column here: what
// the Python module makes numpy arrays and a DataFrame of. The row code
// writes them straight, through ColumnSink; a corpus database's typed rows
// go the same way (add_rows). Plain C++: nothing here knows Python.
//
// A column of texts (texts, positions, clocks, and all.csv's further
// fields where they hold texts) keeps each row's text as its number in the
// column's list of texts, each text listed once where it comes again: the
// one just before (a position of the row before, most often), or one kept
// by its contents (a pitch name, a record type, a mode). So its owner makes
// one object a listed text and hands it to every row of it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/typed_rows.hpp"
#include "large_buffers.hpp"
#include "tables.hpp"

namespace tactrel {

// The memory of a frame column's cells: as LargeVector's, except that
// resize() leaves the new cells as the memory has them (fresh pages of
// zeros from 2 MiB on), for rows filled later side by side in chunks:
// each thread's writes are the first touch of its rows' pages.
template <class T>
struct FrameAllocator : LargeAllocator<T> {
    template <class U>
    struct rebind {
        using other = FrameAllocator<U>;
    };
    FrameAllocator() = default;
    template <class U>
    FrameAllocator(const FrameAllocator<U>&) {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using FrameCells = std::vector<T, FrameAllocator<T>>;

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

// A column's texts, each listed once where it is found again.
struct TextList {
    FrameCells<char> chars;              // the texts one after the other
    FrameCells<std::size_t> ends;        // where each text ends in `chars`
    std::vector<std::uint32_t> kept;     // open addressing over the texts kept by contents: number + 1, 0 free
    std::size_t kept_count = 0;
    // The texts last met by where the row code holds them (a record type's
    // or a pitch name's constant text): found again without hashing.
    struct Met {
        const char* data = nullptr;
        std::size_t size = 0;
        std::size_t number = 0;
    };
    std::vector<Met> met;

    std::size_t size() const { return ends.size(); }
    std::string_view at(std::size_t i) const {
        std::size_t from = i == 0 ? 0 : ends[i - 1];
        return std::string_view(chars.data() + from, ends[i] - from);
    }
    // The number of `text`: the last one's when it is the same, one kept
    // with its contents when `keep` (and there is room), else a new one.
    std::size_t number_of(std::string_view text, bool keep);
    std::size_t add(std::string_view text);

private:
    std::size_t kept_number(std::string_view text);
};

struct FrameColumn {
    std::string name;
    FrameKind kind = FrameKind::integer;
    // 8 bytes a row, in the row's order. integer, nullable_integer: the
    // values (0 where empty). text, position, clock: the number of the
    // row's text in `texts`. field: by the cell's tag, an integer's value,
    // a real's bits, a text's number in `texts`.
    // Per-row arrays in memory of their own (huge pages): a table's first
    // touch of fresh memory is a large part of its cost.
    FrameCells<std::int64_t> integers;
    FrameCells<double> reals;          // real
    FrameCells<std::uint8_t> missing;  // nullable_integer: 1 where the cell is empty
    FrameCells<CellTag> tags;          // field: each cell's kind; empty where the record has no such field
    TextList texts;
    // position: the last one listed, so that a row at the same place takes its text.
    std::int64_t last_position[3] = {0, 0, 0};

    std::size_t text_count() const { return texts.size(); }
    std::string_view text_at(std::size_t i) const { return texts.at(i); }
    // The text of row `row` of a text, position or clock column.
    std::string_view row_text(std::size_t row) const { return texts.at(static_cast<std::size_t>(integers[row])); }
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
    // The most rows the table will have, where known (0: not known): every
    // column is given room for them at its header, so that none moves.
    std::size_t most_rows = 0;
    // Told, where set, once the header has given the columns that room:
    // its owner may have the room's pages faulted in meanwhile.
    void (*given_room)(void* context, FrameColumns& frame) = nullptr;
    void* room_context = nullptr;
};

// The kind of frame column a table column makes.
FrameKind frame_kind(const Column& column);

// The empty columns of `table`, every one of them (the full note columns
// too), after `leading` columns of other cells.
FrameColumns frame_columns(const TableDescription& table, std::span<const Column> leading = {});

// The sink that writes a table's cells into its columns (the row code of
// every table is compiled for it). Throws Error where a row does not fit
// the table: a cell of another kind than its column's, an empty cell in a
// column that is never empty, a row of more or fewer cells than the table
// has columns.
struct ColumnSink {
    FrameColumns& frame;
    std::size_t at = 0;  // the next cell's column in its row

    // all.csv's further fields as many as `columns` cells a row need; room
    // for most_rows, where known.
    void header(std::size_t columns);
    void begin_row() { at = 0; }
    // The cells most rows have (an integer in an integer column or a
    // further field, a double in a double column, a record without a
    // further field) are written here; the others out of line.
    void integer(std::int64_t v) {
        FrameColumn& c = next_column();
        if (c.kind == FrameKind::integer) return c.integers.push_back(v);
        if (c.kind != FrameKind::field) return other_integer(c, v);
        c.tags.push_back(CellTag::integer);
        c.integers.push_back(v);
    }
    void real(double v) {
        FrameColumn& c = next_column();
        if (c.kind == FrameKind::real) return c.reals.push_back(v);
        other_real(c, v);
    }
    void text(std::string_view utf8);
    void position(std::int64_t bar, std::int64_t beat, std::int64_t offset);
    void clock(double seconds);
    void empty() {
        FrameColumn& c = next_column();
        if (c.kind != FrameKind::field) return other_empty(c);
        c.tags.push_back(CellTag::empty);
        c.integers.push_back(0);
    }
    void end_row() {
        if (at != frame.columns.size() || at < frame.own) return end_short_row();
        ++frame.rows;
        at = 0;
    }

private:
    FrameColumn& next_column() {
        if (at < frame.columns.size()) return frame.columns[at++];
        return further_column();
    }
    FrameColumn& further_column();
    void other_integer(FrameColumn& c, std::int64_t v);
    void other_real(FrameColumn& c, double v);
    void other_empty(FrameColumn& c);
    void end_short_row();
    [[noreturn]] void misfit(CellTag tag);
};

// Hands a conversion's tables over as columns: open(context, table,
// most_rows) gives the columns the rows of table `table` (its index in
// `tables`) go into, their number at most `most_rows` (0: not known), and
// close(context, table) says its last row is in. Table after table, in
// the order of `tables`.
struct ColumnsTaker {
    FrameColumns& (*open)(void* context, std::size_t table, std::size_t most_rows) = nullptr;
    void (*close)(void* context, std::size_t table) = nullptr;
    void* context = nullptr;
};

// Fills the rows of `frame` (its header said, so that its columns are
// the table's every one) chunk by chunk on up to `threads` threads, the
// calling one among them: fill(chunk, sink) says chunk `chunk`'s rows,
// which are rows first_rows[chunk] .. first_rows[chunk + 1] - 1 of the
// table (first_rows has a chunk count + 1 entries, the last the table's
// rows). Each chunk lists its texts on its own; they are put after those
// of the chunks before it, and its rows' numbers of them moved by as many,
// so the columns are those one sink would have written, value for value,
// a text listed again where chunks meet. Throws the first chunk's Error,
// and Error where a chunk says other rows than planned.
void fill_in_chunks(FrameColumns& frame, std::span<const std::size_t> first_rows, std::size_t threads,
                    const std::function<void(std::size_t chunk, ColumnSink& sink)>& fill);

// Runs work(i) for i in 0 .. count-1 on up to `threads` threads, the
// calling one among them, and returns once every one has run; throws the
// first failure once all have stopped (those not started by then never are).
void for_each_chunk(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work);

// Gives back the room of the columns far below the rows they were given
// room for (a table of a few rows in a file of many events), moving them
// into memory of their size; a column of about its room stays where it is.
void fit_rows(FrameColumns& frame);

// Appends the rows of `run` (whole rows of the table), room for them made
// first, as the column sink takes them.
void add_rows(FrameColumns& frame, const TypedRows& run);

// The clock text of `seconds` and the text of a position, as the tables
// write them; `out` has room for max_cell_chars.
inline constexpr std::size_t max_cell_chars = 72;
std::size_t clock_chars(char* out, double seconds);
std::size_t position_chars(char* out, std::int64_t bar, std::int64_t beat, std::int64_t offset);

}  // namespace tactrel
