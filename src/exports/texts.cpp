#include "exports/texts.hpp"

#include <array>

namespace tactrel {

namespace {

// The record types of text events, a byte each, for the scan of every row.
constexpr auto text_types = [] {
    std::array<bool, record_kinds.size()> is{};
    for (const RecordKind& k : record_kinds) is[static_cast<std::size_t>(k.type)] = k.is_text;
    return is;
}();

}  // namespace

std::vector<std::span<const std::uint8_t>> text_pool(const EventTable& table) {
    std::vector<std::span<const std::uint8_t>> pool;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        RecordType type = table.type(r);
        bool text = text_types[static_cast<std::size_t>(type)] ||
                    (type == RecordType::Unknown_meta_event && table.meta_type(r) >= 0x01 && table.meta_type(r) <= 0x0F);
        if (text) pool.push_back(table.data_bytes(r));
    }
    return pool;
}

void put_text_table(const EventTable& table, const TickConversion& conv, RecordType type, TextDecoder& decoder,
                    TableText& t) {
    bool any = false;
    std::size_t hint = 0;  // texts come track by track in ascending ticks
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (table.type(r) != type) continue;
        if (!any) {
            t.header_numbered(5);
            any = true;
        }
        std::int64_t tick = table.tick(r);
        TimeAndPosition tp = get_times_t_d(conv, tick, hint);
        RowWriter w = t.row((1 + max_int_chars) + (1 + max_double_chars) + (1 + max_time_chars) +
                            (1 + max_position_chars));
        w.put(',');
        w.integer(tick);
        w.put(',');
        w.number(tp.t_zettai);
        w.put(',');
        w.with(max_time_chars, write_time, tp.t_zettai);
        w.put(',');
        w.with(max_position_chars, write_position, tp.hyousi);
        t.done(w);
        t.cell(decode_text(decoder, table.text_bytes(r)));
        t.end_row();
    }
    if (!any) t.header_numbered(0);
}

std::string text_table_text(const EventTable& table, const TickConversion& conv, RecordType type) {
    TextDecoder decoder = open_text_decoder(decide_text_encoding(text_pool(table)));
    TableText t;
    put_text_table(table, conv, type, decoder, t);
    return std::string(t.text());
}

}  // namespace tactrel
