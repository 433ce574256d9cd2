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

struct TableSources;  // what one conversion writes its tables from (conversion.cpp)
struct TableSinks;    // the sinks one conversion says a table's rows to (conversion.cpp)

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
    std::string_view meaning;   // what it holds, in a few words (the workbook's about sheet)
    std::string_view unit;      // ticks, seconds, ...; empty for a count, a name or a text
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
    void (*write)(TableSources&, TableSinks&);
};

namespace table_rows {
void all(TableSources&, TableSinks&);
void beats_and_tempo(TableSources&, TableSinks&);
void note(TableSources&, TableSinks&);
void text(TableSources&, TableSinks&);
void marker(TableSources&, TableSinks&);
void lyric(TableSources&, TableSinks&);
void track(TableSources&, TableSinks&);
void control(TableSources&, TableSinks&);
}  // namespace table_rows

namespace table_columns {
using K = ColumnKind;
inline constexpr std::array<Column, 3> all = {{
    {"0", "track", K::integer, "track, from 1 (0: the header and the end of the file)", ""},
    {"1", "tick", K::integer, "when", "ticks"},
    {"2", "type", K::text, "the midicsv record type, such as Note_on_c", ""},
}};
inline constexpr std::array<Column, 9> beats_and_tempo = {{
    {"拍子位置", "position", K::position, "where the row is", "bar.beat.tick"},
    {"時間", "tick", K::integer, "its tick", "ticks"},
    {"拍子分子", "numerator", K::integer, "meter numerator", "beats"},
    {"拍子分母", "denominator", K::integer, "meter denominator", "note value"},
    {"1小節長さ", "bar_ticks", K::integer, "length of the bar", "ticks"},
    {"テンポ", "tempo_bpm", K::real, "tempo in force, rounded to two decimals", "quarter notes a minute"},
    {"調", "key", K::integer, "key in force: sharps above 0, flats below 0", "sharps"},
    {"長調/短調", "mode", K::text, "major or minor; 0 before the first key", ""},
    {"絶対時間", "seconds", K::real, "time from the start", "seconds"},
}};
inline constexpr std::array<Column, 14> note = {{
    {"0", "start_tick", K::integer, "start", "ticks"},
    {"1", "end_tick", K::integer, "end", "ticks"},
    {"2", "start_position", K::position, "start", "bar.beat.tick"},
    {"3", "end_position", K::position, "end", "bar.beat.tick"},
    {"4", "start_seconds", K::real, "start", "seconds"},
    {"5", "end_seconds", K::real, "end", "seconds"},
    {"6", "octave", K::integer, "octave (C4 is middle C)", ""},
    {"7", "name", K::text, "pitch name in the spelling of the key in force (Eb, F#)", ""},
    {"8", "pitch", K::integer, "MIDI note number (60: C4)", ""},
    {"9", "slot", K::integer, "channel slot: the channels the notes use, from 0 in ascending order", ""},
    {"10", "velocity", K::integer, "velocity 1-127", ""},
    {"11", "track", K::integer, "track, as in all.csv", ""},
    {"12", "channel", K::integer, "MIDI channel 0-15", ""},
    {"13", "program", K::integer, "program in force on the channel at the start (-1: none)", ""},
}};
inline constexpr std::array<Column, 5> text = {{
    {"0", "tick", K::integer, "when", "ticks"},
    {"1", "seconds", K::real, "when", "seconds"},
    {"2", "clock", K::clock, "when", "m:ss:hh (minutes, seconds, hundredths)"},
    {"3", "position", K::position, "when", "bar.beat.tick"},
    {"4", "text", K::text, "the whole text, in UTF-8", ""},
}};
inline constexpr std::array<Column, 12> track = {{
    {"0", "track", K::integer, "track, as in all.csv (from 1)", ""},
    {"1", "name", K::text, "its first track name; empty when none", ""},
    {"2", "instrument", K::text, "its first instrument name", ""},
    {"3", "channels", K::text, "the MIDI channels its notes use, ascending, such as 0 9", ""},
    {"4", "program", K::integer, "its first program change (-1: none)", ""},
    {"5", "program_name", K::text, "that program's General MIDI name; drums when its notes are all on channel 9", ""},
    {"6", "notes", K::integer, "its number of notes", ""},
    {"7", "start_tick", K::integer, "the start of its first note (empty without notes)", "ticks", true},
    {"8", "start_seconds", K::real, "the start of its first note (empty without notes)", "seconds", true},
    {"9", "end_tick", K::integer, "the latest end of its notes (empty without notes)", "ticks", true},
    {"10", "end_seconds", K::real, "the latest end of its notes (empty without notes)", "seconds", true},
    {"11", "end_of_track_tick", K::integer, "its end of track", "ticks"},
}};
inline constexpr std::array<Column, 10> control = {{
    {"0", "tick", K::integer, "when", "ticks"},
    {"1", "seconds", K::real, "when", "seconds"},
    {"2", "clock", K::clock, "when", "m:ss:hh (minutes, seconds, hundredths)"},
    {"3", "position", K::position, "when", "bar.beat.tick"},
    {"4", "track", K::integer, "track, as in all.csv", ""},
    {"5", "channel", K::integer, "MIDI channel 0-15", ""},
    {"6", "kind", K::text, "control, program, pitch_bend, channel_pressure or key_pressure", ""},
    {"7", "number", K::integer, "the controller, the program, or the key of a key pressure; empty for the others", "", true},
    {"8", "value", K::integer, "the controller's value, the program, the bend (-8192 to 8191), the pressure", ""},
    {"9", "name", K::text, "the controller's MIDI 1.0 name or the program's General MIDI name", ""},
}};
// The batch's summary.csv: a row a file, which is also the row of the
// corpus database's `file` table (without `path`, which the database keeps
// by itself) and, with `settings` after it, a line of the journal.
// Its header cells are the names; the figures from `format` on are the
// conversion's figure_names, in their order.
inline constexpr std::array<Column, 25> summary = {{
    {"path", "path", K::text, "the input file, as named on the command line or found below a folder", ""},
    {"tables", "tables", K::text, "its table folder below the output folder", ""},
    {"status", "status", K::text, "converted or failed", ""},
    {"message", "message", K::text, "why it failed, in one line; empty when converted", "", true},
    {"notes", "notes", K::integer, "its number of notes", "", true},
    {"bars", "bars", K::integer, "bars that start before the end of the piece", "bars", true},
    {"seconds", "seconds", K::real, "the end of the piece", "seconds", true},
    {"text_encoding", "text_encoding", K::text, "the encoding its texts were read in", "", true},
    {"milliseconds", "milliseconds", K::real, "the file's wall time, reading to placing its tables", "milliseconds"},
    {"size", "size", K::integer, "the input file's size as it was converted", "bytes"},
    {"mtime_ns", "mtime_ns", K::integer, "the input file's modification time", "nanoseconds since 1970"},
    {"format", "format", K::integer, "the MIDI file format 0, 1 or 2", "", true},
    {"division", "division", K::integer, "ticks a quarter note", "ticks", true},
    {"tracks", "tracks", K::integer, "its number of tracks", "", true},
    {"first_key", "first_key", K::text, "its first key", "", true},
    {"key_changes", "key_changes", K::integer, "its number of key changes", "", true},
    {"meter_changes", "meter_changes", K::integer, "its number of meter changes", "", true},
    {"tempo_changes", "tempo_changes", K::integer, "its number of tempo changes", "", true},
    {"first_meter", "first_meter", K::text, "its first meter, such as 3/4", "", true},
    {"first_tempo_bpm", "first_tempo_bpm", K::real, "its first tempo", "quarter notes a minute", true},
    {"lyrics", "lyrics", K::integer, "its number of lyric rows", "", true},
    {"texts", "texts", K::integer, "its number of text rows", "", true},
    {"markers", "markers", K::integer, "its number of marker rows", "", true},
    {"controls", "controls", K::integer, "its number of control rows", "", true},
    {"settings", "settings", K::text, "the options that shaped its outputs; empty: unknown", "", true},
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

// The batch's summary, described as the tables are (it has no row-number
// column and no row code of the conversion's): summary.csv holds its first
// standard_columns columns, the journal and the database all of them.
inline constexpr TableDescription summary_table = {"summary.csv", "summary", table_columns::summary, 24, false,
                                                   nullptr};

// The columns a run writes of `table`: all of them with the full note
// columns, else its standard ones.
constexpr std::span<const Column> written_columns(const TableDescription& table, bool full_note_columns) {
    return full_note_columns ? table.columns : table.columns.first(table.standard_columns);
}

}  // namespace tactrel
