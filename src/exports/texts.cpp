#include "exports/texts.hpp"

#include "events/table_file.hpp"

namespace tactrel {

std::string text_table_text(const EventTable& table, const TickConversion& conv, RecordType type) {
    TableText t;
    put_text_table(table, conv, type, t);
    return std::string(t.text());
}

void put_text_table(const EventTable& table, const TickConversion& conv, RecordType type, TableText& t) {
    bool any = false;
    std::size_t hint = 0;  // texts come track by track in ascending ticks
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (table.types[r] != type) continue;
        if (!any) {
            t.header_numbered(5);
            any = true;
        }
        std::int64_t tick = table.tick(r);
        TimeAndPosition tp = get_times_t_d(conv, tick, hint);
        char* p = t.room(2 * max_int_chars + max_double_chars + max_time_chars + max_position_chars + 4);
        p = t.write_row_number(p);
        *p++ = ',';
        p = write_int(p, tick);
        *p++ = ',';
        p = write_double(p, tp.t_zettai);
        *p++ = ',';
        p = write_time(p, tp.t_zettai);
        *p++ = ',';
        p = write_position(p, tp.hyousi);
        t.done(p);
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
