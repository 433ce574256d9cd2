#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tactrel {

#ifdef _WIN32
inline constexpr std::string_view line_end = "\r\n";
#else
inline constexpr std::string_view line_end = "\n";
#endif

// Room a caller leaves for one write_int and one write_double.
inline constexpr std::size_t max_int_chars = 20;
inline constexpr std::size_t max_double_chars = 32;

// "00" to "99", two characters each.
inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^0 .. 10^19, every power of ten an unsigned 64-bit number holds.
inline constexpr std::array<std::uint64_t, 20> powers_of_ten = [] {
    std::array<std::uint64_t, 20> t{};
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
}();

// The number of decimal digits of u: from its bit length, a guess that may
// be one too many, which one comparison mends.
inline int decimal_digits(std::uint64_t u) {
    int guess = ((64 - std::countl_zero(u | 1)) * 1233) >> 12;  // 1233 / 4096 is about log10(2)
    return guess + 1 - (u < powers_of_ten[static_cast<std::size_t>(guess)]);
}

// Writes the `digits` decimal digits of u (leading zeros too) before `end`,
// two at a time; 32-bit arithmetic once u fits it.
inline void write_digits_before(char* end, std::uint64_t u, int digits) {
    for (; digits >= 2 && u > UINT32_MAX; digits -= 2) {
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * (u % 100), 2);
        u /= 100;
    }
    auto w = static_cast<std::uint32_t>(u);
    for (; digits >= 2; digits -= 2) {
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * (w % 100), 2);
        w /= 100;
    }
    if (digits == 1) end[-1] = static_cast<char>('0' + w);
}

// Write a number at p and return the end of what they wrote. Caller
// guarantees the room above. Numbers below 100 (beats, offsets, pitches,
// channels: most of the numbers in the tables) are one or two characters
// looked up, the others written two digits at a time from their end.
inline char* write_int(char* p, std::int64_t v) {
    if (v >= 0 && v < 100) {
        auto x = static_cast<unsigned>(v);
        if (x < 10) {
            *p = static_cast<char>('0' + x);
            return p + 1;
        }
        std::memcpy(p, digit_pairs + 2 * x, 2);
        return p + 2;
    }
    if (v >= 0 && v < 1000) {  // offsets into a beat, bar numbers
        auto x = static_cast<unsigned>(v);
        *p = static_cast<char>('0' + x / 100);
        std::memcpy(p + 1, digit_pairs + 2 * (x % 100), 2);
        return p + 3;
    }
    auto u = static_cast<std::uint64_t>(v);
    if (v < 0) {
        *p++ = '-';
        u = 0 - u;
    }
    int digits = decimal_digits(u);
    write_digits_before(p + digits, u, digits);
    return p + digits;
}
// A double as the shortest text that reads back as the same double: a whole
// value keeps ".0", magnitudes below 1e-4 or from 1e16 take exponent form
// with a sign and two digits at least (1e-05, 1.5e-05, 1e+16).
char* write_double(char* p, double v);

void put_double(std::string& out, double v);
void put_int(std::string& out, std::int64_t v);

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

class TableFile;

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
    TableFile* file = nullptr;
    // next_row in decimal, counted on in place: cheaper than formatting it.
    char row_digits[max_int_chars] = {'0'};
    std::size_t row_len = 1;

    TableText() = default;
    // A table that flushes into `f`, through `buffer` (emptied first).
    TableText(TableFile& f, TextBuffer buffer);

    // The text so far (all of it, for a table without a file).
    std::string_view text() const { return out.view(); }

    // Labels 0 .. columns-1. With no columns the header is the single empty
    // field, written as two double quotes.
    void header_numbered(std::size_t columns);
    void header_labels(std::span<const std::string_view> labels);

    void begin_row() {
        out.append({row_digits, row_len});
        count_row();
    }
    // Writes the row number at p (room for max_int_chars) and counts it.
    char* write_row_number(char* p) {
        std::memcpy(p, row_digits, max_int_chars);
        p += row_len;
        count_row();
        return p;
    }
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

    // Rows formatted in place: room(n) gives n writable bytes at the end of
    // `out`, done(p) ends the text at p (within that room).
    char* room(std::size_t n) { return out.room(n); }
    void done(const char* end) { out.done(end); }

    // Sends the buffer to the file, if there is one, and empties it.
    void flush();
};

// Appends one CSV field, enclosed in double quotes (and inner ones doubled)
// when it holds a comma, a double quote, a CR or an LF.
void put_field(std::string& out, std::string_view text);
// The same at p, with room for 2 * text.size() + 2 bytes; returns the end.
char* write_field(char* p, std::string_view text);

// A table file being written: the text goes to a temporary file in the same
// folder, which commit() renames over the target. Destroyed uncommitted (a
// failure while the table is built), it removes the temporary file, and the
// old file, or none, stays. Throws Error with the system's reason.
class TableFile {
public:
    explicit TableFile(std::string path);
    ~TableFile();
    TableFile(const TableFile&) = delete;
    TableFile& operator=(const TableFile&) = delete;

    void write(std::string_view text);
    void commit();

private:
    [[noreturn]] void fail(int err);

    std::string path_;
    std::string tmp_;
    int fd_ = -1;
};

// Writes `text` to `path` through a TableFile.
void write_table_file(const std::string& path, std::string_view text);

// Builds a table straight into the file at `path`: `fill(TableText&)`
// appends the header and the rows, and the file is committed when it
// returns. A failure inside `fill` leaves the old file. The text goes
// through `buffer`, which one conversion keeps for all its tables: its
// memory, once touched, serves them all.
template <class Fill>
void write_table_file_with(const std::string& path, TextBuffer& buffer, Fill&& fill) {
    TableFile file(path);
    TableText text(file, std::move(buffer));
    fill(text);
    text.flush();
    file.commit();
    buffer = std::move(text.out);
}

}  // namespace tactrel
