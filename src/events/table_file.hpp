#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "files/output_file.hpp"
#include "events/typed_rows.hpp"
#include "numbers.hpp"

namespace tactrel {

#ifdef _WIN32
inline constexpr std::string_view line_end = "\r\n";
#else
inline constexpr std::string_view line_end = "\n";
#endif

// Text built at its end. room(n) hands out n bytes as they are: a row is
// formatted in place into room for its longest form, and std::string's
// resize would first fill that room with zeros, about as dear as the
// formatting itself.
struct TextBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;

    char* room(std::size_t n) {
        if (capacity - size < n) grow(n);
        return bytes.get() + size;
    }
    // Ends the text at `end`, a pointer into the last room().
    void done(const char* end) { size = static_cast<std::size_t>(end - bytes.get()); }
    void push_back(char c) {
        *room(1) = c;
        ++size;
    }
    void append(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        size += text.size();
    }
    void clear() { size = 0; }
    void reserve(std::size_t n);
    std::string_view view() const { return {bytes.get(), size}; }

private:
    void grow(std::size_t n);
};

// A row formatted in place, into room asked for its longest form. Each
// write first checks that its own longest form fits what is left; the
// checked builds (debug and sanitizer) stop the program where a row's room
// was counted short, the others leave the check out.
struct RowWriter {
    char* p;
    char* limit;

    void need([[maybe_unused]] std::size_t n) const {
#ifdef TACTREL_CHECK_ROWS
        if (n > static_cast<std::size_t>(limit - p)) {
            std::fprintf(stderr, "row room counted short: %zu bytes wanted, %zu left\n", n,
                         static_cast<std::size_t>(limit - p));
            std::abort();
        }
#endif
    }
    [[gnu::always_inline]] void put(char c) {
        need(1);
        *p++ = c;
    }
    void chars(std::string_view s) {
        need(s.size());
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    [[gnu::always_inline]] void integer(std::int64_t v) {
        need(max_int_chars);
        p = write_int(p, v);
    }
    void number(double v) {
        need(max_double_chars);
        p = write_double(p, v);
    }
    // A writer of its own, `f(p, args...)`, that writes at most `most` bytes.
    template <class F, class... Args>
    void with(std::size_t most, F&& f, const Args&... args) {
        need(most);
        p = f(p, args...);
    }
};

// Copies n bytes to p: a short text by a few overlapping moves, each
// within the text's own bytes, instead of a call to memcpy.
[[gnu::always_inline]] inline char* copy_bytes(char* p, const char* s, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(p, s, 8);
        std::memcpy(p + n - 8, s + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(p, s, 4);
        std::memcpy(p + n - 4, s + n - 4, 4);
    } else if (n < 4) {
        if (n > 0) p[0] = s[0];
        if (n > 1) p[1] = s[1];
        if (n > 2) p[2] = s[2];
    } else {
        std::memcpy(p, s, n);
    }
    return p + n;
}

// Appends one CSV field, enclosed in double quotes (and inner ones doubled)
// when it holds a comma, a double quote, a CR or an LF.
void put_field(std::string& out, std::string_view text);
// The same at p, with room for 2 * text.size() + 2 bytes; returns the end.
char* write_quoted_field(char* p, std::string_view text);
inline char* write_field(char* p, std::string_view text) {
    for (char c : text) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return write_quoted_field(p, text);
    }
    return copy_bytes(p, text.data(), text.size());
}

// The room a row written in place asks for (TableText::open_row), a cell
// of each kind with its comma; a text cell asks for its own.
namespace cell_room {
inline constexpr std::size_t integer = 1 + max_int_chars;
inline constexpr std::size_t real = 1 + max_double_chars;
inline constexpr std::size_t position = 1 + max_position_chars;
inline constexpr std::size_t clock = 1 + max_time_chars;
inline constexpr std::size_t empty = 1;
inline constexpr std::size_t short_text = 1 + 32;  // a plain_text() of at most 32 bytes
}  // namespace cell_room

struct TableText;

// A row of a table's text formatted in place (TableText::open_row): the
// cells of a row sink, each after its comma.
struct CsvRow {
    TableText& table;
    RowWriter w;

