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

// Where a file's lyrics are: its Lyric_t events; or, in a karaoke file
// (no Lyric_t, a Text_t beginning with "@KMIDI"), the Text_t events of the
// rows [from, to): the first track with a Text_t beginning with a backslash
// or a slash (a new paragraph, a new line), from that event on, except
// those beginning with "@" (the karaoke headers).
struct LyricSource {
    RecordType type = RecordType::Lyric_t;
    std::size_t from = 0, to = 0;  // for Text_t
};
LyricSource lyric_source(const EventTable& table);
// Whether row r is one of the lyrics.
bool is_lyric(const EventTable& table, const LyricSource& lyrics, std::size_t r);

// The lyric table: the rows of `lyrics` as put_text_table gives them.
// Each table's row code is compiled for the sinks of table_file.hpp (CsvAndTypedSinks).
template <class Sink>
void put_lyric_table(const EventTable& table, const TickConversion& conv, const LyricSource& lyrics,
                     TextDecoder& decoder, Sink& out);

// The rows of one record type (Text_t, Marker_t or Lyric_t) in table order,
// as its table file: tick, seconds, clock text, position, and the event's
// whole text decoded into UTF-8. With no such row it is the empty table.
template <class Sink>
void put_text_table(const EventTable& table, const TickConversion& conv, RecordType type, TextDecoder& decoder,
                    Sink& out);
// The same as text, its encoding decided from the table's own pool.
std::string text_table_text(const EventTable& table, const TickConversion& conv, RecordType type);
std::string lyric_table_text(const EventTable& table, const TickConversion& conv);

}  // namespace tactrel
