#include "events/all_csv.hpp"

#include <algorithm>
#include <cstring>

#include "events/records.hpp"
#include "numbers.hpp"

namespace tactrel {
namespace {

// A text's ", " splits it into cells; the other bytes of the record's text
// stay, unquoted: the escapes of bytes 0-31 and 127-160 (so no cell holds a
// line break), backslashes doubled, double quotes deleted, bytes 161-255 as
// their two UTF-8 bytes.
bool splits_at(std::span<const std::uint8_t> d, std::size_t i) {
    return d[i] == ',' && i + 1 < d.size() && d[i + 1] == ' ';
}

std::size_t text_cells(std::span<const std::uint8_t> d) {
    std::size_t cells = 1;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (splits_at(d, i)) {
            ++cells;
            ++i;
        }
    }
    return cells;
}

// Writes the cleaned text of d[from, to) at p, returns the end; `comma` is
// set when it holds a comma. Caller guarantees 4 bytes a byte.
char* write_cleaned(char* p, std::span<const std::uint8_t> d, std::size_t from, std::size_t to, bool& comma) {
    for (std::size_t i = from; i < to; ++i) {
        std::uint8_t c = d[i];
        if (c < 32 || (c >= 127 && c <= 160)) {
            *p++ = '\\';
            *p++ = static_cast<char>('0' + (c >> 6));
            *p++ = static_cast<char>('0' + ((c >> 3) & 7));
            *p++ = static_cast<char>('0' + (c & 7));
        } else if (c == '"') {
            // deleted
        } else if (c >= 161) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            if (c == '\\') *p++ = '\\';
            comma |= c == ',';
            *p++ = static_cast<char>(c);
        }
    }
    return p;
}

// The cells of a row after its type, written as all.csv cells: a cell that
// holds a comma is quoted (no cleaned cell holds a double quote or a line
// break).
struct CleanedCells {
    RowWriter& w;
    std::size_t cells = 0;

    void number(std::int64_t v) {
        w.put(',');
        w.integer(v);
        ++cells;
    }
    void bytes(std::span<const std::uint8_t> d) {
        for (std::uint8_t b : d) number(b);
    }
    void text(std::span<const std::uint8_t> d) {
        std::size_t from = 0;
        for (;;) {
            std::size_t to = from;
            while (to < d.size() && !splits_at(d, to)) ++to;
            w.put(',');
            ++cells;
            std::size_t most = 4 * (to - from) + 2;
            w.need(most);
            bool comma = false;
            char* start = w.p;
            char* end = write_cleaned(start, d, from, to, comma);
            if (comma) {
                std::memmove(start + 1, start, static_cast<std::size_t>(end - start));
                *start = '"';
                end[1] = '"';
                end += 2;
            }
            w.p = end;
            if (to == d.size()) break;
            from = to + 2;
        }
    }
};

// The cells of row r's record.
std::size_t cells_of(const EventTable& table, std::size_t r) {
    RecordType type = table.type(r);
    const RecordKind& kind = kind_of(type);
    std::size_t cells = 3 + kind.fields;
    if (kind.lists_bytes) cells += table.data_bytes(r).size();
    if (kind.is_text) cells += text_cells(table.text_bytes(r)) - 1;
    return cells;
}

// Room for row r's cells past its type name, padding aside.
std::size_t room_of(const EventTable& table, std::size_t r) {
    const RecordKind& kind = kind_of(table.type(r));
    std::size_t room = 2 + (kind.fields + 1) * (1 + max_int_chars);
    if (kind.lists_bytes) room += table.data_bytes(r).size() * (1 + max_int_chars);
    if (kind.is_text) room += 6 * table.text_bytes(r).size() + 4;
    return room;
}

}  // namespace

void put_event_table(const EventTable& table, TableText& out) {
    // The widest row. Channel messages, most of the rows, have cells by
    // their type alone: their types are noted, and counted once.
    std::size_t columns = 0;
    std::uint32_t channel_types = 0;
    static_assert(record_kinds.size() <= 32);
    for (std::size_t r = 0; r < table.rows(); ++r) {
        RecordType type = table.type(r);
        if (is_channel_message(type)) {
            channel_types |= std::uint32_t{1} << static_cast<unsigned>(type);
        } else {
            columns = std::max(columns, cells_of(table, r));
        }
    }
    for (const RecordKind& kind : record_kinds) {
        if (channel_types >> static_cast<unsigned>(kind.type) & 1) columns = std::max(columns, 3 + kind.fields);
    }
    out.header_numbered(columns);

    // The empty cells up to the widest row come from a run of commas in one
    // fixed-size copy when they are few, as they nearly always are.
    static constexpr char commas[] = ",,,,,,,,,,,,,,,,";
    constexpr std::size_t few = sizeof commas - 1;
    auto pad = [&](RowWriter& w, std::size_t n) {
        if (n <= few) {
            w.need(few);
            std::memcpy(w.p, commas, few);
        } else {
            w.need(n);
            std::memset(w.p, ',', n);
        }
        w.p += n;
    };

    std::size_t track = 0;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        RecordType type = table.type(r);
        if (type == RecordType::Start_track) ++track;
        std::size_t record_track = type == RecordType::Header || type == RecordType::End_of_file ? 0 : track;
        if (is_channel_message(type)) {
            // A channel message: written from its decoded fields, never quoted.
            RowWriter w = out.row(1 + max_channel_record_chars + std::max(columns, few));
            w.put(',');
            w.with(max_channel_record_chars, write_channel_record, record_track, table.tick(r), table.message(r),
                   std::string_view(","));
            pad(w, columns - (3 + kind_of(type).fields));
            out.done(w);
            out.end_row();
            continue;
        }
        std::string_view name = kind_of(type).name;
        RowWriter w = out.row(2 * (1 + max_int_chars) + 1 + name.size() + room_of(table, r) + std::max(columns, few));
        w.put(',');
        w.integer(static_cast<std::int64_t>(record_track));
        w.put(',');
        w.integer(table.tick(r));
        w.put(',');
        w.chars(name);
        CleanedCells cells{w, 3};
        walk_fields(table, r, cells);
        pad(w, columns - cells.cells);
        out.done(w);
        out.end_row();
    }
}

std::string event_table_text(const EventTable& table) {
    TableText out;
    put_event_table(table, out);
    return std::string(out.text());
}

}  // namespace tactrel
