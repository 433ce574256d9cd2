#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "events/event_table.hpp"
#include "events/table_file.hpp"
#include "text_encoding.hpp"
#include "timing/tick_conversion.hpp"

namespace tactrel {

// The data bytes of every meta event of types 0x01 to 0x0F, in table order:
// the pool a file's text encoding is decided from.
std::vector<std::span<const std::uint8_t>> text_pool(const EventTable& table);

// The rows of one record type (Text_t, Marker_t or Lyric_t) in table order,
// as its table file: tick, seconds, clock text, position, and the event's
// whole text decoded into UTF-8. With no such row it is the empty table.
void put_text_table(const EventTable& table, const TickConversion& conv, RecordType type, TextDecoder& decoder,
                    TableText& out);
// The same as text, its encoding decided from the table's own pool.
std::string text_table_text(const EventTable& table, const TickConversion& conv, RecordType type);

}  // namespace tactrel
