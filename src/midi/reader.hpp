#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_table.hpp"

namespace tactrel::midi {

// Renders a Standard MIDI File as records in the midicsv text form, one record
// a line, each line ending in '\n'. Text bytes 161-255 stand as they are
// (Latin-1), exactly as midicsv writes them. Throws Error naming the track and
// byte offset for a malformed file; never reads outside `file`.
std::string render_records(std::span<const std::uint8_t> file);

// A channel message as the reader keeps it: status byte << 16 | first data
// byte << 8 | second data byte (0 when it has one). write_channel_record
// writes its record's fields joined by `sep`, one or two characters (caller
// guarantees max_channel_record_chars, some of it scribbled past the end it
// returns); channel_record_cells counts them.
inline constexpr std::size_t max_channel_record_chars = 20 + 20 + 20 + 2 + 5 + 3 + 4 * 5;
char* write_channel_record(char* p, std::size_t track, std::uint64_t time, std::uint32_t message,
                           std::string_view sep);
// The message's status byte is bits 16-23: its high nibble names the record,
// the low one is the channel. Program and channel aftertouch have one data
// byte; a pitch bend's two bytes are one 14-bit value.
inline std::size_t channel_record_cells(std::uint32_t message) {
    unsigned kind = (message >> 20) & 0xF;
    return kind == 0xC || kind == 0xD || kind == 0xE ? 5 : 6;
}

inline RecordType channel_record_type(std::uint32_t message) {
    unsigned kind = (message >> 20) & 0xF;
    return kind == 0x8 ? RecordType::Note_off_c : kind == 0x9 ? RecordType::Note_on_c : RecordType::Other;
}

// The same records written straight into the event table: the rows exactly
// as clean_records(render_records(file)) gives them, with the tick column
// already converted. Throws as render_records does.
EventTable render_table(std::span<const std::uint8_t> file);

}  // namespace tactrel::midi
