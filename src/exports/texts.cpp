#include "exports/texts.hpp"

#include "events/all_csv.hpp"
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
        if (table.type(r) != type) continue;
        if (!any) {
            t.header_numbered(5);
            any = true;
        }
        std::int64_t tick = table.tick(r);
        TimeAndPosition tp = get_times_t_d(conv, tick, hint);
        RowWriter w = t.row(2 * (1 + max_int_chars) + (1 + max_double_chars) + (1 + max_time_chars) +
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
        t.cell(first_cleaned_cell(table.text_bytes(r)));
        t.end_row();
    }
    if (!any) t.header_numbered(0);
}

}  // namespace tactrel
