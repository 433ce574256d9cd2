#pragma once

#include <string>

#include "events/event_table.hpp"
#include "events/table_file.hpp"
#include "timing/tick_conversion.hpp"

namespace tactrel {

// The rows of one record type (Text_t or Marker_t) in table order, as the
// text of its table file: tick, seconds, clock text, position, text.
std::string text_table_text(const EventTable& table, const TickConversion& conv, RecordType type);
void put_text_table(const EventTable& table, const TickConversion& conv, RecordType type, TableText& out);

}  // namespace tactrel
