/*
 * Writes the batch's summary rows as CSV text and reads them back, both from summary.csv and from
 * the journal, whose lines are a summary row followed by the file's settings or a three-field
 * placement mark. A table of cells, checked at compile time against the column description, gives
 * each column one writer and one reader, so put_row and row_of stay in step. Text fields are
 * written through utf8_field's escapes and read back through unescaped_field. Reading goes through
 * RecordStream, which pulls text a block at a time from a MoreText source and yields only whole
 * CSV records, each with its byte offset in the whole text.
 */
#include "batch/summary.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>

#include <unistd.h>

#include "conversion.hpp"
#include "error.hpp"
#include "events/csv_rows.hpp"
#include "events/table_file.hpp"
#include "numbers.hpp"

namespace tactrel {
namespace {

// The length of the UTF-8 character at `at`: 1 to 4, or 0 for a byte that
// starts none (overlong forms, surrogates and values past U+10FFFF are none).
std::size_t utf8_length(std::string_view s, std::size_t at) {
    // Reads each byte as unsigned, so comparisons such as `c < 0x80` do not depend on whether char
    // is signed.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(at);
    if (c < 0x80) return 1;
    // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF get 0; for example 0xC3 gives 2 and 0xE2 gives 3.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // A sequence that would run past the end counts as none, so a cut last character is escaped
    // byte by byte.
    if (n == 0 || at + n > s.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(at + i) & 0xC0) != 0x80) return 0;
    }
    unsigned char c1 = b(at + 1);
    // The second byte's range rules out the rest: below 0xA0 after 0xE0 or below 0x90 after 0xF0
    // is overlong, above 0x9F after 0xED is a surrogate, and above 0x8F after 0xF4 is past
    // U+10FFFF; for example ED A0 80 gives 0.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) {
        return 0;
    }
    return n;
}

template <typename T>
bool read_number(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    // The whole text must be a number: "12 " fails because `p` stops before the space, and empty
    // text fails too.
    auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end && !text.empty();
}

}  // namespace

