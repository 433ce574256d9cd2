#include "exports/texts.hpp"

#include "events/table_file.hpp"

namespace tactrel {

std::string text_table_text(const EventTable& table, const TickConversion& conv, RecordType type) {
    TableText t;
    put_text_table(table, conv, type, t);
    return std::move(t.out);
}

void put_text_table(const EventTable& table, const TickConversion& conv, RecordType type, TableText& t) {
    bool any = false;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (table.types[r] != type) continue;
        if (!any) {
            t.header_numbered(5);
            any = true;
        }
        std::int64_t tick = table.ticks[r];
        TimeAndPosition tp = get_times_t_d(conv, tick);
        t.begin_row();
        t.cell(tick);
        t.cell(tp.t_zettai);
        t.out += ',';
        put_time(t.out, tp.t_zettai);
        t.out += ',';
        put_position(t.out, tp.hyousi);
        bool present = false;
        std::string_view text = table.cell(r, 3, &present);
        if (present) {
            t.cell(text);
        } else {
            t.absent();
        }
        t.end_row();
    }
    if (!any) t.header_numbered(0);
}

}  // namespace tactrel
