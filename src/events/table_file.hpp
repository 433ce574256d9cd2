#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tactrel {

#ifdef _WIN32
inline constexpr std::string_view line_end = "\r\n";
#else
inline constexpr std::string_view line_end = "\n";
#endif

// Appends a double as the shortest text that reads back as the same double:
// a whole value keeps ".0", magnitudes below 1e-4 or from 1e16 take exponent
// form with a sign and two digits at least (1e-05, 1.5e-05, 1e+16).
void put_double(std::string& out, double v);
void put_int(std::string& out, std::int64_t v);

// The text of one table file, built in one buffer: a header line of column
// labels behind an empty first field, then one line a row, each starting
// with its row number. Cells are appended in column order between
// begin_row() and end_row().
struct TableText {
    std::string out;
    std::int64_t next_row = 0;

    // Labels 0 .. columns-1. With no columns the header is the single empty
    // field, written as two double quotes.
    void header_numbered(std::size_t columns);
    void header_labels(std::span<const std::string_view> labels);

    void begin_row() {
        put_int(out, next_row++);
    }
    void cell(std::int64_t v) {
        out += ',';
        put_int(out, v);
    }
    void cell(double v) {
        out += ',';
        put_double(out, v);
    }
    void cell(std::string_view text);  // quoted when it holds , " CR or LF
    void absent() { out += ','; }
    void end_row() { out += line_end; }
};

// Appends one CSV field, enclosed in double quotes (and inner ones doubled)
// when it holds a comma, a double quote, a CR or an LF.
void put_field(std::string& out, std::string_view text);

// Writes `text` to `path` through a temporary file in the same folder that is
// renamed over the target, so a failed write leaves the old file or none.
// Throws Error with the system's reason.
void write_table_file(const std::string& path, std::string_view text);

}  // namespace tactrel