std::string utf8_field(std::string_view text, bool escape_backslash) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_length(text, i);
        // A byte that starts no character becomes "\x" and two lowercase hex digits (0xFF becomes
        // "\xff"), and the scan moves on one byte, trying the next as a fresh start.
        if (n == 0) {
            auto c = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
            ++i;
            continue;
        }
        // Doubling a real backslash keeps a path that contains "\x41" from being read back as "A";
        // fields written without it (message, text_encoding) are read back as they stand, not
        // through unescaped_field.
        if (escape_backslash && text[i] == '\\') out.push_back('\\');
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string unescaped_field(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A doubled backslash is tested before "\x", so "\\x41" reads back as the four characters
        // "\x41".
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out.push_back('\\');
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && digit(text[i + 2]) >= 0 &&
                   digit(text[i + 3]) >= 0) {
            // Two hex digits in either case give one byte, for example "\xe9" gives 0xE9; a lone
            // backslash or a short "\x4" is copied unchanged.
            out.push_back(static_cast<char>(digit(text[i + 2]) * 16 + digit(text[i + 3])));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace {

constexpr std::span<const Column> columns = summary_table.columns;
// summary.csv holds the first summary_columns; a line of the journal all
// journal_columns (settings last).
constexpr std::size_t summary_columns = summary_table.standard_columns;
// The journal's width is every column of the description, settings included.
constexpr std::size_t journal_columns = columns.size();

// Settings always get their backslashes doubled, since they are read back through unescaped_field.
void put_settings(std::string& out, std::string_view settings) { put_field(out, utf8_field(settings, true)); }

template <std::size_t I>
void put_figure(std::string& out, const SummaryRow& r) {
    // A row with fewer figures, such as a failed file's, leaves those cells empty.
    if (I < r.figures.size()) put_field(out, r.figures[I]);
}
template <std::size_t I>
bool read_figure(std::string_view f, SummaryRow& r) {
    // A failed row's figure fields are ignored; the first figure read sizes the vector to all
    // figure names, so any index can then be set.
    if (!r.converted) return true;
    if (r.figures.size() < figure_names.size()) r.figures.resize(figure_names.size());
    r.figures[I] = f;
    return true;
}
template <typename T>
bool read_optional(std::string_view f, std::optional<T>& value) {
    // An empty or unreadable field leaves the value unset and never refuses the row.
    T v{};
    if (read_number(f, v)) value = v;
    return true;
}

// How each column of the summary's description is written from a row and
// read back into one. A read is false when the field is no cell of a row;
// an outline (each_journal_row) reads only the `outline` columns.
struct SummaryCell {
    std::string_view name;
    void (*put)(std::string& out, const SummaryRow& r);
    bool (*read)(std::string_view f, SummaryRow& r);
    bool outline = false;
};
// The order must match the description's columns; cells_follow_description checks this at compile
// time. Only path, tables, status, size, mtime_ns and settings are marked for outlines. The status
// reader refuses the row for anything but "converted" or "failed", and size and mtime_ns must
// parse, while milliseconds ignores a bad number.
constexpr std::array<SummaryCell, 25> cells = {{
    {"path", [](std::string& out, const SummaryRow& r) { put_field(out, utf8_field(r.path, true)); },
     [](std::string_view f, SummaryRow& r) { return r.path = unescaped_field(f), true; }, true},
    {"tables", [](std::string& out, const SummaryRow& r) { put_field(out, utf8_field(r.tables, true)); },
     [](std::string_view f, SummaryRow& r) { return r.tables = unescaped_field(f), true; }, true},
    {"status", [](std::string& out, const SummaryRow& r) { out += r.converted ? "converted" : "failed"; },
     [](std::string_view f, SummaryRow& r) { return r.converted = f == "converted", r.converted || f == "failed"; },
     true},
    {"message", [](std::string& out, const SummaryRow& r) { put_field(out, utf8_field(r.message, false)); },
     [](std::string_view f, SummaryRow& r) { return r.message = f, true; }},
    {"notes",
     [](std::string& out, const SummaryRow& r) {
         if (r.notes) put_int(out, static_cast<std::int64_t>(*r.notes));
     },
     [](std::string_view f, SummaryRow& r) { return read_optional(f, r.notes); }},
    {"bars",
     [](std::string& out, const SummaryRow& r) {
         if (r.bars) put_int(out, *r.bars);
     },
     [](std::string_view f, SummaryRow& r) { return read_optional(f, r.bars); }},
    {"seconds",
     [](std::string& out, const SummaryRow& r) {
         if (r.seconds) put_double(out, *r.seconds);
     },
     [](std::string_view f, SummaryRow& r) { return read_optional(f, r.seconds); }},
    {"text_encoding", [](std::string& out, const SummaryRow& r) { put_field(out, utf8_field(r.text_encoding, false)); },
     [](std::string_view f, SummaryRow& r) { return r.text_encoding = f, true; }},
    // Milliseconds to the microsecond: a shortest double would print the
    // clock's noise.
    {"milliseconds",
     [](std::string& out, const SummaryRow& r) {
         char ms[32];
         std::snprintf(ms, sizeof ms, "%.3f", r.milliseconds);
         out += ms;
     },
     [](std::string_view f, SummaryRow& r) { return read_number(f, r.milliseconds), true; }},
    {"size", [](std::string& out, const SummaryRow& r) { put_int(out, r.size); },
     [](std::string_view f, SummaryRow& r) { return read_number(f, r.size); }, true},
    {"mtime_ns", [](std::string& out, const SummaryRow& r) { put_int(out, r.mtime_ns); },
     [](std::string_view f, SummaryRow& r) { return read_number(f, r.mtime_ns); }, true},
    {"format", put_figure<0>, read_figure<0>},
    {"division", put_figure<1>, read_figure<1>},
    {"tracks", put_figure<2>, read_figure<2>},
    {"first_key", put_figure<3>, read_figure<3>},
    {"key_changes", put_figure<4>, read_figure<4>},
    {"meter_changes", put_figure<5>, read_figure<5>},
    {"tempo_changes", put_figure<6>, read_figure<6>},
    {"first_meter", put_figure<7>, read_figure<7>},
    {"first_tempo_bpm", put_figure<8>, read_figure<8>},
    {"lyrics", put_figure<9>, read_figure<9>},
    {"texts", put_figure<10>, read_figure<10>},
    {"markers", put_figure<11>, read_figure<11>},
    {"controls", put_figure<12>, read_figure<12>},
    {"settings", [](std::string& out, const SummaryRow& r) { put_settings(out, r.settings); },
     [](std::string_view f, SummaryRow& r) { return r.settings = unescaped_field(f), true; }, true},
}};

// The cells follow the description column by column, and its figures are
// the conversion's, in their order.
constexpr bool cells_follow_description() {
    if (cells.size() != columns.size()) return false;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].name != columns[i].name) return false;
    }
    for (std::size_t i = 0; i < figure_names.size(); ++i) {
        // The figure columns must be the ones just before the last: with 25 cells and 13 figure
        // names, figure i sits at 25 - 1 - 13 + i, so format is column 11, controls column 23, and
        // settings column 24.
        if (columns[cells.size() - 1 - figure_names.size() + i].name != figure_names[i]) return false;
    }
    return true;
}
static_assert(cells_follow_description());

void put_row(std::string& out, const SummaryRow& row) {
    // Writes only the first summary_columns cells; a journal line's settings are added after them
    // by journal_line.
    for (std::size_t i = 0; i < summary_columns; ++i) {
        if (i > 0) out.push_back(',');
        cells[i].put(out, row);
    }
}

