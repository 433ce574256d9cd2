/*
 * Turns a table's text events into text tables and finds where its lyrics are. The encoding pool
 * is gathered first, and its decoder is passed to put_text_table or put_lyric_table. Both of those
 * feed put_rows, which scans a row range with a filter and writes tick, seconds, clock, position
 * and decoded text for each match. lyric_source picks between Lyric_t events and a karaoke span of
 * Text_t rows, and is_lyric applies that choice row by row.
 */
#include "exports/texts.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "events/frame_columns.hpp"

namespace tactrel {

namespace {

// The record types of text events, a byte each, for the scan of every row.
constexpr auto text_types = [] {
    // Indexed by a record type's byte value; types that record_kinds does not mark as text stay
    // false.
    std::array<bool, record_kinds.size()> is{};
    for (const RecordKind& k : record_kinds) is[static_cast<std::size_t>(k.type)] = k.is_text;
    return is;
}();

}  // namespace

std::vector<std::span<const std::uint8_t>> text_pool(const EventTable& table) {
    std::vector<std::span<const std::uint8_t>> pool;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        RecordType type = table.type(r);
        // Unknown meta events of types 0x01 to 0x0F also count as text, so their bytes also weigh
        // in the encoding decision.
        bool text = text_types[static_cast<std::size_t>(type)] ||
                    (type == RecordType::Unknown_meta_event && table.meta_type(r) >= 0x01 && table.meta_type(r) <= 0x0F);
        if (text) pool.push_back(table.data_bytes(r));
    }
    return pool;
}

namespace {

bool text_starts_with(const EventTable& table, std::size_t r, std::string_view mark) {
    // Compares bytes, not decoded characters, so a text shorter than the mark never matches.
    std::span<const std::uint8_t> bytes = table.text_bytes(r);
    return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin(),
                                                     [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// The rows for which `wanted(r)` holds, in table order, as a text table.
template <class Wanted, class Sink>
void put_rows(const EventTable& table, const TickConversion& conv, std::size_t from, std::size_t to, Wanted wanted,
              TextDecoder& decoder, Sink& t) {
    // The header is written only at the first wanted row, so a range with no match gives
    // header(0), the empty table.
    bool any = false;
    // The hint is carried from row to row so that each lookup can go on from the previous one.
    std::size_t hint = 0;  // texts come track by track in ascending ticks
    for (std::size_t r = from; r < to; ++r) {
        if (!wanted(r)) continue;
        if (!any) {
            t.header(5);
            any = true;
        }
        std::int64_t tick = table.tick(r);
        TimeAndPosition tp = get_times_t_d(conv, tick, hint);
        using namespace cell_room;
        auto w = open_row(t, integer + real + clock + position);
        w.integer(tick);
        w.real(tp.t_zettai);
        // Seconds and clock text come from the same t_zettai value, so the two columns always
        // agree.
        w.clock(tp.t_zettai);
        w.position(tp.hyousi.bar, tp.hyousi.beat, tp.hyousi.offset);
        w.text(decode_text(decoder, table.text_bytes(r)));
        w.end_row();
    }
    // No row matched, so an empty header makes the table empty.
    if (!any) t.header(0);
}

}  // namespace

LyricSource lyric_source(const EventTable& table) {
    bool karaoke = false;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        // Any Lyric_t anywhere decides it, even after a karaoke header has been seen.
        if (table.type(r) == RecordType::Lyric_t) return LyricSource{};
        if (table.type(r) == RecordType::Text_t && !karaoke) karaoke = text_starts_with(table, r, "@KMIDI");
    }
    // Without "@KMIDI" the default Lyric_t source is kept; with no Lyric_t rows either, the lyric
    // table is empty.
    if (!karaoke) return LyricSource{};
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (table.type(r) == RecordType::Text_t && (text_starts_with(table, r, "\\") || text_starts_with(table, r, "/"))) {
            std::size_t track = table.track_of(r);
            std::span<const std::size_t> starts = table.track_starts();
            // The span runs from the first paragraph or line mark to track_starts()[track], or to
            // the table's end when the track number is past that list.
            return LyricSource{RecordType::Text_t, r, track < starts.size() ? starts[track] : table.rows()};
        }
    }
    // A karaoke file without a slash or backslash mark gets the empty range [0, 0), so it has no
    // lyrics.
    return LyricSource{RecordType::Text_t, 0, 0};
}

bool is_lyric(const EventTable& table, const LyricSource& lyrics, std::size_t r) {
    if (lyrics.type == RecordType::Lyric_t) return table.type(r) == RecordType::Lyric_t;
    // Rows starting with "@" are skipped even inside the span, so the karaoke headers never appear
    // as lyrics.
    return r >= lyrics.from && r < lyrics.to && table.type(r) == RecordType::Text_t && !text_starts_with(table, r, "@");
}

template <class Sink>
void put_lyric_table(const EventTable& table, const TickConversion& conv, const LyricSource& lyrics,
                     TextDecoder& decoder, Sink& t) {
    // For a Text_t source only the span is scanned; a Lyric_t source needs the whole table.
    std::size_t from = lyrics.type == RecordType::Lyric_t ? 0 : lyrics.from;
    std::size_t to = lyrics.type == RecordType::Lyric_t ? table.rows() : lyrics.to;
    put_rows(table, conv, from, to, [&](std::size_t r) { return is_lyric(table, lyrics, r); }, decoder, t);
}

template <class Sink>
void put_text_table(const EventTable& table, const TickConversion& conv, RecordType type, TextDecoder& decoder,
                    Sink& t) {
    put_rows(table, conv, 0, table.rows(), [&](std::size_t r) { return table.type(r) == type; }, decoder, t);
}

// Explicit instantiations for the four sinks, since the templates are defined only in this file.
template void put_lyric_table(const EventTable&, const TickConversion&, const LyricSource&, TextDecoder&, TableText&);
template void put_lyric_table(const EventTable&, const TickConversion&, const LyricSource&, TextDecoder&,
                              CsvAndTypedSinks&);
template void put_lyric_table(const EventTable&, const TickConversion&, const LyricSource&, TextDecoder&,
                              TypedRowSink&);
template void put_lyric_table(const EventTable&, const TickConversion&, const LyricSource&, TextDecoder&,
                              ColumnSink&);
template void put_text_table(const EventTable&, const TickConversion&, RecordType, TextDecoder&, TableText&);
template void put_text_table(const EventTable&, const TickConversion&, RecordType, TextDecoder&, CsvAndTypedSinks&);
template void put_text_table(const EventTable&, const TickConversion&, RecordType, TextDecoder&, TypedRowSink&);
template void put_text_table(const EventTable&, const TickConversion&, RecordType, TextDecoder&, ColumnSink&);

std::string text_table_text(const EventTable& table, const TickConversion& conv, RecordType type) {
    // The encoding is decided from every text of the file, not only from the rows of this table.
    TextDecoder decoder = open_text_decoder(decide_text_encoding(text_pool(table)));
    TableText t;
    put_text_table(table, conv, type, decoder, t);
    return std::string(t.text());
}

std::string lyric_table_text(const EventTable& table, const TickConversion& conv) {
    TextDecoder decoder = open_text_decoder(decide_text_encoding(text_pool(table)));
    TableText t;
    put_lyric_table(table, conv, lyric_source(table), decoder, t);
    return std::string(t.text());
}

}  // namespace tactrel
