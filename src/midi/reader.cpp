#include "midi/reader.hpp"


#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "error.hpp"
#include "numbers.hpp"
#include "large_buffers.hpp"

// Running status: a data byte where a status byte is due repeats the last
// channel status of the track; meta and sysex events neither set nor clear it.

namespace tactrel::midi {
namespace {

std::string hex(std::size_t n) {
    char buf[24] = "0x";
    auto res = std::to_chars(buf + 2, buf + sizeof buf, n, 16);
    return std::string(buf, res.ptr);
}

// A bounds-checked reader over one region of the file. Every read first checks
// what is left and throws Error with the place of the fault.
struct Cursor {
    const std::uint8_t* file_begin;
    const std::uint8_t* pos;
    const std::uint8_t* end;
    int track;              // named in messages when above 0
    bool in_chunk = false;  // the region is a chunk body, not the whole file

    std::size_t left() const { return static_cast<std::size_t>(end - pos); }
    const char* region() const { return in_chunk ? "chunk" : "file"; }
    std::size_t offset() const { return static_cast<std::size_t>(pos - file_begin); }
    std::string what_is_left() const {
        std::string s = "(";
        s += std::to_string(left());
        s += left() == 1 ? " byte left)" : " bytes left)";
        return s;
    }

    [[noreturn]] void fail(std::size_t at, const std::string& what) const {
        std::string msg;
        if (track > 0) {
            msg += "track ";
            msg += std::to_string(track);
            msg += ", ";
        }
        msg += "offset ";
        msg += hex(at);
        msg += ": ";
        msg += what;
        throw Error(msg);
    }

    void need(std::size_t n, const char* what) const {
        if (n > left()) {
            fail(offset(), std::string(what) + " runs past the end of the " + region() + " " +
                               what_is_left());
        }
    }

    std::uint8_t u8(const char* what) {
        need(1, what);
        return *pos++;
    }

    std::uint16_t u16_be(const char* what) {
        need(2, what);
        std::uint16_t v = static_cast<std::uint16_t>((pos[0] << 8) | pos[1]);
        pos += 2;
        return v;
    }

    std::uint32_t u32_be(const char* what) {
        need(4, what);
        std::uint32_t v = (std::uint32_t{pos[0]} << 24) | (std::uint32_t{pos[1]} << 16) |
                          (std::uint32_t{pos[2]} << 8) | std::uint32_t{pos[3]};
        pos += 4;
        return v;
    }

    // A variable-length number: seven bits a byte, high bit set on all but the
    // last byte, at most four bytes.
    std::uint32_t vlq(const char* what) {
        std::size_t start = offset();
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b = u8(what);
            v = (v << 7) | (b & 0x7Fu);
            if (!(b & 0x80u)) return v;
        }
        fail(start, std::string(what) + " is a variable-length number of more than four bytes");
    }

    std::span<const std::uint8_t> take(std::size_t n, const char* what) {
        if (n > left()) {
            fail(offset(), std::string(what) + " " + std::to_string(n) + " runs past the end of the " +
                               region() + " " + what_is_left());
        }
        std::span<const std::uint8_t> s(pos, n);
        pos += n;
        return s;
    }

    // The body of a chunk of `n` bytes, as a cursor of its own.
    Cursor sub(std::size_t n, const char* what, int body_track) {
        auto body = take(n, what);
        return Cursor{file_begin, body.data(), body.data() + body.size(), body_track, true};
    }
};

// Where the records go. Without a table: the midicsv text, fields joined
// by ", ", texts in double quotes. With a table: its rows, cleaned as
// clean_records would clean that text (cells joined by cell_separator,
// every ", " inside a text splitting it, quotes gone, Latin-1 as UTF-8), with
// each row's type and tick taken from the event itself.
struct RecordWriter {
    std::string& out;
    EventTable* table = nullptr;
    std::size_t cells = 0;  // cells of the row being written

    char* room(std::size_t n) {
        std::size_t at = out.size();
        out.resize(at + n);
        return out.data() + at;
    }
    void done(const char* end) { out.resize(static_cast<std::size_t>(end - out.data())); }

    char* sep(char* p) {
        if (table) {
            *p++ = cell_separator;
            ++cells;
        } else {
            *p++ = ',';
            *p++ = ' ';
        }
        return p;
    }

