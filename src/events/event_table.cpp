#include "events/event_table.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "error.hpp"
#include "events/table_file.hpp"
#include "midi/reader.hpp"

namespace tactrel {
namespace {

RecordType type_of(std::string_view name) {
    switch (name.size()) {
        case 6:
            if (name == "Header") return RecordType::Header;
            if (name == "Text_t") return RecordType::Text_t;
            break;
        case 5:
            if (name == "Tempo") return RecordType::Tempo;
            break;
        case 8:
            if (name == "Marker_t") return RecordType::Marker_t;
            break;
        case 9:
            if (name == "End_track") return RecordType::End_track;
            if (name == "Note_on_c") return RecordType::Note_on_c;
            break;
        case 10:
            if (name == "Note_off_c") return RecordType::Note_off_c;
            break;
        case 13:
            if (name == "Key_signature") return RecordType::Key_signature;
            break;
        case 14:
            if (name == "Time_signature") return RecordType::Time_signature;
            break;
        default:
            break;
    }
    return RecordType::Other;
}

// Latin-1 to UTF-8: bytes 128-255 become two bytes each.
std::string latin1_to_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size() + in.size() / 8);
    for (unsigned char c : in) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

void check_text_size(std::size_t bytes) {
    if (bytes >= decoded_channel_message) throw Error("the records hold more than 2 GiB of text");
}

bool parse_int(std::string_view text, std::int64_t& out) {
    if (text.empty()) return false;
    // Up to 18 digits cannot overflow: the usual cell, read directly.
    if (text.size() <= 18) {
        std::uint64_t v = 0;
        bool digits = true;
        for (char c : text) {
            auto d = static_cast<unsigned char>(c - '0');
            digits &= d < 10;
            v = v * 10 + d;
        }
        if (digits) {
            out = static_cast<std::int64_t>(v);
            return true;
        }
    }
    const char* first = text.data();
    if (*first == '+' && text.size() > 1 && first[1] != '-') ++first;
    auto res = std::from_chars(first, text.data() + text.size(), out);
    return res.ec == std::errc{} && res.ptr == text.data() + text.size();
}

std::string_view EventTable::row_text(std::size_t r) const {
    if (is_decoded(r)) {
        scratch_.resize(midi::max_channel_record_chars);
        char* end = midi::write_channel_record(scratch_.data(), track_of(r), static_cast<std::uint64_t>(tick(r)),
                                               channel_message(r),
                                               std::string_view(&cell_separator, 1));
        return std::string_view(scratch_.data(), static_cast<std::size_t>(end - scratch_.data()));
    }
    const char* start = text.data() + row_refs[r];
    const char* end = static_cast<const char*>(std::memchr(start, '\n', text.size() - row_refs[r]));
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

void EventTable::push_wide_tick(std::int64_t t) {
    if (!wide) {
        wide_ticks.reserve(narrow_ticks.capacity());
        wide_ticks.assign(narrow_ticks.begin(), narrow_ticks.end());
        narrow_ticks = {};
        wide = true;
    }
    wide_ticks.push_back(t);
}

std::size_t EventTable::track_of(std::size_t r) const {
    return static_cast<std::size_t>(std::upper_bound(track_starts.begin(), track_starts.end(), r) -
                                    track_starts.begin());
}

std::string_view EventTable::cell(std::size_t r, std::size_t col, bool* present) const {
    std::string_view row = row_text(r);
    const char* p = row.data();
    const char* end = row.data() + row.size();
    for (std::size_t i = 0; i < col; ++i) {
        while (p < end && *p != cell_separator) ++p;
        if (p == end) {
            if (present) *present = false;
            return {};
        }
        ++p;
    }
    if (present) *present = true;
    const char* cell_end = p;
    while (cell_end < end && *cell_end != cell_separator) ++cell_end;
    return std::string_view(p, static_cast<std::size_t>(cell_end - p));
}

bool EventTable::int_cells(std::size_t r, std::size_t first, std::size_t n, std::int64_t* out) const {
    std::string_view row = row_text(r);
    const char* p = row.data();
    const char* end = row.data() + row.size();
    for (std::size_t i = 0; i < first; ++i) {
        while (p < end && *p != cell_separator) ++p;
        if (p == end) return false;
        ++p;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const char* cell_end = p;
        while (cell_end < end && *cell_end != cell_separator) ++cell_end;
        if (!parse_int(std::string_view(p, static_cast<std::size_t>(cell_end - p)), out[i])) return false;
        if (i + 1 < n) {
            if (cell_end == end) return false;
            p = cell_end + 1;
        }
    }
    return true;
}

std::int64_t EventTable::int_cell(std::size_t r, std::size_t col) const {
    bool present = false;
    std::string_view text = cell(r, col, &present);
    std::int64_t v = 0;
    if (!present || !parse_int(text, v)) {
        std::string value(text);  // copied before the next cell() call
        throw Error("row " + std::to_string(r) + ": field " + std::to_string(col) + " of " +
                    std::string(cell(r, 2)) + " is not a whole number (\"" + value + "\")");
    }
    return v;
}

EventTable clean_records(std::string records) {
    EventTable t;
    bool wide = false;
    for (unsigned char c : records) {
        if (c >= 0x80) {
            wide = true;
            break;
        }
    }
    if (wide) records = latin1_to_utf8(records);
    check_text_size(records.size() + 1);

    // Cleaning only ever shrinks a line, so it runs in place: `w` writes
    // behind `r`.
    char* buf = records.data();
    std::size_t n = records.size();
    std::size_t r = 0, w = 0;
    while (r < n) {
        std::size_t line_end_at = r;
        while (line_end_at < n && buf[line_end_at] != '\n') ++line_end_at;
        std::size_t next = line_end_at + 1;
        // 1. Trim white space.
        std::size_t a = r, b = line_end_at;
        while (a < b && is_space(buf[a])) ++a;
        while (b > a && is_space(buf[b - 1])) --b;

        t.row_refs.push_back(static_cast<std::uint32_t>(w));
        std::size_t cells = 1;
        std::size_t type_begin = 0, type_end = 0;
        // 2. Split at ", ".  3. Delete double quotes.
        for (std::size_t i = a; i < b; ++i) {
            char c = buf[i];
            if (c == ',' && i + 1 < b && buf[i + 1] == ' ') {
                if (cells == 3) type_end = w;
                buf[w++] = cell_separator;
                ++cells;
                if (cells == 3) type_begin = w;
                ++i;
            } else if (c != '"') {
                buf[w++] = c;
            }
        }
        if (cells == 3) type_end = w;
        buf[w++] = '\n';
        if (cells > t.columns) t.columns = cells;
        t.types.push_back(cells >= 3 ? type_of(std::string_view(buf + type_begin, type_end - type_begin))
                                     : RecordType::Other);
        r = next;
    }
    records.resize(w);
    t.text = std::move(records);
    return t;
}

EventTable midi_to_csv(std::span<const std::uint8_t> file) {
    return midi::render_table(file);
}

void put_event_table(const EventTable& table, TableText& out) {
    out.header_numbered(table.columns);
    std::size_t track = 0;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        while (track < table.track_starts.size() && table.track_starts[track] <= r) ++track;
        if (table.is_decoded(r)) {
            // A channel message: written from its decoded fields, never quoted.
            // The empty cells up to the widest row come from a run of commas
            // in one fixed-size copy when they are few, as they nearly
            // always are.
            static constexpr char commas[] = ",,,,,,,,,,,,,,,,";
            constexpr std::size_t few = sizeof commas - 1;
            std::uint32_t message = table.channel_message(r);
            char* p = out.room(max_int_chars + 1 + midi::max_channel_record_chars + std::max(table.columns, few));
            p = out.write_row_number(p);
            *p++ = ',';
            p = midi::write_channel_record(p, track, static_cast<std::uint64_t>(table.tick(r)), message, ",");
            std::size_t pad = table.columns - midi::channel_record_cells(message);
            if (pad <= few) {
                std::memcpy(p, commas, few);
            } else {
                std::memset(p, ',', pad);
            }
            out.done(p + pad);
            out.end_row();
            continue;
        }
        std::string_view row = table.row_text(r);
        char* p = out.room(max_int_chars + 1 + row.size() + table.columns);
        p = out.write_row_number(p);
        *p++ = ',';
        char* cells_at = p;
        // Copy the row, separators become commas. A comma or a CR in a cell
        // needs quoting, and then the row is written cell by cell.
        std::memcpy(p, row.data(), row.size());
        unsigned separators = 0;
        unsigned char quote = 0;
        for (std::size_t i = 0; i < row.size(); ++i) {
            char c = p[i];
            bool is_sep = c == cell_separator;
            separators += is_sep;
            quote |= (c == ',') | (c == '\r');
            p[i] = is_sep ? ',' : c;
        }
        std::size_t cells = 1 + separators;
        p += row.size();
        if (quote) {
            out.done(cells_at - 1);
            std::size_t start = 0;
            for (;;) {
                std::size_t sep = row.find(cell_separator, start);
                out.cell(row.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
                if (sep == std::string_view::npos) break;
                start = sep + 1;
            }
            p = out.room(table.columns);
        }
        std::memset(p, ',', table.columns - cells);
        out.done(p + (table.columns - cells));
        out.end_row();
    }
}

std::string event_table_text(const EventTable& table) {
    TableText out;
    out.out.reserve(table.text.size() + table.rows() * (8 + table.columns) + 64);
    put_event_table(table, out);
    return std::string(out.text());
}

void convert_time_column(EventTable& table) {
    // The reader fills the ticks as it writes the rows; a table cleaned from
    // record text gets them here.
    if (table.tick_count() == table.rows()) return;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        std::string_view text = table.cell(r, 1);
        std::int64_t tick = 0;
        if (!parse_int(text, tick)) {
            throw Error("row " + std::to_string(r) + ": time \"" + std::string(text) + "\" is not a whole number");
        }
        table.push_tick(tick);
    }
}

}  // namespace tactrel
