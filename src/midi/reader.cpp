#include "midi/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "error.hpp"

// Running status: a data byte where a status byte is due repeats the last
// channel status of the track; meta and sysex events neither set nor clear it.

namespace tactrel {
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
    const char* counted_from = "";  // what offsets count from, when not the start of the file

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
        msg += counted_from;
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
        return Cursor{file_begin, body.data(), body.data() + body.size(), body_track, true, counted_from};
    }
};

// The record type of each meta type byte: a known meta event, or an
// unknown one (also a known one too short for its fields).
constexpr std::array<RecordType, 256> meta_types = [] {
    std::array<RecordType, 256> t{};
    t.fill(RecordType::Unknown_meta_event);
    for (const RecordKind& k : record_kinds) {
        if (k.meta_type >= 0) t[static_cast<std::size_t>(k.meta_type)] = k.type;
    }
    return t;
}();

void read_track(Cursor body, EventTable& table) {
    table.add_start_track();
    std::uint64_t time = 0;
    std::uint8_t running = 0;
    auto tick = [&] { return static_cast<std::int64_t>(time); };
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
            std::size_t data_bytes = kind_of(channel_record_type(status)).min_length;
            auto d = body.take(data_bytes, "channel message data of length");
            table.add_channel(tick(), std::uint32_t{status} << 16 | std::uint32_t{d[0]} << 8 |
                                          (data_bytes > 1 ? d[1] : 0u));
            continue;
        }

        if (status == 0xF0 || status == 0xF7) {
            std::uint32_t len = body.vlq("sysex length");
            auto d = body.take(len, "sysex length");
            table.add_data(status == 0xF0 ? RecordType::System_exclusive : RecordType::System_exclusive_packet,
                           tick(), 0, d);
            continue;
        }

        if (status == 0xFF) {
            std::uint8_t type_byte = body.u8("meta event type");
            std::uint32_t len = body.vlq("meta event length");
            auto d = body.take(len, "meta event length");
            RecordType type = meta_types[type_byte];
            if (type == RecordType::End_track) {
                // Bytes after the end-of-track event in the same chunk are ignored.
                table.add_end_track(tick());
                return;
            }
            // A known meta event is read from its own bytes only: one too
            // short for its fields is an unknown one, extra bytes are ignored.
            const RecordKind& kind = kind_of(type);
            if (d.size() < kind.min_length) type = RecordType::Unknown_meta_event;
            table.add_data(type, tick(), type_byte, d);
            continue;
        }

        body.fail(event_at, "status byte " + hex(status) + " cannot stand in a MIDI file");
    }
    // A chunk that ends without an end-of-track event ends at its last event.
    table.add_end_track(tick());
}

std::uint32_t u32_le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

bool is_riff_midi(std::span<const std::uint8_t> file) {
    return file.size() >= 12 && std::memcmp(file.data(), "RIFF", 4) == 0 && std::memcmp(file.data() + 8, "RMID", 4) == 0;
}

// The Standard MIDI File inside a RIFF file of form RMID: the body of its
// "data" chunk. Chunks follow the form type, each an id, a little-endian
// length and its bytes, padded to an even length.
std::span<const std::uint8_t> riff_data_chunk(std::span<const std::uint8_t> file) {
    std::size_t at = 12;
    while (file.size() - at >= 8) {
        const std::uint8_t* chunk = file.data() + at;
        std::size_t len = u32_le(chunk + 4);
        std::size_t left = file.size() - at - 8;
        if (len > left) {
            std::string id(reinterpret_cast<const char*>(chunk), 4);
            for (char& ch : id) {
                if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) ch = '?';
            }
            std::string runs_past = " of " + std::to_string(len) + " bytes at offset " + hex(at) +
                                    " runs past the end of the file (" + std::to_string(left) +
                                    (left == 1 ? " byte left)" : " bytes left)");
            if (id == "data") throw Error("a RIFF MIDI file whose data chunk" + runs_past);
            throw Error("a RIFF MIDI file without a data chunk: its chunk \"" + id + "\"" + runs_past);
        }
        if (std::memcmp(chunk, "data", 4) == 0) return file.subspan(at + 8, len);
        at += 8 + len + (len & 1);
        if (at > file.size()) break;
    }
    throw Error("a RIFF MIDI file without a data chunk");
}

}  // namespace

EventTable midi_to_csv(std::span<const std::uint8_t> file) {
    // What a newcomer may give in place of a MIDI file.
    if (file.empty()) throw Error("the file is empty");
    if (file.size() >= 2 && file[0] == 0x1F && file[1] == 0x8B) {
        throw Error("the file is gzip-compressed; decompress it first (gunzip)");
    }
    const char* counted_from = "";
    if (is_riff_midi(file)) {
        file = riff_data_chunk(file);
        counted_from = " (from the start of the MIDI file in the RIFF data chunk)";
    }
    EventTable table;
    // Every event takes two bytes at least (a delta time and a data byte).
    // Memory reserved and never written costs nothing but address space, so
    // the reservation stops at 32 million rows (about 300 MB); a larger file
    // grows its table as it is read.
    table.reserve(std::min<std::size_t>(file.size() / 2 + 16, std::size_t{1} << 25), 256);
    Cursor c{file.data(), file.data(), file.data() + file.size(), 0, false, counted_from};
    if (file.size() < 8 || std::memcmp(file.data(), "MThd", 4) != 0) {
        c.fail(0, "not a Standard MIDI File (it does not start with an MThd chunk)");
    }
    c.pos += 4;
    std::uint32_t header_len = c.u32_be("header length");
    if (header_len < 6) {
        c.fail(4, "header chunk length " + std::to_string(header_len) + " is shorter than 6 bytes");
    }
    Cursor header = c.sub(header_len, "header chunk length", 0);
    Header h{};
    h.format = header.u16_be("format");
    h.tracks = header.u16_be("number of tracks");
    h.division = static_cast<std::int16_t>(header.u16_be("division"));
    if (h.tracks == 0) throw Error("the file has no tracks");
    table.add_header(h);

    // Chunks of other types than MTrk are skipped; reading stops after the
    // number of tracks the header gives, or at the end of the file.
    int tracks_read = 0;
    while (tracks_read < h.tracks && c.left() > 0) {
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
        read_track(body, table);
    }
    table.add_end_of_file();
    return table;
}

}  // namespace tactrel
