/*
 * Turns runs of typed cells into per-column arrays for a DataFrame. frame_columns lays out the
 * empty columns: the leading ones first, then the table's own. add_rows then reads each run's
 * cells in order and gives the n-th cell of a row to column n through put_cell. For tables with
 * further fields it adds field columns as wider records appear, and it pads short rows. Rows pile
 * up across calls; frame.rows counts the finished ones, numbers the rows in errors and sets the
 * length of each field column that widen adds later.
 */
#include "python/frame_columns.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "error.hpp"
#include "numbers.hpp"

namespace tactrel {

// clock_chars and position_chars write into buffers of max_cell_chars, so the longest clock and
// position texts must fit in one.
static_assert(max_time_chars <= max_cell_chars && max_position_chars <= max_cell_chars);

// Only an integer column that may be empty gets its own nullable kind with a mask; an empty real
// becomes NaN in a plain float64 column instead. The return after the switch is reached only for a
// value outside ColumnKind's named ones.
FrameKind frame_kind(const Column& column) {
    switch (column.kind) {
        case ColumnKind::integer: return column.may_be_empty ? FrameKind::nullable_integer : FrameKind::integer;
        case ColumnKind::real: return FrameKind::real;
        case ColumnKind::text: return FrameKind::text;
        case ColumnKind::position: return FrameKind::position;
        case ColumnKind::clock: return FrameKind::clock;
    }
    return FrameKind::text;
}

namespace {

FrameColumn frame_column(std::string name, FrameKind kind) {
    FrameColumn c;
    c.name = std::move(name);
    c.kind = kind;
    return c;
}

}  // namespace

FrameColumns frame_columns(const TableDescription& table, std::span<const Column> leading) {
    FrameColumns frame;
    frame.table = &table;
    for (const Column& c : leading) frame.columns.push_back(frame_column(std::string(c.name), frame_kind(c)));
    for (const Column& c : table.columns) frame.columns.push_back(frame_column(std::string(c.name), frame_kind(c)));
    frame.leading = leading.size();
    frame.own = frame.columns.size();
    return frame;
}

namespace {

// Indexed by the tag's underlying value, so the names must stand in CellTag's declaration order.
constexpr std::string_view tag_name(CellTag tag) {
    constexpr std::string_view names[] = {"an empty cell", "an integer", "a double", "a text",
                                          "a position",    "a clock",    "the row's end"};
    return names[static_cast<std::size_t>(tag)];
}

// The row number is frame.rows, the count of rows already finished, so the first row of a table is
// row 0.
[[noreturn]] void misfit(const FrameColumns& frame, std::size_t row, std::string_view what) {
    throw Error("the " + std::string(frame.table->sheet) + " table's row " + std::to_string(row) + " " +
                std::string(what));
}

// text_ends holds end offsets, not lengths. For example, "ab" then "c" give text "abc" and ends 2,
// 3, and text_at(1) is the range [2, 3).
void put_text(FrameColumn& c, std::string_view text) {
    c.text.insert(c.text.end(), text.begin(), text.end());
    c.text_ends.push_back(c.text.size());
}

// A further field of all.csv: whatever its record holds there.
void put_field(FrameColumn& c, const TypedCell& cell) {
    // Each call pushes exactly one tag and one integer, so both stay one entry a row. A text's
    // index is taken from texts() before put_text adds it, so the first text is 0. A real keeps
    // its 8 bytes through memcpy into an int64. Any other tag (position, clock, row end) is stored
    // as empty with 0.
    c.tags.push_back(cell.tag);
    switch (cell.tag) {
        case CellTag::integer: c.integers.push_back(cell.integer); break;
        case CellTag::real: {
            std::int64_t bits;
            std::memcpy(&bits, &cell.real, sizeof bits);
            c.integers.push_back(bits);
            break;
        }
        case CellTag::text:
            c.integers.push_back(static_cast<std::int64_t>(c.texts()));
            put_text(c, cell.text);
            break;
        default:
            c.tags.back() = CellTag::empty;
            c.integers.push_back(0);
            break;
    }
}

// A cell of one of the table's own columns; false where it does not fit.
bool put_cell(FrameColumn& c, const TypedCell& cell) {
    // A plain integer column refuses an empty cell. A nullable one stores 0 with a 1 in missing. A
    // real column takes integers converted to double. A position takes three integers a row. A
    // text column writes a number as its text in a buffer sized for either an int or a double.
    // Field columns come only from widen.
    bool empty = cell.tag == CellTag::empty;
    switch (c.kind) {
        case FrameKind::integer:
            if (cell.tag != CellTag::integer) return false;
            c.integers.push_back(cell.integer);
            return true;
        case FrameKind::nullable_integer:
            if (cell.tag != CellTag::integer && !empty) return false;
            c.integers.push_back(empty ? 0 : cell.integer);
            c.missing.push_back(empty);
            return true;
        case FrameKind::real:
            if (cell.tag == CellTag::real) {
                c.reals.push_back(cell.real);
            } else if (cell.tag == CellTag::integer) {
                c.reals.push_back(static_cast<double>(cell.integer));
            } else if (empty) {
                c.reals.push_back(std::numeric_limits<double>::quiet_NaN());
            } else {
                return false;
            }
            return true;
        case FrameKind::text: {
            // A number in a text column (the mode's 0 before the first key)
            // is its text as the tables write it.
            char digits[max_int_chars + max_double_chars];
            if (cell.tag == CellTag::integer) {
                put_text(c, std::string_view(digits, static_cast<std::size_t>(write_int(digits, cell.integer) - digits)));
            } else if (cell.tag == CellTag::real) {
                put_text(c, std::string_view(digits, static_cast<std::size_t>(write_double(digits, cell.real) - digits)));
            } else if (cell.tag == CellTag::text || empty) {
                put_text(c, empty ? std::string_view() : cell.text);
            } else {
                return false;
            }
            return true;
        }
        case FrameKind::position:
            if (cell.tag != CellTag::position) return false;
            c.integers.insert(c.integers.end(), {cell.integer, cell.beat, cell.offset});
            return true;
        case FrameKind::clock:
            if (cell.tag != CellTag::clock) return false;
            c.reals.push_back(cell.real);
            return true;
        case FrameKind::field: put_field(c, cell); return true;
    }
    return false;
}

// all.csv's further fields up to `columns` cells a row, the rows before
// without them.
void widen(FrameColumns& frame, std::size_t columns) {
    // The number is the column's index past the leading columns. With leading 0 and 3 own columns,
    // the first added column is "field3". The rows already stored are backfilled as empty, so
    // every column keeps frame.rows entries.
    while (frame.columns.size() < columns) {
        // Named by their field's number in the record: track, tick and type are 0 to 2.
        FrameColumn c = frame_column("field" + std::to_string(frame.columns.size() - frame.leading), FrameKind::field);
        c.tags.assign(frame.rows, CellTag::empty);
        c.integers.assign(frame.rows, 0);
        frame.columns.push_back(std::move(c));
    }
}

// Room for n cells in `cells`, growing as a vector grows where it has to.
template <class Cells>
void make_room(Cells& cells, std::size_t n) {
    // The first reservation is exact: with capacity 0 and n 1000 it reserves 1000. A later n of
    // 1500 reserves 2000, so many small runs still grow in doubling steps.
    if (n > cells.capacity()) reserve_large(cells, std::max(n, 2 * cells.capacity()));
}

// Room for `rows` more rows in every column: a table's rows taken as one
// run are written into memory of their exact size, never moved.
void reserve_rows(FrameColumns& frame, std::size_t rows) {
    // A nullable integer falls through to reserve its values as well as its mask. A position needs
    // 3 slots a row. Text columns reserve only their ends, since the characters' total is unknown
    // beforehand.
    std::size_t n = frame.rows + rows;
    for (FrameColumn& c : frame.columns) {
        switch (c.kind) {
            case FrameKind::nullable_integer: make_room(c.missing, n); [[fallthrough]];
            case FrameKind::integer: make_room(c.integers, n); break;
            case FrameKind::real:
            case FrameKind::clock: make_room(c.reals, n); break;
            case FrameKind::position: make_room(c.integers, 3 * n); break;
            case FrameKind::text: make_room(c.text_ends, n); break;
            case FrameKind::field:
                make_room(c.tags, n);
                make_room(c.integers, n);
                break;
        }
    }
}

}  // namespace

// widen runs before reserve_rows so that columns added for the run's width are reserved too. Only
// a record wider than that still widens inside the loop. A row end with fewer than own cells is
// refused. The columns past own are all field columns, and they are padded empty. An overlong row
// is an error unless the table has further fields.
void add_rows(FrameColumns& frame, const TypedRows& run) {
    const TableDescription& table = *frame.table;
    const std::size_t own = frame.own;
    if (table.further_fields) widen(frame, frame.leading + run.columns);
    reserve_rows(frame, run.rows);
    TypedCellReader reader(run.bytes);
    std::size_t at = 0;  // the cell's column in its row
    while (!reader.done()) {
        TypedCell cell = reader.next();
        if (cell.tag == CellTag::row_end) {
            if (at < own) misfit(frame, frame.rows, "has " + std::to_string(at) + " cells of " + std::to_string(own));
            TypedCell none;
            none.tag = CellTag::empty;
            for (; at < frame.columns.size(); ++at) put_field(frame.columns[at], none);
            ++frame.rows;
            at = 0;
            continue;
        }
        if (at >= frame.columns.size()) {
            if (!table.further_fields) misfit(frame, frame.rows, "has more cells than its " + std::to_string(own) + " columns");
            widen(frame, at + 1);
        }
        FrameColumn& c = frame.columns[at];
        if (!put_cell(c, cell)) {
            misfit(frame, frame.rows, "holds " + std::string(tag_name(cell.tag)) + " in its column " + c.name);
        }
        ++at;
    }
}

// Returns how many characters write_time put at out; out must hold max_cell_chars.
std::size_t clock_chars(char* out, double seconds) {
    return static_cast<std::size_t>(write_time(out, seconds) - out);
}

std::size_t position_chars(char* out, std::int64_t bar, std::int64_t beat, std::int64_t offset) {
    return static_cast<std::size_t>(write_position(out, bar, beat, offset) - out);
}

}  // namespace tactrel