// A record of the summary's columns (and the journal's settings after
// them, where `width` says so) as a row; false when it is none.
bool row_of(std::span<const std::string_view> f, SummaryRow& r, std::size_t width, bool outline = false) {
    // The field count must equal `width` exactly; in an outline, cells not marked outline are
    // skipped and keep their defaults.
    if (f.size() != width) return false;
    for (std::size_t i = 0; i < width; ++i) {
        if (outline && !cells[i].outline) continue;
        if (!cells[i].read(f[i], r)) return false;
    }
    return true;
}

}  // namespace

const std::string summary_header = [] {
    std::string header;
    // Column names joined by commas, built once when the program starts.
    for (const Column& c : columns.first(summary_columns)) header.append(header.empty() ? "" : ",").append(c.name);
    return header;
}();

std::string summary_text(const std::vector<const SummaryRow*>& rows) {
    std::string out = summary_header;
    out.push_back('\n');
    for (const SummaryRow* r : rows) {
        put_row(out, *r);
        out.push_back('\n');
    }
    return out;
}

const char* const journal_name = "summary.journal";
const char* const journal_header = "tactrel batch journal 1: summary rows, then the settings of each file\n";

void put_summary_row(std::string& out, const SummaryRow& row) { put_row(out, row); }

std::string journal_line(const SummaryRow& row) {
    std::string out;
    put_row(out, row);
    return journal_line(out, row.settings);
}

std::string journal_line(std::string_view summary_row, const std::string& settings) {
    std::string out(summary_row);
    out.push_back(',');
    put_settings(out, settings);
    out.push_back('\n');
    return out;
}

namespace {
constexpr const char* placement_mark = "placing";
}  // namespace

// Three fields with the mark first; each_journal_row_in tells these apart from rows by that count
// and mark.
std::string journal_placement(const std::string& path, const std::string& table_folder) {
    std::string out = placement_mark;
    out.push_back(',');
    put_field(out, utf8_field(path, true));
    out.push_back(',');
    put_field(out, utf8_field(table_folder, true));
    out.push_back('\n');
    return out;
}

namespace {

// The records of a text that comes a block at a time: a record that
// reaches the end of what has come so far waits for the next block, so
// that each is whole; each comes with its line and where that starts in
// the whole text.
class RecordStream {
public:
    RecordStream(const MoreText& more, bool whole_lines) : more_(more), whole_lines_(whole_lines) {}

    // Whether the text starts with `prefix`; if so, it is passed over.
    bool skip_prefix(std::string_view prefix) {
        while (!at_end_ && buffer_.size() - pos_ < prefix.size()) refill();
        // At the end of the text, a remainder shorter than the prefix fails here.
        if (!std::string_view(buffer_).substr(pos_).starts_with(prefix)) return false;
        pos_ += prefix.size();
        return true;
    }

    bool next(CsvRecord& record, std::string_view& line, std::uint64_t& at) {
        for (;;) {
            std::size_t end = pos_;
            record.used = 0;
            // A record that reaches the end of the buffer is taken only once the text has ended,
            // since the next block may lengthen it.
            if (pos_ < buffer_.size() && next_csv_record(buffer_, end, record) && (end < buffer_.size() || at_end_)) {
                line = std::string_view(buffer_).substr(pos_, end - pos_);
                // base_ counts the bytes that earlier refills dropped, so `at` is an offset in the
                // whole text; `line` views buffer_ and is valid only until the next call.
                at = base_ + pos_;
                pos_ = end;
                return true;
            }
            if (at_end_) return false;
            refill();
        }
    }

private:
    void refill() {
        // Drops what has been consumed and adds its length to base_, so the buffer holds only the
        // unread tail.
        buffer_.erase(0, pos_);
        base_ += pos_;
        pos_ = 0;
        at_end_ = !more_(buffer_);
        // Only whole lines, where asked: the last one may have been cut by a kill.
        if (at_end_ && whole_lines_) buffer_.resize(std::min(buffer_.size(), buffer_.rfind('\n') + 1));
    }
    const MoreText& more_;
    bool whole_lines_;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::uint64_t base_ = 0;
    bool at_end_ = false;
};

// A whole text as one block.
MoreText whole_text(std::string_view text) {
    // `given` makes the text come once: the second call returns false and ends the stream.
    return [text, given = false](std::string& buffer) mutable {
        if (given) return false;
        buffer.append(text);
        given = true;
        return true;
    };
}

}  // namespace

