#pragma once

// The records of the event table's rows, as the two renderers write them:
// the midicsv text (fields joined by ", ", texts in double quotes) and the
// rows of all.csv (its cleaned cells). Both walk the same fields.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "events/event_table.hpp"

namespace tactrel {

// Room write_channel_record needs, some of it scribbled past the end it
// returns.
inline constexpr std::size_t max_channel_record_chars = 20 + 20 + 24 + 2 * 4 + 3 + 3 + 5;

// The whole record of a channel message row, its fields joined by `sep` (one
// or two characters).
char* write_channel_record(char* p, std::size_t track, std::int64_t tick, std::uint32_t message,
                           std::string_view sep);

// The fields of a non-channel row after its type field, in record order:
// out.number(v) for a whole number, out.text(bytes) for a text field,
// out.bytes(data) for data bytes listed one a field.
template <class Out>
void walk_fields(const EventTable& table, std::size_t r, Out& out) {
    RecordType type = table.type(r);
    if (type == RecordType::Header) {
        const Header& h = table.header();
        out.number(h.format);
        out.number(h.tracks);
        out.number(h.division);
        return;
    }
    const RecordKind& kind = kind_of(type);
    if (kind.fields == 0) return;  // Start_track, End_track, End_of_file
    std::span<const std::uint8_t> d = table.data_bytes(r);
    if (kind.is_text) {
        out.text(d);
        return;
    }
    switch (type) {
        case RecordType::Sequence_number:
            out.number(d[0] << 8 | d[1]);
            break;
        case RecordType::Channel_prefix:
        case RecordType::MIDI_port:
            out.number(d[0]);
            break;
        case RecordType::Tempo:
            out.number(table.tempo(r));
            break;
        case RecordType::SMPTE_offset:
        case RecordType::Time_signature:
            out.bytes(d.first(kind.min_length));
            break;
        case RecordType::Key_signature: {
            KeySignature k = table.key(r);
            out.number(k.sharps);
            std::string_view mode = k.minor ? "minor" : "major";
            out.text({reinterpret_cast<const std::uint8_t*>(mode.data()), mode.size()});
            break;
        }
        case RecordType::Unknown_meta_event:
            out.number(table.meta_type(r));
            out.number(static_cast<std::int64_t>(d.size()));
            out.bytes(d);
            break;
        default:  // Sequencer_specific and sysex: the length, then the bytes
            out.number(static_cast<std::int64_t>(d.size()));
            out.bytes(d);
            break;
    }
}

}  // namespace tactrel
