#include "midi/reader.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "error.hpp"

// Running status: a data byte where a status byte is due repeats the last
// channel status of the track; meta and sysex events neither set nor clear it.

namespace tactrel::midi {
namespace {

std::string hex(std::size_t n) {
    char buf[24] = "0x";
    auto res = std::to_chars(buf + 2, buf + sizeof buf, n, 16);
    return std::string(buf, res.ptr);
}

void put_uint(std::string& out, std::uint64_t n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void put_int(std::string& out, std::int64_t n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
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
            fail(offset(), std::string(what) + " runs past the end of the " + region() + " (" +
                               std::to_string(left()) + " bytes left)");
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
                               region() + " (" + std::to_string(left()) + " bytes left)");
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

void put_bytes(std::string& out, std::span<const std::uint8_t> data) {
    for (std::uint8_t b : data) {
        out += ", ";
        put_uint(out, b);
    }
}

// A quoted text field: a double quote is doubled, a backslash written twice,
// bytes 0-31 and 127-160 as a backslash and three octal digits.
void put_text(std::string& out, std::span<const std::uint8_t> data) {
    out += '"';
    for (std::uint8_t c : data) {
        if (c < 32 || (c >= 127 && c <= 160)) {
            char esc[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                           static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
            out.append(esc, 4);
        } else {
            if (c == '"' || c == '\\') out += static_cast<char>(c);
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

const char* text_type_name(std::uint8_t type) {
    switch (type) {
        case 0x01: return "Text_t";
        case 0x02: return "Copyright_t";
        case 0x03: return "Title_t";
        case 0x04: return "Instrument_name_t";
        case 0x05: return "Lyric_t";
        case 0x06: return "Marker_t";
        case 0x07: return "Cue_point_t";
        default: return nullptr;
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

// Writes the record of a meta event after its "track, time, " prefix.
// Returns true for the end-of-track event.
bool put_meta(std::string& out, std::uint8_t type, std::span<const std::uint8_t> d) {
    if (const char* name = text_type_name(type)) {
        out += name;
        out += ", ";
        put_text(out, d);
        out += '\n';
        return false;
    }
    if (type == 0x2F) {
        out += "End_track\n";
        return true;
    }
    bool known = type == 0x7F || meta_min_length(type) > 0;
    if (!known || d.size() < meta_min_length(type)) {
        out += "Unknown_meta_event, ";
        put_uint(out, type);
        out += ", ";
        put_uint(out, d.size());
        put_bytes(out, d);
        out += '\n';
        return false;
    }
    switch (type) {
        case 0x00:
            out += "Sequence_number, ";
            put_uint(out, (unsigned{d[0]} << 8) | d[1]);
            break;
        case 0x20:
            out += "Channel_prefix, ";
            put_uint(out, d[0]);
            break;
        case 0x21:
            out += "MIDI_port, ";
            put_uint(out, d[0]);
            break;
        case 0x51:
            out += "Tempo, ";
            put_uint(out, (unsigned{d[0]} << 16) | (unsigned{d[1]} << 8) | d[2]);
            break;
        case 0x54:
            out += "SMPTE_offset";
            put_bytes(out, d.first(5));
            break;
        case 0x58:
            out += "Time_signature";
            put_bytes(out, d.first(4));
            break;
        case 0x59:
            out += "Key_signature, ";
            put_int(out, static_cast<std::int8_t>(d[0]));
            out += d[1] ? ", \"minor\"" : ", \"major\"";
            break;
        case 0x7F:
            out += "Sequencer_specific, ";
            put_uint(out, d.size());
            put_bytes(out, d);
            break;
    }
    out += '\n';
    return false;
}

void render_track(Cursor body, int track, std::string& out) {
    std::string prefix = std::to_string(track) + ", ";
    out += prefix;
    out += "0, Start_track\n";

    std::uint64_t time = 0;
    std::uint8_t running = 0;
    while (body.left() > 0) {
        time += body.vlq("delta time");
        std::size_t event_at = body.offset();
        out += prefix;
        put_uint(out, time);
        out += ", ";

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

        const char* name = nullptr;
        int data_bytes = 2;
        switch (status & 0xF0) {
            case 0x80: name = "Note_off_c"; break;
            case 0x90: name = "Note_on_c"; break;
            case 0xA0: name = "Poly_aftertouch_c"; break;
            case 0xB0: name = "Control_c"; break;
            case 0xC0: name = "Program_c"; data_bytes = 1; break;
            case 0xD0: name = "Channel_aftertouch_c"; data_bytes = 1; break;
            case 0xE0: name = "Pitch_bend_c"; break;
            default: break;
        }
        if (name) {
            auto d = body.take(static_cast<std::size_t>(data_bytes), "channel message data of length");
            out += name;
            out += ", ";
            put_uint(out, status & 0x0Fu);
            if (status >= 0xE0) {
                out += ", ";
                put_uint(out, d[0] | (unsigned{d[1]} << 7));
            } else {
                put_bytes(out, d);
            }
            out += '\n';
            continue;
        }

        if (status == 0xF0 || status == 0xF7) {
            std::uint32_t len = body.vlq("sysex length");
            auto d = body.take(len, "sysex length");
            out += status == 0xF0 ? "System_exclusive, " : "System_exclusive_packet, ";
            put_uint(out, len);
            put_bytes(out, d);
            out += '\n';
            continue;
        }

        if (status == 0xFF) {
            std::uint8_t type = body.u8("meta event type");
            std::uint32_t len = body.vlq("meta event length");
            auto d = body.take(len, "meta event length");
            // Bytes after the end-of-track event in the same chunk are ignored.
            if (put_meta(out, type, d)) return;
            continue;
        }

        body.fail(event_at, "status byte " + hex(status) + " cannot stand in a MIDI file");
    }
    // A chunk that ends without an end-of-track event ends at its last event.
    out += prefix;
    put_uint(out, time);
    out += ", End_track\n";
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw Error("cannot open " + path + ": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[1 << 16];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        bytes.insert(bytes.end(), buf, buf + n);
        if (n < sizeof buf) break;
    }
    bool failed = std::ferror(f) != 0;
    int err = errno;
    std::fclose(f);
    if (failed) throw Error("cannot read " + path + ": " + std::strerror(err));
    return bytes;
}

std::string render_records(std::span<const std::uint8_t> file) {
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

    std::string out;
    out.reserve(file.size() * 8 + 64);
    out += "0, 0, Header, ";
    put_uint(out, format);
    out += ", ";
    put_uint(out, ntracks);
    out += ", ";
    put_int(out, division);
    out += '\n';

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
        render_track(body, tracks_read, out);
    }
    out += "0, 0, End_of_file\n";
    return out;
}

}  // namespace tactrel::midi
