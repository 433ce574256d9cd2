/*
 * Holds the out-of-line parts of table text building: CSV field quoting, growth of the raw
 * TextBuffer, header lines, widening a row formatted in place, and flushing. A TableText appends
 * into its TextBuffer, and flush hands the buffer's text to the file and then empties the buffer.
 */
#include "events/table_file.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace tactrel {

char* write_quoted_field(char* p, std::string_view text) {
    *p++ = '"';
    for (char c : text) {
        if (c == '"') *p++ = '"';
        *p++ = c;
    }
    *p++ = '"';
    return p;
}

void put_field(std::string& out, std::string_view text) {
    std::size_t at = out.size();
    // Sized for the quoted worst case, then cut back to the end write_field returns: for a,b the
    // string grows by 8 bytes, then keeps 5.
    out.resize(at + 2 * text.size() + 2);
    out.resize(static_cast<std::size_t>(write_field(out.data() + at, text) - out.data()));
}

void TextBuffer::reserve(std::size_t n) {
    if (n > capacity) {
        auto larger = std::make_unique_for_overwrite<char[]>(n);
        if (size > 0) std::memcpy(larger.get(), bytes.get(), size);
        bytes = std::move(larger);
        capacity = n;
    }
}

// At least doubles the capacity: with size 90, capacity 100 and n 20, this asks reserve(200).
void TextBuffer::grow(std::size_t n) { reserve(std::max(size + n, 2 * capacity)); }

TableText::TableText(OutputFile& f, TextBuffer buffer) : out(std::move(buffer)), file(&f) {
    out.clear();
    // A quarter past flush_size leaves room for the row that crosses flush_size before end_row
    // flushes.
    out.reserve(flush_size + flush_size / 4);
}

void TableText::start_rows_at(std::int64_t row) {
    next_row = row;
    char* end = write_int(row_digits, row);
    row_len = static_cast<std::size_t>(end - row_digits);
}

void TableText::header_named(std::size_t columns) {
    out.append("row");
    for (std::size_t i = 0; i < (columns == 0 ? names.size() : columns); ++i) {
        if (i < names.size()) {
            cell(names[i]);
        } else {
            cell("field" + std::to_string(i));
        }
    }
    out.append(line_end);
}

void TableText::header_numbered(std::size_t columns) {
    if (named) return header_named(columns);
    if (columns == 0) {
        // With no columns, the header is an empty quoted field rather than a blank line.
        out.append("\"\"");
    }
    for (std::size_t i = 0; i < columns; ++i) {
        cell(static_cast<std::int64_t>(i));
    }
    out.append(line_end);
}

void TableText::header(std::size_t columns) {
    if (named) return header_named(columns);
    if (columns == 0) {
        out.append("\"\"");
    }
    for (std::size_t i = 0; i < columns; ++i) {
        if (i < labels.size()) {
            cell(labels[i]);
        } else {
            cell(static_cast<std::int64_t>(i));
        }
    }
    out.append(line_end);
}

void CsvRow::widen(std::size_t n) {
    auto left = static_cast<std::size_t>(w.limit - w.p);
    // The written part is committed first because room may move the buffer. The unused bytes plus
    // n are then asked for afresh.
    table.out.done(w.p);
    w.p = table.out.room(left + n);
    w.limit = w.p + left + n;
}

void TableText::cell(std::string_view text) {
    char* p = out.room(1 + 2 * text.size() + 2);
    *p++ = ',';
    out.done(write_field(p, text));
}

void TableText::flush() {
    if (!file) return;
    file->write(out.view());
    out.clear();
}

}  // namespace tactrel