    // Caller guarantees room for the 24 + 24 + 2 * 2 + name.size() bytes.
    char* head(char* p, int track, std::uint64_t time, std::string_view name, RecordType type) {
        if (table) {
            table->row_refs.push_back(static_cast<std::uint32_t>(p - out.data()));
            table->types.push_back(type);
            table->push_tick(static_cast<std::int64_t>(time));
            cells = 1;
        }
        p = std::to_chars(p, p + 24, track).ptr;
        p = sep(p);
        p = std::to_chars(p, p + 24, time).ptr;
        p = sep(p);
        std::memcpy(p, name.data(), name.size());
        return p + name.size();
    }

    void begin(int track, std::uint64_t time, std::string_view name, RecordType type) {
        char* p = room(64 + name.size());
        done(head(p, track, time, name, type));
    }

    void end() {
        out += '\n';
        if (table && cells > table->columns) table->columns = cells;
    }

    void uint_field(std::uint64_t n) {
        char* p = room(24);
        p = sep(p);
        done(std::to_chars(p, p + 22, n).ptr);
    }

    void int_field(std::int64_t n) {
        char* p = room(24);
        p = sep(p);
        done(std::to_chars(p, p + 22, n).ptr);
    }

    void bytes_fields(std::span<const std::uint8_t> data) {
        char* p = room(data.size() * 5);
        for (std::uint8_t b : data) {
            p = sep(p);
            p = std::to_chars(p, p + 3, b).ptr;
        }
        done(p);
    }

    // A channel message, the bulk of most files. The table keeps it decoded
    // (no text), the midicsv text gets its whole record at once.
    void channel(int track, std::uint64_t time, std::uint32_t message) {
        if (table) {
            table->row_refs.push_back(decoded_channel_message | message);
            table->types.push_back(channel_record_type(message));
            table->push_tick(static_cast<std::int64_t>(time));
            table->columns = std::max(table->columns, channel_record_cells(message));
            return;
        }
        char* p = room(max_channel_record_chars + 1);
        p = write_channel_record(p, track, time, message, ", ");
        *p++ = '\n';
        done(p);
    }

