#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "events/event_table.hpp"
#include "events/table_file.hpp"
#include "exports/notes.hpp"
#include "text_encoding.hpp"
#include "timing/tick_conversion.hpp"

namespace tactrel {

// Whether rows of `type` are rows of the control table: the channel
// messages that are no notes.
constexpr bool is_control(RecordType type) {
    return is_channel_message(type) && type != RecordType::Note_on_c && type != RecordType::Note_off_c;
}

// The General MIDI name of program 0-127, such as "Acoustic Grand Piano".
std::string_view program_name(unsigned program);
// The MIDI 1.0 name of controller 0-127, such as "sustain" (64); empty for
// the undefined ones.
std::string_view controller_name(unsigned controller);

// The track table: one row a track in file order: its number (as in
// all.csv), name (its first Title_t) and instrument (its first
// Instrument_name_t), decoded as every text; the MIDI channels of its notes,
// ascending, separated by a blank; its first program (-1 when none) and
// that program's General MIDI name ("drums" when its notes are all on
// channel 9); its number of notes, the start tick and seconds of its first
// and the latest end tick and seconds of its notes (empty without notes);
// its End_track tick. `notes` holds each track's notes, track 1 first.
// Each table's row code is compiled for the sinks of table_file.hpp (CsvAndTypedSinks).
template <class Sink>
void put_track_table(const EventTable& table, const TickConversion& conv, std::span<const TrackNotes> notes,
                     TextDecoder& decoder, Sink& out);

// The control table: one row a channel message that is no note, in table
// order: tick, seconds, clock, position, track, MIDI channel (0-15), kind
// (control, program, pitch_bend, channel_pressure, key_pressure), number
// (controller, program or key; empty for the others), value (controller
// value, program, bend from -8192 to 8191, pressure) and name (the
// controller's or the program's). With no such message it is the empty
// table.
template <class Sink>
void put_control_table(const EventTable& table, const TickConversion& conv, Sink& out);

}  // namespace tactrel
