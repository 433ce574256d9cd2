#pragma once

#include <string>

#include "events/event_table.hpp"
#include "events/table_file.hpp"
#include "timing/tick_conversion.hpp"

namespace tactrel {

// The note table as the text of "note.csv": one row a note start in table
// order: start and end ticks, their positions and seconds, octave, pitch
// name in the key's spelling, pitch, channel slot. With no note at all it is
// the empty table.
std::string note_table_text(const EventTable& table, const TickConversion& conv);
void put_note_table(const EventTable& table, const TickConversion& conv, TableText& out);

}  // namespace tactrel
