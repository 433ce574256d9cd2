#include "batch/summary.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "conversion.hpp"
#include "error.hpp"
#include "events/table_file.hpp"
#include "numbers.hpp"

namespace tactrel {
namespace {

// The length of the UTF-8 character at `at`: 1 to 4, or 0 for a byte that
// starts none (overlong forms, surrogates and values past U+10FFFF are none).
std::size_t utf8_length(std::string_view s, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(at);
    if (c < 0x80) return 1;
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || at + n > s.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(at + i) & 0xC0) != 0x80) return 0;
    }
    unsigned char c1 = b(at + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) {
        return 0;
    }
    return n;
}

// The next record of a CSV text from `at` into `fields` (their strings
// reused); false at the end of the text. `at` moves past the record.
bool next_record(std::string_view text, std::size_t& at, std::vector<std::string>& fields) {
    if (at >= text.size()) return false;
    std::size_t count = 0;
    auto field = [&]() -> std::string& {
        if (fields.size() <= count) fields.emplace_back();
        std::string& f = fields[count++];
        f.clear();
        return f;
    };
    std::string* current = &field();
    bool quoted = false;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (quoted) {
            // A run of plain bytes at once: most of a quoted field.
            std::size_t quote = text.find('"', at);
            if (quote == std::string_view::npos) quote = text.size();
            current->append(text.substr(at, quote - at));
            at = quote;
            if (at >= text.size()) break;
            if (at + 1 < text.size() && text[at + 1] == '"') {
                current->push_back('"');
                ++at;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            current = &field();
        } else if (c == '\n') {
            ++at;
            break;
        } else if (c != '\r') {
            // A run of plain bytes at once: most of an unquoted field.
            std::size_t end = at;
            for (char e; end < text.size() && (e = text[end]) != ',' && e != '\n' && e != '\r' && e != '"';) ++end;
            current->append(text.substr(at, end - at));
            at = end - 1;
        }
    }
    fields.resize(count);
    return true;
}

// The records of a CSV text, each a list of fields.
std::vector<std::vector<std::string>> csv_records(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    for (std::size_t at = 0; next_record(text, at, record);) records.push_back(record);
    return records;
}

template <typename T>
bool read_number(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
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
        if (n == 0) {
            auto c = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
            ++i;
            continue;
        }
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
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out.push_back('\\');
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && digit(text[i + 2]) >= 0 &&
                   digit(text[i + 3]) >= 0) {
            out.push_back(static_cast<char>(digit(text[i + 2]) * 16 + digit(text[i + 3])));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

const std::string summary_header = [] {
    std::string header = "path,tables,status,message,notes,bars,seconds,text_encoding,milliseconds,size,mtime_ns";
    for (std::string_view name : figure_names) header.append(",").append(name);
    return header;
}();

namespace {

void put_row(std::string& out, const SummaryRow& row) {
    const SummaryRow* r = &row;
    char ms[32];
    put_field(out, utf8_field(r->path, true));
    out.push_back(',');
    put_field(out, utf8_field(r->tables, true));
    out += r->converted ? ",converted," : ",failed,";
    put_field(out, utf8_field(r->message, false));
    out.push_back(',');
    if (r->notes) put_int(out, static_cast<std::int64_t>(*r->notes));
    out.push_back(',');
    if (r->bars) put_int(out, *r->bars);
    out.push_back(',');
    if (r->seconds) put_double(out, *r->seconds);
    out.push_back(',');
    put_field(out, utf8_field(r->text_encoding, false));
    std::snprintf(ms, sizeof ms, ",%.3f,", r->milliseconds);
    out += ms;
    put_int(out, r->size);
    out.push_back(',');
    put_int(out, r->mtime_ns);
    for (std::size_t i = 0; i < figure_names.size(); ++i) {
        out.push_back(',');
        if (i < r->figures.size()) put_field(out, r->figures[i]);
    }
}

constexpr std::size_t outcome_columns = 11;
constexpr std::size_t summary_columns = outcome_columns + figure_names.size();

// A record of the summary's columns as a row; false when it is none.
bool row_of(const std::vector<std::string>& f, SummaryRow& r, bool outline = false) {
    if (f.size() < summary_columns || (f[2] != "converted" && f[2] != "failed") || !read_number(f[9], r.size) ||
        !read_number(f[10], r.mtime_ns)) {
        return false;
    }
    r.path = unescaped_field(f[0]);
    r.tables = unescaped_field(f[1]);
    r.converted = f[2] == "converted";
    if (outline) return true;
    r.message = f[3];
    std::size_t notes = 0;
    std::int64_t bars = 0;
    double seconds = 0;
    if (read_number(f[4], notes)) r.notes = notes;
    if (read_number(f[5], bars)) r.bars = bars;
    if (read_number(f[6], seconds)) r.seconds = seconds;
    r.text_encoding = f[7];
    read_number(f[8], r.milliseconds);
    if (r.converted) r.figures.assign(f.begin() + outcome_columns, f.begin() + summary_columns);
    return true;
}

}  // namespace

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
    put_field(out, utf8_field(settings, true));
    out.push_back('\n');
    return out;
}

