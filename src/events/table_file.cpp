#include "events/table_file.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace tactrel {

char* write_field(char* p, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        std::memcpy(p, text.data(), text.size());
        return p + text.size();
    }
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

void TextBuffer::grow(std::size_t n) { reserve(std::max(size + n, 2 * capacity)); }

TableText::TableText(OutputFile& f, TextBuffer buffer) : out(std::move(buffer)), file(&f) {
    out.clear();
    out.reserve(flush_size + flush_size / 4);
}

TableText::TableText(OutputFile* f, TextSink s, TextBuffer buffer) : out(std::move(buffer)), file(f), sink(s) {
    out.clear();
    out.reserve(flush_size + flush_size / 4);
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
        out.append("\"\"");
    }
    for (std::size_t i = 0; i < columns; ++i) {
        cell(static_cast<std::int64_t>(i));
    }
    out.append(line_end);
}

void TableText::header_labels(std::span<const std::string_view> labels) {
    if (named) return header_named(0);
    if (labels.empty()) {
        out.append("\"\"");
    }
    for (std::string_view label : labels) {
        cell(label);
    }
    out.append(line_end);
}

void TableText::cell(std::string_view text) {
    char* p = out.room(1 + 2 * text.size() + 2);
    *p++ = ',';
    out.done(write_field(p, text));
}

void put_first_fields(std::string& out, std::string_view lines, std::size_t fields) {
    const char* p = lines.data();
    const char* end = p + lines.size();
    while (p < end) {
        // Most lines hold no quote: their commas and line break are found
        // by memchr alone.
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* stop = nl ? nl : end;
        if (!std::memchr(p, '"', static_cast<std::size_t>(stop - p))) {
            const char* cut = nullptr;  // the comma after the last field taken; none: the line is shorter
            const char* from = p;
            for (std::size_t commas = 0; commas < fields; ++commas) {
                cut = static_cast<const char*>(std::memchr(from, ',', static_cast<std::size_t>(stop - from)));
                if (!cut) break;
                from = cut + 1;
            }
            const char* line_break = stop > p && stop[-1] == '\r' ? stop - 1 : stop;
            const char* next = nl ? nl + 1 : end;
            out.append(p, static_cast<std::size_t>((cut ? cut : line_break) - p));
            out.append(line_break, static_cast<std::size_t>(next - line_break));
            p = next;
            continue;
        }
        const char* line = p;
        const char* cut = nullptr;  // the comma after the last field taken
        std::size_t commas = 0;
        bool quoted = false;
        for (; p < end; ++p) {
            char c = *p;
            if (c == '"') {
                quoted = !quoted;  // a doubled quote inside quotes turns it twice
            } else if (quoted) {
                continue;
            } else if (c == '\n') {
                break;
            } else if (c == ',' && !cut && ++commas == fields) {
                cut = p;
            }
        }
        const char* line_break = p > line && p[-1] == '\r' ? p - 1 : p;
        if (p < end) ++p;
        if (!cut) cut = line_break;
        out.append(line, static_cast<std::size_t>(cut - line));
        out.append(line_break, static_cast<std::size_t>(p - line_break));
    }
}

void TableText::flush() {
    if (!file && !sink.put) return;
    if (file && file_fields > 0) {
        file_text.clear();
        put_first_fields(file_text, out.view(), file_fields);
        file->write(file_text);
    } else if (file) {
        file->write(out.view());
    }
    if (sink.put) sink.put(sink.context, out.view());
    out.clear();
}

}  // namespace tactrel
