#pragma once

// The tables a conversion writes, each described once: its file, its sheet
// in the workbook, its columns and the function that writes its rows. The
// conversion writes them in this order, the failed-run removal, the workbook,
// the batch, the tests and the fuzz target all read this list; adding a
// column or a table is one entry here plus its row code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tactrel {

struct TableText;
struct TableSources;  // what one conversion writes its tables from (conversion.cpp)

// What a column's cells hold.
enum class ColumnKind : std::uint8_t {
    integer,   // a whole number, such as a tick or a count
    real,      // a double, written shortest-round-trip (seconds, tempo)
    text,      // a name or a text
    position,  // a bar position "bar.beat.tick", such as "1.3.0"
    clock,     // a clock text "m:ss:hh": minutes, seconds and hundredths
};

// The kind's own name: integer, double, text, position, clock.
constexpr std::string_view kind_name(ColumnKind k) {
    constexpr std::array<std::string_view, 5> names = {"integer", "double", "text", "position", "clock"};
    return names[static_cast<std::size_t>(k)];
}

// A column after the row-number column (which every table starts with: an
// empty header cell under labels, "row" under names).
struct Column {
    std::string_view label;  // its header cell as the tables write it by default
    std::string_view name;   // its English name (--header names, the workbook)
    ColumnKind kind;
    bool may_be_empty = false;  // a row may leave it empty (no value)
};

struct TableDescription {
    std::string_view file;   // "note.csv"
    std::string_view sheet;  // "note"
    std::span<const Column> columns;
    // Columns written only with --note-columns full start here; for the
    // other tables it is columns.size().
    std::size_t standard_columns;
    // all.csv: its rows hold as many fields as their record kind needs, so
    // that after `columns` (track, tick, type) come as many further fields
    // as the widest record of the file, labelled by their number and named
    // "field" and their number (field3, field4, ...). A field is a number,
    // or the text of a text record.
    bool further_fields;
    void (*write)(TableSources&, TableText&);
};

namespace table_rows {
void all(TableSources&, TableText&);
void beats_and_tempo(TableSources&, TableText&);
void note(TableSources&, TableText&);
void text(TableSources&, TableText&);
void marker(TableSources&, TableText&);
void lyric(TableSources&, TableText&);
void track(TableSources&, TableText&);
void control(TableSources&, TableText&);
}  // namespace table_rows

namespace table_columns {
using K = ColumnKind;
inline constexpr std::array<Column, 3> all = {{
    {"0", "track", K::integer},
    {"1", "tick", K::integer},
    {"2", "type", K::text},
}};
inline constexpr std::array<Column, 9> beats_and_tempo = {{
    {"拍子位置", "position", K::position},
    {"時間", "tick", K::integer},
    {"拍子分子", "numerator", K::integer},
    {"拍子分母", "denominator", K::integer},
    {"1小節長さ", "bar_ticks", K::integer},
    {"テンポ", "tempo_bpm", K::real},
    {"調", "key", K::integer},
    {"長調/短調", "mode", K::text},  // 0 before the first key signature, then "major" or "minor"
    {"絶対時間", "seconds", K::real},
}};
inline constexpr std::array<Column, 14> note = {{
    {"0", "start_tick", K::integer},
    {"1", "end_tick", K::integer},
    {"2", "start_position", K::position},
    {"3", "end_position", K::position},
    {"4", "start_seconds", K::real},
    {"5", "end_seconds", K::real},
    {"6", "octave", K::integer},
    {"7", "name", K::text},
    {"8", "pitch", K::integer},
    {"9", "slot", K::integer},
    {"10", "velocity", K::integer},
    {"11", "track", K::integer},
    {"12", "channel", K::integer},
    {"13", "program", K::integer},
}};
inline constexpr std::array<Column, 5> text = {{
    {"0", "tick", K::integer},
    {"1", "seconds", K::real},
    {"2", "clock", K::clock},
    {"3", "position", K::position},
    {"4", "text", K::text},
}};
inline constexpr std::array<Column, 12> track = {{
    {"0", "track", K::integer},
    {"1", "name", K::text},
    {"2", "instrument", K::text},
    {"3", "channels", K::text},  // the MIDI channels of its notes, such as "0 9"
    {"4", "program", K::integer},
    {"5", "program_name", K::text},
    {"6", "notes", K::integer},
    {"7", "start_tick", K::integer, true},
    {"8", "start_seconds", K::real, true},
    {"9", "end_tick", K::integer, true},
    {"10", "end_seconds", K::real, true},
    {"11", "end_of_track_tick", K::integer},
}};
inline constexpr std::array<Column, 10> control = {{
    {"0", "tick", K::integer},
    {"1", "seconds", K::real},
    {"2", "clock", K::clock},
    {"3", "position", K::position},
    {"4", "track", K::integer},
    {"5", "channel", K::integer},
    {"6", "kind", K::text},
    {"7", "number", K::integer, true},
    {"8", "value", K::integer},
    {"9", "name", K::text},
}};
}  // namespace table_columns

// The tables, in the order a run writes them.
inline constexpr std::array<TableDescription, 8> tables = {{
    {"all.csv", "all", table_columns::all, 3, true, table_rows::all},
    {"beats_and_tempo.csv", "beats_and_tempo", table_columns::beats_and_tempo, 9, false, table_rows::beats_and_tempo},
    {"note.csv", "note", table_columns::note, 10, false, table_rows::note},
    {"text.csv", "text", table_columns::text, 5, false, table_rows::text},
    {"marker.csv", "marker", table_columns::text, 5, false, table_rows::marker},
    {"lyric.csv", "lyric", table_columns::text, 5, false, table_rows::lyric},
    {"track.csv", "track", table_columns::track, 12, false, table_rows::track},
    {"control.csv", "control", table_columns::control, 10, false, table_rows::control},
}};

// The columns a run writes of `table`: all of them with the full note
// columns, else its standard ones.
constexpr std::span<const Column> written_columns(const TableDescription& table, bool full_note_columns) {
    return full_note_columns ? table.columns : table.columns.first(table.standard_columns);
}

}  // namespace tactrel