    // A text field: a double quote is doubled, a backslash written twice,
    // bytes 0-31 and 127-160 as a backslash and three octal digits. In the
    // table the quotes are deleted, ", " splits the text into cells and bytes
    // 161-255 (Latin-1) become their two UTF-8 bytes.
    void text_field(std::span<const std::uint8_t> data) {
        char* p = room(4 + data.size() * 4);
        p = sep(p);
        if (!table) *p++ = '"';
        for (std::size_t i = 0; i < data.size(); ++i) {
            std::uint8_t c = data[i];
            if (c < 32 || (c >= 127 && c <= 160)) {
                *p++ = '\\';
                *p++ = static_cast<char>('0' + (c >> 6));
                *p++ = static_cast<char>('0' + ((c >> 3) & 7));
                *p++ = static_cast<char>('0' + (c & 7));
            } else if (!table) {
                if (c == '"' || c == '\\') *p++ = static_cast<char>(c);
                *p++ = static_cast<char>(c);
            } else if (c == '"') {
                // deleted
            } else if (c == ',' && i + 1 < data.size() && data[i + 1] == ' ') {
                p = sep(p);
                ++i;
            } else if (c >= 161) {
                *p++ = static_cast<char>(0xC0 | (c >> 6));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            } else {
                if (c == '\\') *p++ = '\\';
                *p++ = static_cast<char>(c);
            }
        }
        if (!table) *p++ = '"';
        done(p);
    }
};

struct TextType {
    const char* name;
    RecordType type;
};

TextType text_type(std::uint8_t type) {
    switch (type) {
        case 0x01: return {"Text_t", RecordType::Text_t};
        case 0x02: return {"Copyright_t", RecordType::Other};
        case 0x03: return {"Title_t", RecordType::Other};
        case 0x04: return {"Instrument_name_t", RecordType::Other};
        case 0x05: return {"Lyric_t", RecordType::Other};
        case 0x06: return {"Marker_t", RecordType::Marker_t};
        case 0x07: return {"Cue_point_t", RecordType::Other};
        default: return {nullptr, RecordType::Other};
    }
}

// Bytes a known meta event needs for its fields; a shorter one is written as
// an unknown meta event.
std::size_t meta_min_length(std::uint8_t type) {
    switch (type) {
        case 0x00: return 2;
        case 0x20: return 1;
        case 0x21: return 1;
        case 0x51: return 3;
        case 0x54: return 5;
        case 0x58: return 4;
        case 0x59: return 2;
        default: return 0;
    }
}

// Writes the record of a meta event. Returns true for the end-of-track event.
bool put_meta(RecordWriter& w, int track, std::uint64_t time, std::uint8_t type, std::span<const std::uint8_t> d) {
    if (TextType t = text_type(type); t.name) {
        w.begin(track, time, t.name, t.type);
        w.text_field(d);
        w.end();
        return false;
    }
    if (type == 0x2F) {
        w.begin(track, time, "End_track", RecordType::End_track);
        w.end();
        return true;
    }
    bool known = type == 0x7F || meta_min_length(type) > 0;
    if (!known || d.size() < meta_min_length(type)) {
        w.begin(track, time, "Unknown_meta_event", RecordType::Other);
        w.uint_field(type);
        w.uint_field(d.size());
        w.bytes_fields(d);
        w.end();
        return false;
    }
    switch (type) {
        case 0x00:
            w.begin(track, time, "Sequence_number", RecordType::Other);
            w.uint_field((unsigned{d[0]} << 8) | d[1]);
            break;
        case 0x20:
            w.begin(track, time, "Channel_prefix", RecordType::Other);
            w.uint_field(d[0]);
            break;
        case 0x21:
            w.begin(track, time, "MIDI_port", RecordType::Other);
            w.uint_field(d[0]);
            break;
        case 0x51:
            w.begin(track, time, "Tempo", RecordType::Tempo);
            w.uint_field((unsigned{d[0]} << 16) | (unsigned{d[1]} << 8) | d[2]);
            break;
        case 0x54:
            w.begin(track, time, "SMPTE_offset", RecordType::Other);
            w.bytes_fields(d.first(5));
            break;
        case 0x58:
            w.begin(track, time, "Time_signature", RecordType::Time_signature);
            w.bytes_fields(d.first(4));
            break;
        case 0x59: {
            w.begin(track, time, "Key_signature", RecordType::Key_signature);
            w.int_field(static_cast<std::int8_t>(d[0]));
            std::string_view mode = d[1] ? "minor" : "major";
            w.text_field({reinterpret_cast<const std::uint8_t*>(mode.data()), mode.size()});
            break;
        }
        case 0x7F:
            w.begin(track, time, "Sequencer_specific", RecordType::Other);
            w.uint_field(d.size());
            w.bytes_fields(d);
            break;
    }
    w.end();
    return false;
}

void render_track(Cursor body, int track, RecordWriter& w) {
    if (w.table) w.table->track_starts.push_back(w.table->rows());
    w.begin(track, 0, "Start_track", RecordType::Other);
    w.end();

    std::uint64_t time = 0;
    std::uint8_t running = 0;
    while (body.left() > 0) {
        time += body.vlq("delta time");
        std::size_t event_at = body.offset();

        std::uint8_t status = body.u8("event");
        if (status & 0x80) {
            if (status < 0xF0) running = status;
        } else {
            if (running == 0) {
                body.fail(event_at, "data byte " + hex(status) + " with no running status in force");
            }
            --body.pos;  // the byte is the event's first data byte
            status = running;
        }

        if (status < 0xF0) {
            std::size_t data_bytes = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            auto d = body.take(data_bytes, "channel message data of length");
            std::uint32_t message =
                std::uint32_t{status} << 16 | std::uint32_t{d[0]} << 8 | (data_bytes > 1 ? d[1] : 0u);
            w.channel(track, time, message);
            continue;
        }

        if (status == 0xF0 || status == 0xF7) {
            std::uint32_t len = body.vlq("sysex length");
            auto d = body.take(len, "sysex length");
            w.begin(track, time, status == 0xF0 ? "System_exclusive" : "System_exclusive_packet", RecordType::Other);
            w.uint_field(len);
            w.bytes_fields(d);
            w.end();
            continue;
        }

        if (status == 0xFF) {
            std::uint8_t type_byte = body.u8("meta event type");
            std::uint32_t len = body.vlq("meta event length");
            auto d = body.take(len, "meta event length");
            // Bytes after the end-of-track event in the same chunk are ignored.
            if (put_meta(w, track, time, type_byte, d)) return;
            continue;
        }

        body.fail(event_at, "status byte " + hex(status) + " cannot stand in a MIDI file");
    }
    // A chunk that ends without an end-of-track event ends at its last event.
    w.begin(track, time, "End_track", RecordType::End_track);
    w.end();
}

void render(std::span<const std::uint8_t> file, RecordWriter& w) {
    Cursor c{file.data(), file.data(), file.data() + file.size(), 0};
    if (file.size() < 8 || std::memcmp(file.data(), "MThd", 4) != 0) {
        c.fail(0, "not a Standard MIDI File (it does not start with an MThd chunk)");
    }
    c.pos += 4;
    std::uint32_t header_len = c.u32_be("header length");
    if (header_len < 6) {
        c.fail(4, "header chunk length " + std::to_string(header_len) + " is shorter than 6 bytes");
    }
    Cursor header = c.sub(header_len, "header chunk length", 0);
    std::uint16_t format = header.u16_be("format");
    std::uint16_t ntracks = header.u16_be("number of tracks");
    auto division = static_cast<std::int16_t>(header.u16_be("division"));

    w.begin(0, 0, "Header", RecordType::Header);
    w.uint_field(format);
    w.uint_field(ntracks);
    w.int_field(division);
    w.end();

    // Chunks of other types than MTrk are skipped; reading stops after the
    // number of tracks the header gives, or at the end of the file.
    int tracks_read = 0;
    while (tracks_read < ntracks && c.left() > 0) {
        c.need(8, "chunk header");
        bool is_track = std::memcmp(c.pos, "MTrk", 4) == 0;
        c.pos += 4;
        // A track chunk that runs past the file is named by its track.
        c.track = is_track ? tracks_read + 1 : 0;
        std::uint32_t len = c.u32_be("chunk length");
        Cursor body = c.sub(len, "chunk length", c.track);
        c.track = 0;
        if (!is_track) continue;
        ++tracks_read;
        render_track(body, tracks_read, w);
    }
    w.begin(0, 0, "End_of_file", RecordType::Other);
    w.end();
}

// Each name in 24 bytes, so that it is copied in one fixed-size move.
struct ChannelName {
    char text[24];
    std::size_t size;
};
constexpr ChannelName channel_names[] = {{"Note_off_c", 10},         {"Note_on_c", 9},  {"Poly_aftertouch_c", 17},
                                         {"Control_c", 9},           {"Program_c", 9},  {"Channel_aftertouch_c", 20},
                                         {"Pitch_bend_c", 12}};

}  // namespace


