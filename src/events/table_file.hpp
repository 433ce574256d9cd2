#pragma once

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
    void put(char c) {
        need(1);
        *p++ = c;
    }
    void chars(std::string_view s) {
        need(s.size());
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void integer(std::int64_t v) {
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

// A taker of a table's text as it is flushed: put(context, text).
struct TextSink {
    void (*put)(void* context, std::string_view text) = nullptr;
    void* context = nullptr;
};

// The text of one table file, built in one buffer: a header line of column
// labels behind an empty first field, then one line a row, each starting
// with its row number. Cells are appended in column order between
// begin_row() and end_row(). With a `file`, every row that fills the buffer
// past flush_size sends it to the file, so a table of any size is written
// through one buffer of about that size.
struct TableText {
    static constexpr std::size_t flush_size = std::size_t{1} << 18;

    TextBuffer out;
    std::int64_t next_row = 0;
    OutputFile* file = nullptr;
    // Where each flush also hands its text (whole lines, the header line
    // first), or instead of a file: the corpus database takes the rows so.
    TextSink sink{};
    // With a sink: the file takes only the first this many fields of each
    // line (0: all of them), the sink all. The corpus database has every
    // note column, the file those asked for.
    std::size_t file_fields = 0;
    std::string file_text;  // the lines the file takes, when it takes fewer fields
    // next_row in decimal, counted on in place: cheaper than formatting it.
    char row_digits[max_int_chars] = {'0'};
    std::size_t row_len = 1;

    TableText() = default;
    // A table that flushes into `f`, through `buffer` (emptied first).
    TableText(OutputFile& f, TextBuffer buffer);
    // One that flushes into `f` if there is one and into `s`.
    TableText(OutputFile* f, TextSink s, TextBuffer buffer);

    // The text so far (all of it, for a table without a file).
    std::string_view text() const { return out.view(); }

    // Labels 0 .. columns-1. With no columns the header is the single empty
    // field, written as two double quotes.
    void header_numbered(std::size_t columns);
    void header_labels(std::span<const std::string_view> labels);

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
        if ((file || sink.put) && out.size >= flush_size) flush();
    }


    // Sends the buffer to the file, if there is one, and empties it.
    void flush();

private:
    void header_named(std::size_t columns);
};

// Appends to `out` each line of `lines` (whole lines) cut after its first
// `fields` fields (fields > 0), its line break kept; a field in double
// quotes holds commas and line breaks.
void put_first_fields(std::string& out, std::string_view lines, std::size_t fields);

// Appends one CSV field, enclosed in double quotes (and inner ones doubled)
// when it holds a comma, a double quote, a CR or an LF.
void put_field(std::string& out, std::string_view text);
// The same at p, with room for 2 * text.size() + 2 bytes; returns the end.
char* write_field(char* p, std::string_view text);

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

// The same into the file at `path` when it is not empty, and into `sink`
// when it has a taker: a table of any size passes through one buffer.
template <class Fill>
void write_table_with(const std::string& path, TextSink sink, TextBuffer& buffer, Fill&& fill) {
    if (!path.empty() && !sink.put) return write_table_file_with(path, buffer, fill);
    std::optional<OutputFile> file;
    if (!path.empty()) file.emplace(path);
    TableText text(file ? &*file : nullptr, sink, std::move(buffer));
    fill(text);
    text.flush();
    if (file) file->commit();
    buffer = std::move(text.out);
}

}  // namespace tactrel
