#pragma once

// A table's rows as typed cells. Every table's row code says each cell of a
// row once, by its kind, to a sink: a template parameter of that code, so
// that each kind of sink gets the row code compiled for it alone. A sink
// has this shape:
//
//   void header(std::size_t columns);  // the cells of its widest row; 0: a table without rows
//   void begin_row();
//   void integer(std::int64_t v);
//   void real(double v);                // written shortest-round-trip
//   void text(std::string_view utf8);   // quoted in CSV when it holds , " CR or LF
//   void position(std::int64_t bar, std::int64_t beat, std::int64_t offset);  // "bar.beat.offset"
//   void clock(double seconds);         // "m:ss:hh"
//   void empty();                       // a cell without a value
//   void end_row();
//
// The header comes first, once, before the rows. The sinks are the CSV
// table text (TableText), the typed rows below (which the database, the
// workbook and Python read), and the two at once.
//
// TypedRows holds the cells in a compact binary form, a byte a cell for its
// kind and then its value: whole numbers zigzag-encoded as LEB128, doubles
// as their 8 bytes, texts as their length (LEB128) and bytes, positions as
// three whole numbers. The form is the same on both ends of the batch's
// worker pipe: it is made and read by one build of the program.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tactrel {

// What a typed cell holds; `row_end` ends a row.
enum class CellTag : std::uint8_t { empty, integer, real, text, position, clock, row_end };

// The rows of one table (or a run of them, from `first_row` on).
struct TypedRows {
    std::string bytes;
    std::size_t first_row = 0;  // the number of the first row held
    std::size_t rows = 0;       // the rows held
    std::size_t columns = 0;    // from header(): the cells of the widest row; 0 without rows

    void clear_rows() {
        first_row += rows;
        rows = 0;
        bytes.clear();
    }
};

namespace typed_cells {

inline void put_varint(std::string& out, std::uint64_t v) {
    char b[10];
    std::size_t n = 0;
    while (v >= 0x80) {
        b[n++] = static_cast<char>(static_cast<std::uint8_t>(v) | 0x80);
        v >>= 7;
    }
    b[n++] = static_cast<char>(v);
    out.append(b, n);
}
inline std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t u) {
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}

}  // namespace typed_cells

// Takes each table's typed rows as a conversion makes them: put(context,
// table, rows, last) with a run of whole rows of the table whose index in
// `tables` is `table` (every column of it, the full note columns too),
// table after table in that order. rows.first_row says where the run
// starts; a table's last run (it may hold no rows) comes with `last` set.
// A taker that keeps them copies them: the rows are reused after the call.
// `tables`, by index: the tables it takes (none or empty: every one); the
// rows of the others are not made for it.
struct TypedRowsTaker {
    void (*put)(void* context, std::size_t table, const TypedRows& rows, bool last) = nullptr;
    void* context = nullptr;
    const std::vector<bool>* tables = nullptr;

    bool takes(std::size_t table) const {
        return !tables || tables->empty() || (table < tables->size() && (*tables)[table]);
    }
};

// The sink that keeps the typed rows. With a taker, a row that fills `out`
// to run_size bytes or more hands the rows held on to it as table `table`'s
// and clears them; the one who made the sink hands on the last run.
struct TypedRowSink {
    TypedRows& out;
    const TypedRowsTaker* taker = nullptr;
    std::size_t table = 0;
    static constexpr std::size_t run_size = std::size_t{1} << 18;

    void header(std::size_t columns) { out.columns = columns; }
    void begin_row() {}
    void integer(std::int64_t v) {
        out.bytes.push_back(static_cast<char>(CellTag::integer));
        typed_cells::put_varint(out.bytes, typed_cells::zigzag(v));
    }
    void real(double v) { put_double(CellTag::real, v); }
    void text(std::string_view utf8) {
        out.bytes.push_back(static_cast<char>(CellTag::text));
        typed_cells::put_varint(out.bytes, utf8.size());
        out.bytes.append(utf8);
    }
    void position(std::int64_t bar, std::int64_t beat, std::int64_t offset) {
        out.bytes.push_back(static_cast<char>(CellTag::position));
        for (std::int64_t v : {bar, beat, offset}) typed_cells::put_varint(out.bytes, typed_cells::zigzag(v));
    }
    void clock(double seconds) { put_double(CellTag::clock, seconds); }
    void empty() { out.bytes.push_back(static_cast<char>(CellTag::empty)); }
    void end_row() {
        out.bytes.push_back(static_cast<char>(CellTag::row_end));
        ++out.rows;
        if (taker && out.bytes.size() >= run_size) hand_on(false);
    }
    // The rows held to the taker, then cleared; `last` for the table's last run.
    void hand_on(bool last) {
        taker->put(taker->context, table, out, last);
        out.clear_rows();
    }

private:
    void put_double(CellTag tag, double v) {
        char b[9];
        b[0] = static_cast<char>(tag);
        std::memcpy(b + 1, &v, 8);
        out.bytes.append(b, 9);
    }
};

// Two sinks at once: the CSV text and the typed rows of one table.
template <class A, class B>
struct BothSinks {
    A& a;
    B& b;

    void header(std::size_t columns) { a.header(columns), b.header(columns); }
    void begin_row() { a.begin_row(), b.begin_row(); }
    void integer(std::int64_t v) { a.integer(v), b.integer(v); }
    void real(double v) { a.real(v), b.real(v); }
    void text(std::string_view s) { a.text(s), b.text(s); }
    void position(std::int64_t bar, std::int64_t beat, std::int64_t offset) {
        a.position(bar, beat, offset), b.position(bar, beat, offset);
    }
    void clock(double seconds) { a.clock(seconds), b.clock(seconds); }
    void empty() { a.empty(), b.empty(); }
    void end_row() { a.end_row(), b.end_row(); }
};

