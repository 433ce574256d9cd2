#include "events/all_csv.hpp"

#include <algorithm>
#include <cstring>

#include "events/frame_columns.hpp"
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

// Writes the cleaned text of d[from, to) at p, returns the end. Caller
// guarantees 4 bytes a byte.
char* write_cleaned(char* p, std::span<const std::uint8_t> d, std::size_t from, std::size_t to) {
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
            *p++ = static_cast<char>(c);
        }
    }
    return p;
}

// The cells of a row after its type: numbers, and the cleaned pieces of a
// text, texts (quoted in the file when they hold a comma: no cleaned cell
// holds a double quote or a line break).
template <class Row>
struct CleanedCells {
    Row& w;
    std::string& cleaned;
    std::size_t cells = 0;

    void number(std::int64_t v) {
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
            cleaned.resize(4 * (to - from));
            char* end = write_cleaned(cleaned.data(), d, from, to);
            w.text({cleaned.data(), static_cast<std::size_t>(end - cleaned.data())});
            ++cells;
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

// Room for row r's number cells past its type name; its texts see to their own.
std::size_t room_of(const EventTable& table, std::size_t r) {
    const RecordKind& kind = kind_of(table.type(r));
    std::size_t room = (kind.fields + 1) * cell_room::integer;
    if (kind.lists_bytes) room += table.data_bytes(r).size() * cell_room::integer;
    return room;
}

}  // namespace

// The cells of the widest row. Channel messages, most of the rows, have
// cells by their type alone: their types are noted, and counted once.
std::size_t widest_row(const EventTable& table) {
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
    return columns;
}

namespace {

// Rows [from, to) of a table whose widest row has `columns` cells.
template <class Sink>
void put_event_rows(const EventTable& table, std::size_t columns, std::size_t from, std::size_t to, Sink& out) {
    using namespace cell_room;
    std::string cleaned;
    // The track of row `from`: the Start_track rows at or before it.
    std::span<const std::size_t> starts = table.track_starts();
    auto track = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), from) - starts.begin());
    for (std::size_t r = from; r < to; ++r) {
        RecordType type = table.type(r);
        if (type == RecordType::Start_track && r != from) ++track;
        auto record_track = static_cast<std::int64_t>(
            type == RecordType::Header || type == RecordType::End_of_file ? 0 : track);
        const RecordKind& kind = kind_of(type);
        std::string_view name = kind.name;
        if (is_channel_message(type)) {
            // A channel message: its decoded fields. A pitch bend's two
            // bytes are one 14-bit value, least significant first.
            std::uint32_t message = table.message(r);
            unsigned status = (message >> 16) & 0xFF, d1 = (message >> 8) & 0xFF, d2 = message & 0xFF;
            std::size_t cells = 3 + kind.fields;
            auto w = open_row(out, 5 * integer + 1 + name.size() + columns - cells);
            w.integer(record_track);
            w.integer(table.tick(r));
            plain_text(w, name);
            w.integer(status & 0x0F);
            if (type == RecordType::Pitch_bend_c) {
                w.integer(d1 | d2 << 7);
            } else {
                w.integer(d1);
                if (kind.min_length == 2) w.integer(d2);
            }
            empty_cells(w, columns - cells);
            w.end_row();
            continue;
        }
        auto w = open_row(out, 2 * integer + 1 + name.size() + room_of(table, r) + columns);
        w.integer(record_track);
        w.integer(table.tick(r));
        plain_text(w, name);
        CleanedCells<decltype(w)> cells{w, cleaned, 3};
        walk_fields(table, r, cells);
        empty_cells(w, columns - cells.cells);
        w.end_row();
    }
}

}  // namespace

template <class Sink>
void put_event_table(const EventTable& table, Sink& out) {
    std::size_t columns = widest_row(table);
    out.header(columns);
    put_event_rows(table, columns, 0, table.rows(), out);
}

void write_event_table(const EventTable& table, std::size_t columns, TableText& head, TextChunks& chunks) {
    head.header(columns);
    head.flush();
    std::size_t chunk_rows = chunks.chunk_rows();
    chunks.write(*head.file, chunks.chunks_of(table.rows()), [&](std::size_t c, TableText& text) {
        std::size_t from = c * chunk_rows;
        text.start_rows_at(static_cast<std::int64_t>(from));
        put_event_rows(table, columns, from, std::min(table.rows(), from + chunk_rows), text);
    });
}

void put_event_columns(const EventTable& table, FrameColumns& frame, std::size_t threads, std::size_t chunk_rows) {
    std::size_t columns = widest_row(table);
    ColumnSink head{frame};
    head.header(columns);
    std::vector<std::size_t> first_rows;
    for (std::size_t from = 0; from < table.rows(); from += chunk_rows) first_rows.push_back(from);
    first_rows.push_back(table.rows());
    fill_in_chunks(frame, first_rows, threads, [&](std::size_t c, ColumnSink& sink) {
        put_event_rows(table, columns, first_rows[c], first_rows[c + 1], sink);
    });
}

template void put_event_table(const EventTable&, TableText&);
template void put_event_table(const EventTable&, CsvAndTypedSinks&);
template void put_event_table(const EventTable&, TypedRowSink&);
template void put_event_table(const EventTable&, ColumnSink&);

std::string event_table_text(const EventTable& table) {
    TableText out;
    put_event_table(table, out);
    return std::string(out.text());
}

}  // namespace tactrel