MoreText blocks_of_file(int fd) {
    return [fd](std::string& buffer) {
        // Appends up to 1 MiB at a time; end of file returns false, and a read error other than an
        // interruption throws.
        constexpr std::size_t block = std::size_t{1} << 20;
        std::size_t had = buffer.size();
        buffer.resize(had + block);
        ssize_t n;
        while ((n = ::read(fd, buffer.data() + had, block)) < 0 && errno == EINTR) {
        }
        if (n < 0) throw Error(std::string("cannot read back the batch's rows: ") + std::strerror(errno));
        buffer.resize(had + static_cast<std::size_t>(n));
        return n > 0;
    };
}

std::size_t read_at(int fd, char* to, std::size_t n, std::uint64_t at) {
    std::size_t got = 0;
    while (got < n) {
        // pread leaves the file offset alone; the count returned is short at end of file or on an
        // error.
        ssize_t r = ::pread(fd, to + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void each_journal_row_in(const MoreText& more, const RowAtCallback& each, bool outline,
                         const PlacementAtCallback& placed) {
    RecordStream records(more, true);
    // Text that does not start with the journal header yields nothing, without an error.
    if (!records.skip_prefix(journal_header)) return;
    CsvRecord record;
    std::string_view line;
    std::uint64_t at = 0;
    while (records.next(record, line, at)) {
        const std::vector<std::string_view>& f = record.fields;
        SummaryRow r;
        // Placement lines go only to `placed`, and are passed over when it is empty.
        if (f.size() == 3 && f[0] == placement_mark) {
            if (placed) placed(unescaped_field(f[1]), unescaped_field(f[2]), line, at);
            continue;
        }
        // A line that is no journal row, such as one a kill cut short, is skipped rather than
        // refused.
        if (!row_of(f, r, journal_columns, outline)) continue;
        each(r, line, at);
    }
}

void each_journal_row(std::string_view text, const RowCallback& each, bool outline, const PlacementCallback& placed) {
    each_journal_row_in(
        whole_text(text), [&](SummaryRow& r, std::string_view line, std::uint64_t) { each(r, line); }, outline,
        [&](std::string path, std::string table_folder, std::string_view, std::uint64_t) {
            if (placed) placed(std::move(path), std::move(table_folder));
        });
}

std::unordered_map<std::string, SummaryRow> journal_rows(const std::string& text) {
    std::unordered_map<std::string, SummaryRow> rows;
    // Rows are keyed by path; where a path comes twice, the later row replaces the earlier.
    each_journal_row(text, [&](SummaryRow& r, std::string_view) {
        std::string key = r.path;
        rows[key] = std::move(r);
    });
    return rows;
}

void each_summary_row_in(const MoreText& more, const std::string& path, const RowAtCallback& each, bool outline) {
    RecordStream records(more, false);
    CsvRecord record;
    std::string_view line;
    std::uint64_t at = 0;
    auto is_header = [&] {
        if (record.fields.size() != summary_columns) return false;
        for (std::size_t i = 0; i < summary_columns; ++i) {
            if (record.fields[i] != columns[i].name) return false;
        }
        return true;
    };
    // Empty text or a first line other than the header throws; rows are numbered from 1 after it.
    if (!records.next(record, line, at) || !is_header()) {
        throw Error(path + " is not the summary of a batch (its first line is not \"" + summary_header + "\")");
    }
    for (std::size_t n = 1; records.next(record, line, at); ++n) {
        SummaryRow r;
        if (!row_of(record.fields, r, summary_columns, outline)) {
            throw Error(path + ": row " + std::to_string(n) + " is not a row of a batch summary");
        }
        each(r, line, at);
    }
}

void each_summary_row(std::string_view text, const std::string& path, const RowCallback& each, bool outline) {
    each_summary_row_in(
        whole_text(text), path, [&](SummaryRow& r, std::string_view line, std::uint64_t) { each(r, line); },
        outline);
}

// Parses only the first record of `record`; `journal` chooses between the journal's width and the
// summary's.
std::optional<SummaryRow> row_of_record(std::string_view record, bool journal) {
    CsvRecord fields;
    std::size_t at = 0;
    SummaryRow r;
    if (!next_csv_record(record, at, fields) || !row_of(fields.fields, r, journal ? journal_columns : summary_columns)) {
        return std::nullopt;
    }
    return r;
}

std::unordered_map<std::string, SummaryRow> read_summary(const std::string& path) {
    // Read in binary so that line endings reach the CSV parser unchanged; the whole file is held
    // in memory.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw Error("cannot read " + path + ": " + std::strerror(errno));
    std::stringstream text;
    text << file.rdbuf();
    std::unordered_map<std::string, SummaryRow> rows;
    // A path that occurs again replaces its earlier row, as in journal_rows.
    each_summary_row(text.str(), path, [&](SummaryRow& r, std::string_view) {
        std::string key = r.path;
        rows[key] = std::move(r);
    });
    return rows;
}

}  // namespace tactrel