// A row opened on a sink, said cell by cell (integer ... empty) and ended
// by its own end_row(). A sink that writes its rows in place (the CSV text)
// opens one with open_row(room), room the most bytes of the row's cells
// other than its texts, which see to their own; any other sink is said
// begin_row() and then its cells. The row code opens each row so.
template <class Sink>
struct SinkRow {
    Sink& sink;

    void integer(std::int64_t v) { sink.integer(v); }
    void real(double v) { sink.real(v); }
    void text(std::string_view s) { sink.text(s); }
    void position(std::int64_t bar, std::int64_t beat, std::int64_t offset) { sink.position(bar, beat, offset); }
    void clock(double seconds) { sink.clock(seconds); }
    void empty() { sink.empty(); }
    void end_row() { sink.end_row(); }
};

template <class Sink>
[[gnu::always_inline]] inline auto open_row(Sink& sink, std::size_t room) {
    if constexpr (requires { sink.open_row(room); }) {
        return sink.open_row(room);
    } else {
        sink.begin_row();
        return SinkRow<Sink>{sink};
    }
}

// A text the row code knows holds none of , " CR LF (a record type's name,
// a pitch name): a row that would look for them to quote it may skip that.
template <class Row>
[[gnu::always_inline]] inline void plain_text(Row& row, std::string_view s) {
    if constexpr (requires { row.plain_text(s); }) {
        row.plain_text(s);
    } else {
        row.text(s);
    }
}

// n empty cells, which a row written in place may put at once.
template <class Row>
[[gnu::always_inline]] inline void empty_cells(Row& row, std::size_t n) {
    if constexpr (requires { row.empties(n); }) {
        row.empties(n);
    } else {
        for (std::size_t i = 0; i < n; ++i) row.empty();
    }
}

// A row of two sinks at once.
template <class A, class B>
struct BothRows {
    A a;
    B b;

    void integer(std::int64_t v) { a.integer(v), b.integer(v); }
    void real(double v) { a.real(v), b.real(v); }
    void text(std::string_view s) { a.text(s), b.text(s); }
    void plain_text(std::string_view s) { tactrel::plain_text(a, s), tactrel::plain_text(b, s); }
    void position(std::int64_t bar, std::int64_t beat, std::int64_t offset) {
        a.position(bar, beat, offset), b.position(bar, beat, offset);
    }
    void clock(double seconds) { a.clock(seconds), b.clock(seconds); }
    void empty() { a.empty(), b.empty(); }
    void end_row() { a.end_row(), b.end_row(); }
};

template <class A, class B>
auto open_row(BothSinks<A, B>& sinks, std::size_t room) {
    using RowA = decltype(open_row(sinks.a, room));
    using RowB = decltype(open_row(sinks.b, room));
    return BothRows<RowA, RowB>{open_row(sinks.a, room), open_row(sinks.b, room)};
}

// One cell read back.
struct TypedCell {
    CellTag tag = CellTag::row_end;
    std::int64_t integer = 0;           // integer; a position's bar
    std::int64_t beat = 0, offset = 0;  // a position's beat and offset
    double real = 0;                    // real and clock (seconds)
    std::string_view text;              // text
};

// Reads typed cells one after the other. Rows made by TypedRowSink are
// trusted as they are; bytes from elsewhere (a pipe) are checked first by
// typed_rows_fault().
struct TypedCellReader {
    const char* p;
    const char* end;

    explicit TypedCellReader(std::string_view bytes) : p(bytes.data()), end(bytes.data() + bytes.size()) {}
    bool done() const { return p == end; }

    // The next cell; a row ends with a cell of tag row_end.
    TypedCell next() {
        TypedCell c;
        c.tag = static_cast<CellTag>(*p++);
        switch (c.tag) {
            case CellTag::integer: c.integer = typed_cells::unzigzag(varint()); break;
            case CellTag::real:
            case CellTag::clock:
                std::memcpy(&c.real, p, 8);
                p += 8;
                break;
            case CellTag::text: {
                auto n = static_cast<std::size_t>(varint());
                c.text = {p, n};
                p += n;
                break;
            }
            case CellTag::position:
                c.integer = typed_cells::unzigzag(varint());
                c.beat = typed_cells::unzigzag(varint());
                c.offset = typed_cells::unzigzag(varint());
                break;
            case CellTag::empty:
            case CellTag::row_end: break;
        }
        return c;
    }

private:
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            auto b = static_cast<std::uint8_t>(*p++);
            v |= std::uint64_t{b & 0x7Fu} << shift;
            if (b < 0x80) return v;
        }
    }
};

// Empty when `bytes` are whole typed rows, `rows` of them, none wider than
// `columns` cells; else what is wrong with them, in a few words.
std::string typed_rows_fault(std::string_view bytes, std::size_t rows, std::size_t columns);

// Replays typed rows into any sink, cell for cell (the header not).
template <class Sink>
void replay_rows(std::string_view bytes, Sink& sink) {
    TypedCellReader r(bytes);
    bool in_row = false;
    while (!r.done()) {
        TypedCell c = r.next();
        if (!in_row) {
            sink.begin_row();
            in_row = true;
        }
        switch (c.tag) {
            case CellTag::integer: sink.integer(c.integer); break;
            case CellTag::real: sink.real(c.real); break;
            case CellTag::clock: sink.clock(c.real); break;
            case CellTag::text: sink.text(c.text); break;
            case CellTag::position: sink.position(c.integer, c.beat, c.offset); break;
            case CellTag::empty: sink.empty(); break;
            case CellTag::row_end:
                sink.end_row();
                in_row = false;
                break;
        }
    }
}

}  // namespace tactrel