    [[gnu::always_inline]] void integer(std::int64_t v) {
        w.put(',');
        w.integer(v);
    }
    [[gnu::always_inline]] void real(double v) {
        w.put(',');
        w.number(v);
    }
    [[gnu::always_inline]] void position(std::int64_t bar, std::int64_t beat, std::int64_t offset) {
        w.put(',');
        w.need(max_position_chars);
        w.p = write_position(w.p, bar, beat, offset);
    }
    [[gnu::always_inline]] void clock(double seconds) {
        w.put(',');
        w.need(max_time_chars);
        w.p = write_time(w.p, seconds);
    }
    [[gnu::always_inline]] void empty() { w.put(','); }
    // A text is quoted when it holds , " CR or LF; it widens the row's room
    // when what is left is too little for its longest form.
    [[gnu::always_inline]] void text(std::string_view s) {
        std::size_t most = 1 + 2 * s.size() + 2;
        if (most > static_cast<std::size_t>(w.limit - w.p)) widen(most);
        *w.p++ = ',';
        w.p = write_field(w.p, s);
    }
    // A text that holds none of them, its room counted in the row's as a
    // number's is when it is short (cell_room::short_text: a name of a few
    // letters); a longer one sees to its own.
    [[gnu::always_inline]] void plain_text(std::string_view s) {
        if (1 + s.size() > cell_room::short_text && 1 + s.size() > static_cast<std::size_t>(w.limit - w.p)) {
            widen(1 + s.size());
        }
        w.put(',');
        w.need(s.size());
        w.p = copy_bytes(w.p, s.data(), s.size());
    }
    // n empty cells.
    [[gnu::always_inline]] void empties(std::size_t n) {
        static constexpr char commas[] = ",,,,,,,,,,,,,,,,";
        w.need(n);
        if (n < sizeof commas && static_cast<std::size_t>(w.limit - w.p) >= sizeof commas - 1) {
            std::memcpy(w.p, commas, sizeof commas - 1);
        } else {
            std::memset(w.p, ',', n);
        }
        w.p += n;
    }
    void end_row();

private:
    void widen(std::size_t n);
};

// The text of one table file, built in one buffer: a header line of column
// labels behind an empty first field, then one line a row, each starting
// with its row number. It is a row sink (typed_rows.hpp): cells are said in
// column order between begin_row() and end_row(), or to the row open_row()
// formats in place. With a `file`, every row that fills the buffer past
// flush_size sends it to the file, so a table of any size is written
// through one buffer of about that size.
struct TableText {
    static constexpr std::size_t flush_size = std::size_t{1} << 18;

    TextBuffer out;
    std::int64_t next_row = 0;
    OutputFile* file = nullptr;
    // next_row in decimal, counted on in place: cheaper than formatting it.
    char row_digits[max_int_chars] = {'0'};
    std::size_t row_len = 1;

    TableText() = default;
    // A table that flushes into `f`, through `buffer` (emptied first).
    TableText(OutputFile& f, TextBuffer buffer);

    // Numbers the rows from `row` on: a chunk of a table's rows, formatted
    // apart from the rows before it.
    void start_rows_at(std::int64_t row);

    // The text so far (all of it, for a table without a file).
    std::string_view text() const { return out.view(); }

    // The header line of a table whose widest row has `columns` cells:
    // column i labelled labels[i], or its number past them. With no columns
    // the header is the single empty field, written as two double quotes.
    void header(std::size_t columns);
    // The same with the numbers alone.
    void header_numbered(std::size_t columns);
    std::span<const std::string_view> labels;

    // With `names` set, the header line names the columns instead: "row",
    // then `names`, then "field" and the column's number for any column past
    // them; and a table without rows (no columns given) is that header line
    // alone.
    std::span<const std::string_view> names;
    bool named = false;

