/*
 * Renders each event table row as one midicsv line. Channel messages are formatted whole by
 * write_channel_record into a stack buffer. Other rows get their track, tick and type name here,
 * then walk_fields calls back into MidicsvFields for their remaining fields. The track counter
 * rises at each Start_track, so the first track is 1, while Header and End_of_file rows always
 * report track 0.
 */
#include "events/midicsv.hpp"

#include "events/records.hpp"
#include "numbers.hpp"

namespace tactrel {
namespace {

struct MidicsvFields {
    std::string& out;

    void number(std::int64_t v) {
        out += ", ";
        put_int(out, v);
    }
    void bytes(std::span<const std::uint8_t> d) {
        for (std::uint8_t b : d) number(b);
    }
    void text(std::span<const std::uint8_t> d) {
        out += ", \"";
        for (std::uint8_t c : d) {
            // An escaped byte becomes three octal digits: byte 10 gives \012, since 10>>6 is 0,
            // (10>>3)&7 is 1 and 10&7 is 2.
            if (c < 32 || (c >= 127 && c <= 160)) {
                out += '\\';
                out += static_cast<char>('0' + (c >> 6));
                out += static_cast<char>('0' + ((c >> 3) & 7));
                out += static_cast<char>('0' + (c & 7));
            } else {
                if (c == '"' || c == '\\') out += static_cast<char>(c);
                out += static_cast<char>(c);
            }
        }
        out += '"';
    }
};

}  // namespace

std::string render_records(const EventTable& table) {
    std::string out;
    MidicsvFields fields{out};
    std::size_t track = 0;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        RecordType type = table.type(r);
        if (type == RecordType::Start_track) ++track;
        std::size_t record_track = type == RecordType::Header || type == RecordType::End_of_file ? 0 : track;
        if (is_channel_message(type)) {
            char buf[max_channel_record_chars];
            // write_channel_record returns its end pointer, which closes the range appended from
            // buf.
            out.append(buf, write_channel_record(buf, record_track, table.tick(r), table.message(r), ", "));
        } else {
            put_int(out, static_cast<std::int64_t>(record_track));
            out += ", ";
            put_int(out, table.tick(r));
            out += ", ";
            out += kind_of(type).name;
            walk_fields(table, r, fields);
        }
        out += '\n';
    }
    return out;
}

}  // namespace tactrel
