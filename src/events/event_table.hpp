#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "large_buffers.hpp"

namespace tactrel {

// The record types of the table, one for each record a MIDI file gives. The
// channel messages stand in the order of their status nibbles, 0x8 to 0xE.
enum class RecordType : std::uint8_t {
    Header,
    Start_track,
    End_track,
    End_of_file,
    Note_off_c,
    Note_on_c,
    Poly_aftertouch_c,
    Control_c,
    Program_c,
    Channel_aftertouch_c,
    Pitch_bend_c,
    Sequence_number,
    Text_t,
    Copyright_t,
    Title_t,
    Instrument_name_t,
    Lyric_t,
    Marker_t,
    Cue_point_t,
    Channel_prefix,
    MIDI_port,
    Tempo,
    SMPTE_offset,
    Time_signature,
    Key_signature,
    Sequencer_specific,
    Unknown_meta_event,
    System_exclusive,
    System_exclusive_packet,
};

// What a record type is: its name, where it comes from and what its record
// holds after the type field.
struct RecordKind {
    std::string_view name;
    RecordType type;
    int meta_type;             // the meta event's type byte; -1 when it is no meta event
    std::size_t min_length;    // a meta event: bytes its fields need; a channel message: its data bytes
    std::size_t fields;        // fields after the type, data bytes aside
    bool lists_bytes;          // the record then lists each data byte as a field of its own
    bool is_text;              // its one field is the text of its data bytes
};

inline constexpr std::array<RecordKind, 29> record_kinds = {{
    {"Header", RecordType::Header, -1, 0, 3, false, false},
    {"Start_track", RecordType::Start_track, -1, 0, 0, false, false},
    {"End_track", RecordType::End_track, 0x2F, 0, 0, false, false},
    {"End_of_file", RecordType::End_of_file, -1, 0, 0, false, false},
    {"Note_off_c", RecordType::Note_off_c, -1, 2, 3, false, false},
    {"Note_on_c", RecordType::Note_on_c, -1, 2, 3, false, false},
    {"Poly_aftertouch_c", RecordType::Poly_aftertouch_c, -1, 2, 3, false, false},
    {"Control_c", RecordType::Control_c, -1, 2, 3, false, false},
    {"Program_c", RecordType::Program_c, -1, 1, 2, false, false},
    {"Channel_aftertouch_c", RecordType::Channel_aftertouch_c, -1, 1, 2, false, false},
    {"Pitch_bend_c", RecordType::Pitch_bend_c, -1, 2, 2, false, false},  // one 14-bit value
    {"Sequence_number", RecordType::Sequence_number, 0x00, 2, 1, false, false},
    {"Text_t", RecordType::Text_t, 0x01, 0, 1, false, true},
    {"Copyright_t", RecordType::Copyright_t, 0x02, 0, 1, false, true},
    {"Title_t", RecordType::Title_t, 0x03, 0, 1, false, true},
    {"Instrument_name_t", RecordType::Instrument_name_t, 0x04, 0, 1, false, true},
    {"Lyric_t", RecordType::Lyric_t, 0x05, 0, 1, false, true},
    {"Marker_t", RecordType::Marker_t, 0x06, 0, 1, false, true},
    {"Cue_point_t", RecordType::Cue_point_t, 0x07, 0, 1, false, true},
    {"Channel_prefix", RecordType::Channel_prefix, 0x20, 1, 1, false, false},
    {"MIDI_port", RecordType::MIDI_port, 0x21, 1, 1, false, false},
    {"Tempo", RecordType::Tempo, 0x51, 3, 1, false, false},
    {"SMPTE_offset", RecordType::SMPTE_offset, 0x54, 5, 5, false, false},
    {"Time_signature", RecordType::Time_signature, 0x58, 4, 4, false, false},
    {"Key_signature", RecordType::Key_signature, 0x59, 2, 2, false, false},
    {"Sequencer_specific", RecordType::Sequencer_specific, 0x7F, 0, 1, true, false},  // length, bytes
    {"Unknown_meta_event", RecordType::Unknown_meta_event, -1, 0, 2, true, false},    // type, length, bytes
    {"System_exclusive", RecordType::System_exclusive, -1, 0, 1, true, false},        // length, bytes
    {"System_exclusive_packet", RecordType::System_exclusive_packet, -1, 0, 1, true, false},
}};

constexpr const RecordKind& kind_of(RecordType type) { return record_kinds[static_cast<std::size_t>(type)]; }

// The record type of a channel status byte (0x80 to 0xEF).
constexpr RecordType channel_record_type(std::uint8_t status) {
    return static_cast<RecordType>(static_cast<unsigned>(RecordType::Note_off_c) + (status >> 4) - 8);
}
constexpr bool is_channel_message(RecordType type) {
    return type >= RecordType::Note_off_c && type <= RecordType::Pitch_bend_c;
}

struct Header {
    std::uint16_t format;
    std::uint16_t tracks;   // as the header says
    std::int16_t division;  // negative: SMPTE time code
};

struct Meter {
    std::uint8_t numerator;
    std::uint8_t power;  // the denominator as a power of two
    std::uint8_t clocks;
    std::uint8_t thirty_seconds;
};

struct KeySignature {
    std::int8_t sharps;  // above 0 sharps, below 0 flats
    bool minor;
};

// The event table: one typed row a MIDI event, in file order (track by
// track, each from its Start_track to its End_track), each decoded once by
// the reader. A row holds its type, its tick, and either its channel message
// or the offset of its data bytes; fields are read through the accessors.
class EventTable {
public:
    // Building, in file order (the reader).
    void reserve(std::size_t rows, std::size_t data_bytes);
    void add_header(const Header& h);
    void add_start_track();
    void add_end_track(std::int64_t tick);
    void add_end_of_file();
    // status << 16 | first data byte << 8 | second data byte (0 when none).
    void add_channel(std::int64_t tick, std::uint32_t message) {
        add_row(channel_record_type(static_cast<std::uint8_t>(message >> 16)), tick, message);
    }
    // A meta or sysex event of `type` with its data bytes; `meta_type` is
    // the meta event's type byte (0 for sysex).
    void add_data(RecordType type, std::int64_t tick, std::uint8_t meta_type, std::span<const std::uint8_t> data);