    void begin_row() {
        out.append({row_digits, row_len});
        count_row();
    }
    // Starts a row formatted in place: `room` bytes for its cells, after its
    // row number.
    RowWriter row(std::size_t room) {
        char* p = out.room(max_int_chars + room);
        std::memcpy(p, row_digits, max_int_chars);
        p += row_len;
        count_row();
        return RowWriter{p, p + room};
    }
    CsvRow open_row(std::size_t room) { return CsvRow{*this, row(room)}; }
    // Ends the cells written in place; more may follow through cell().
    void done(const RowWriter& w) { out.done(w.p); }
    void count_row() {
        ++next_row;
        std::size_t i = row_len;
        while (i > 0 && row_digits[i - 1] == '9') row_digits[--i] = '0';
        if (i > 0) {
            ++row_digits[i - 1];
        } else {
            std::memmove(row_digits + 1, row_digits, row_len++);
            row_digits[0] = '1';
        }
    }
    void cell(std::int64_t v) {
        char* p = out.room(1 + max_int_chars);
        *p++ = ',';
        out.done(write_int(p, v));
    }
    void cell(double v) {
        char* p = out.room(1 + max_double_chars);
        *p++ = ',';
        out.done(write_double(p, v));
    }
    void cell(std::string_view text);  // quoted when it holds , " CR or LF
    void absent() { out.push_back(','); }
    void end_row() {
        out.append(line_end);
        if (file && out.size >= flush_size) flush();
    }

    // The cells of a row sink, one at a time.
    void integer(std::int64_t v) { cell(v); }
    void real(double v) { cell(v); }
    void text(std::string_view s) { cell(s); }
    void position(std::int64_t bar, std::int64_t beat, std::int64_t offset) {
        char* p = out.room(cell_room::position);
        *p++ = ',';
        out.done(write_position(p, bar, beat, offset));
    }
    void clock(double seconds) {
        char* p = out.room(cell_room::clock);
        *p++ = ',';
        out.done(write_time(p, seconds));
    }
    void empty() { absent(); }

    // Sends the buffer to the file, if there is one, and empties it.
    void flush();

private:
    void header_named(std::size_t columns);
};

inline void CsvRow::end_row() {
    table.done(w);
    table.end_row();
}

// A sink that takes only the first `most` cells of each row into `sink`
// (the header too), and drops the rest: a table file of the standard note
// columns beside typed rows of them all.
template <class Sink>
struct FirstCells {
    Sink& sink;
    std::size_t most;
    std::size_t left = 0;  // the cells the row said one at a time may still give

    template <class Row>
    struct Cut {
        Row row;
        std::size_t left;

        bool take() { return left > 0 ? (--left, true) : false; }
        void integer(std::int64_t v) { if (take()) row.integer(v); }
        void real(double v) { if (take()) row.real(v); }
        void text(std::string_view s) { if (take()) row.text(s); }
        void plain_text(std::string_view s) { if (take()) tactrel::plain_text(row, s); }
        void position(std::int64_t bar, std::int64_t beat, std::int64_t offset) {
            if (take()) row.position(bar, beat, offset);
        }
        void clock(double seconds) { if (take()) row.clock(seconds); }
        void empty() { if (take()) row.empty(); }
        void end_row() { row.end_row(); }
    };

    void header(std::size_t columns) { sink.header(std::min(columns, most)); }
    void begin_row() {
        sink.begin_row();
        left = most;
    }
    bool take() { return left > 0 ? (--left, true) : false; }
    void integer(std::int64_t v) { if (take()) sink.integer(v); }
    void real(double v) { if (take()) sink.real(v); }
    void text(std::string_view s) { if (take()) sink.text(s); }
    void position(std::int64_t bar, std::int64_t beat, std::int64_t offset) {
        if (take()) sink.position(bar, beat, offset);
    }
    void clock(double seconds) { if (take()) sink.clock(seconds); }
    void empty() { if (take()) sink.empty(); }
    void end_row() { sink.end_row(); }

    auto open_row(std::size_t room) {
        using Row = decltype(tactrel::open_row(sink, room));
        return Cut<Row>{tactrel::open_row(sink, room), most};
    }
};

// The sinks a table's row code is compiled for: the CSV text alone, the
// typed rows alone, and the two at once (the file taking its own columns).
using CsvAndTypedSinks = BothSinks<FirstCells<TableText>, TypedRowSink>;

// Builds a table straight into the file at `path`: `fill(TableText&)`
// appends the header and the rows, and the file is committed when it
// returns. A failure inside `fill` leaves the old file. The text goes
// through `buffer`, which one conversion keeps for all its tables: its
// memory, once touched, serves them all.
template <class Fill>
void write_table_file_with(const std::string& path, TextBuffer& buffer, Fill&& fill) {
    OutputFile file(path);
    TableText text(file, std::move(buffer));
    fill(text);
    text.flush();
    file.commit();
    buffer = std::move(text.out);
}

}  // namespace tactrel
