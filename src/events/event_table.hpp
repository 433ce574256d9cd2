#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tactrel {

struct TableText;

// The record types the stages act on; every other type is Other.
enum class RecordType : std::uint8_t {
    Other,
    Header,
    Time_signature,
    End_track,
    Tempo,
    Key_signature,
    Note_on_c,
    Note_off_c,
    Text_t,
    Marker_t,
};

// Separates the cells of a row in EventTable::text. Cleaned cells never hold
// it: the reader writes every control byte of a text as an octal escape.
inline constexpr char cell_separator = '\x1f';

// The cleaned records, one row a record, in reader order. All rows share one
// text buffer: row r is text[row_start[r], row_start[r + 1] - 1), its cells
// joined by cell_separator; the byte before the next row is '\n'.
struct EventTable {
    std::string text;
    std::vector<std::size_t> row_start;  // rows() + 1 entries
    std::vector<RecordType> types;
    std::size_t columns = 0;  // the largest number of cells of any row
    // The time column as integers, filled by convert_time_column().
    std::vector<std::int64_t> ticks;

    std::size_t rows() const { return types.size(); }
    std::string_view row_text(std::size_t r) const {
        return std::string_view(text).substr(row_start[r], row_start[r + 1] - 1 - row_start[r]);
    }
    // The cell in column `col`, or an empty view when the row is shorter;
    // `present` tells the two apart.
    std::string_view cell(std::size_t r, std::size_t col, bool* present = nullptr) const;
    // The integer value of a cell the stages read; throws Error naming the row.
    std::int64_t int_cell(std::size_t r, std::size_t col) const;
    // The integer values of the `n` cells from column `first` on, found in
    // one pass; false when one is absent or not a whole number (int_cell
    // then names it).
    bool int_cells(std::size_t r, std::size_t first, std::size_t n, std::int64_t* out) const;
};

// Parses a whole number as the stages read one; false when the text is not one.
bool parse_int(std::string_view text, std::int64_t& out);

// Cleans reader records into the event table: each line trimmed of white
// space, split at every ", ", every double quote deleted. Latin-1 text bytes
// become UTF-8.
EventTable clean_records(std::string records);

// Reads a MIDI file's bytes into the event table, its tick column already
// converted.
EventTable midi_to_csv(std::span<const std::uint8_t> file);

// The event table as a table file: labels 0 .. columns-1, cells as text.
std::string event_table_text(const EventTable& table);
void put_event_table(const EventTable& table, TableText& out);

// Replaces the time column by integers; throws Error naming the first row
// whose time is not a whole number.
void convert_time_column(EventTable& table);

}  // namespace tactrel