    std::size_t rows() const { return types_.size(); }
    RecordType type(std::size_t r) const { return types_[r]; }
    std::int64_t tick(std::size_t r) const { return wide_ ? wide_ticks_[r] : std::int64_t{narrow_ticks_[r]}; }
    // Calls f with the tick column as a span of 32-bit ticks while every
    // tick of the file fits them, as in nearly every file, else of 64-bit.
    template <class F>
    decltype(auto) visit_ticks(F&& f) const {
        if (wide_) return f(std::span<const std::int64_t>(wide_ticks_.data(), wide_ticks_.size()));
        return f(std::span<const std::uint32_t>(narrow_ticks_.data(), narrow_ticks_.size()));
    }
    // The row of each track's Start_track record, track 1 first.
    std::span<const std::size_t> track_starts() const { return track_starts_; }
    // The track of row r, counted from 1 (0 for the header).
    std::size_t track_of(std::size_t r) const;

    const Header& header() const { return header_; }

    // A channel message row.
    std::uint32_t message(std::size_t r) const { return refs_[r]; }
    unsigned status(std::size_t r) const { return refs_[r] >> 16; }
    unsigned channel(std::size_t r) const { return (refs_[r] >> 16) & 0x0F; }
    unsigned pitch(std::size_t r) const { return (refs_[r] >> 8) & 0xFF; }
    unsigned velocity(std::size_t r) const { return refs_[r] & 0xFF; }
    // Channel and pitch side by side: what notes are matched by.
    unsigned note_key(std::size_t r) const { return (refs_[r] >> 8) & 0x0FFF; }

    // A meta or sysex row: the event's data bytes, and for a meta event its type byte.
    std::span<const std::uint8_t> data_bytes(std::size_t r) const;
    std::uint8_t meta_type(std::size_t r) const { return data_[refs_[r]]; }
    std::span<const std::uint8_t> text_bytes(std::size_t r) const { return data_bytes(r); }
    // Rows of their type; the reader made sure the bytes are there.
    std::uint32_t tempo(std::size_t r) const;  // microseconds per quarter note
    Meter meter(std::size_t r) const;
    KeySignature key(std::size_t r) const;

private:
    void push_tick(std::int64_t t) {
        if (!wide_ && t >= 0 && t <= std::int64_t{UINT32_MAX}) {
            narrow_ticks_.push_back(static_cast<std::uint32_t>(t));
        } else {
            push_wide_tick(t);
        }
    }
    void push_wide_tick(std::int64_t t);
    // Inline, as the reader adds a row for every event of the file.
    void add_row(RecordType type, std::int64_t tick, std::uint32_t ref) {
        types_.push_back(type);
        push_tick(tick);
        refs_.push_back(ref);
    }

    LargeVector<RecordType> types_;
    // The time column. Held in 32 bits while every tick fits, and in
    // wide_ticks_ from the first one that does not.
    LargeVector<std::uint32_t> narrow_ticks_;
    LargeVector<std::int64_t> wide_ticks_;
    bool wide_ = false;
    // One entry a row: the message of a channel message row, the offset in
    // data_ of any other row's data: its meta type byte, its length in four
    // bytes, then the bytes.
    LargeVector<std::uint32_t> refs_;
    LargeVector<std::uint8_t> data_;
    std::vector<std::size_t> track_starts_;
    Header header_{};
};

}  // namespace tactrel