namespace {
constexpr const char* placement_mark = "placing";
}  // namespace

std::string journal_placement(const std::string& path, const std::string& table_folder) {
    std::string out = placement_mark;
    out.push_back(',');
    put_field(out, utf8_field(path, true));
    out.push_back(',');
    put_field(out, utf8_field(table_folder, true));
    out.push_back('\n');
    return out;
}

void each_journal_row(std::string_view text, const RowCallback& each, bool outline, const PlacementCallback& placed) {
    if (!text.starts_with(journal_header)) return;
    // Only whole lines: the last one may have been cut by a kill.
    text = text.substr(0, text.rfind('\n') + 1);
    std::vector<std::string> record;
    std::size_t at = std::string_view(journal_header).size();
    for (std::size_t start = at; next_record(text, at, record); start = at) {
        SummaryRow r;
        if (record.size() == 3 && record[0] == placement_mark) {
            if (placed) placed(unescaped_field(record[1]), unescaped_field(record[2]));
            continue;
        }
        if (record.size() != summary_columns + 1 || !row_of(record, r, outline)) continue;
        r.settings = unescaped_field(record[summary_columns]);
        each(r, text.substr(start, at - start));
    }
}

std::unordered_map<std::string, SummaryRow> journal_rows(const std::string& text) {
    std::unordered_map<std::string, SummaryRow> rows;
    each_journal_row(text, [&](SummaryRow& r, std::string_view) {
        std::string key = r.path;
        rows[key] = std::move(r);
    });
    return rows;
}

void each_summary_row(std::string_view text, const std::string& path, const RowCallback& each, bool outline) {
    std::vector<std::string> record;
    std::size_t at = 0;
    static const std::vector<std::string> header = csv_records(summary_header + "\n").front();
    if (!next_record(text, at, record) || record != header) {
        throw Error(path + " is not the summary of a batch (its first line is not \"" + summary_header + "\")");
    }
    for (std::size_t n = 1, start = at; next_record(text, at, record); ++n, start = at) {
        SummaryRow r;
        if (record.size() != header.size() || !row_of(record, r, outline)) {
            throw Error(path + ": row " + std::to_string(n) + " is not a row of a batch summary");
        }
        each(r, text.substr(start, at - start));
    }
}

std::optional<SummaryRow> row_of_record(std::string_view record, bool journal) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    SummaryRow r;
    std::size_t columns = journal ? summary_columns + 1 : summary_columns;
    if (!next_record(record, at, fields) || fields.size() != columns || !row_of(fields, r)) return std::nullopt;
    if (journal) r.settings = unescaped_field(fields[summary_columns]);
    return r;
}

std::unordered_map<std::string, SummaryRow> read_summary(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw Error("cannot read " + path + ": " + std::strerror(errno));
    std::stringstream text;
    text << file.rdbuf();
    std::unordered_map<std::string, SummaryRow> rows;
    each_summary_row(text.str(), path, [&](SummaryRow& r, std::string_view) {
        std::string key = r.path;
        rows[key] = std::move(r);
    });
    return rows;
}

}  // namespace tactrel