char* write_channel_record(char* p, std::size_t track, std::uint64_t time, std::uint32_t message,
                           std::string_view sep) {
    unsigned status = (message >> 16) & 0xFF, d1 = (message >> 8) & 0xFF, d2 = message & 0xFF;
    // The separator is one or two characters; both are copied, the room
    // holds them.
    const char sep_chars[2] = {sep[0], sep.size() > 1 ? sep[1] : '\0'};
    auto put_sep = [&] {
        std::memcpy(p, sep_chars, 2);
        p += sep.size();
    };
    p = write_int(p, static_cast<std::int64_t>(track));
    put_sep();
    p = write_int(p, static_cast<std::int64_t>(time));
    put_sep();
    const ChannelName& name = channel_names[(status >> 4) - 8];
    std::memcpy(p, name.text, sizeof name.text);
    p += name.size;
    put_sep();
    p = write_int(p, status & 0x0F);
    put_sep();
    if (status >= 0xE0) return write_int(p, d1 | (d2 << 7));
    p = write_int(p, d1);
    if (channel_record_cells(message) == 5) return p;
    put_sep();
    return write_int(p, d2);
}

std::string render_records(std::span<const std::uint8_t> file) {
    std::string out;
    out.reserve(file.size() * 8 + 64);
    RecordWriter w{out};
    render(file, w);
    return out;
}

EventTable render_table(std::span<const std::uint8_t> file) {
    EventTable t;
    // Every event takes two bytes at least (a delta time and a data byte),
    // and a row of the table about a dozen bytes a file byte. Memory reserved
    // and never written costs nothing.
    std::size_t rows = file.size() / 2 + 16;
    reserve_large(t.text, file.size() * 16 + 4096);
    t.row_refs.reserve(rows);
    t.types.reserve(rows);
    t.narrow_ticks.reserve(rows);
    RecordWriter w{t.text, &t};
    render(file, w);
    check_text_size(t.text.size());
    return t;
}

}  // namespace tactrel::midi
