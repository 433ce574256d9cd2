#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "large_buffers.hpp"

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

// Marks a row of EventTable::row_refs as a decoded channel message.
inline constexpr std::uint32_t decoded_channel_message = std::uint32_t{1} << 31;

// The cleaned records, one row a record, in reader order. The rows share one
// text buffer: a row's text starts at text[row_refs[r]] and runs to the next
// '\n', its cells joined by cell_separator. Channel messages, the bulk of a
// file, the reader keeps decoded instead (see row_refs), with no text of
// their own: row_text() writes theirs when asked.
struct EventTable {
    std::string text;
    LargeVector<RecordType> types;
    std::size_t columns = 0;  // the largest number of cells of any row
    // The time column as integers (see tick()), filled by the reader or by
    // convert_time_column(). Held in 32 bits while every tick fits, as in
    // nearly every file, and in wide_ticks from the first one that does not.
    LargeVector<std::uint32_t> narrow_ticks;
    LargeVector<std::int64_t> wide_ticks;
    bool wide = false;
    // One entry a row: decoded_channel_message | the message
    // (midi::write_channel_record tells its layout) for a channel message,
    // the offset of its text for any other row (the text stays below 2 GiB).
    LargeVector<std::uint32_t> row_refs;
    // The row of each track's Start_track record, track 1 first.
    std::vector<std::size_t> track_starts;

    std::size_t rows() const { return types.size(); }
    std::int64_t tick(std::size_t r) const { return wide ? wide_ticks[r] : std::int64_t{narrow_ticks[r]}; }
    std::size_t tick_count() const { return wide ? wide_ticks.size() : narrow_ticks.size(); }
    void push_tick(std::int64_t t) {
        if (!wide && t >= 0 && t <= std::int64_t{UINT32_MAX}) {
            narrow_ticks.push_back(static_cast<std::uint32_t>(t));
        } else {
            push_wide_tick(t);
        }
    }
    bool is_decoded(std::size_t r) const { return (row_refs[r] & decoded_channel_message) != 0; }
    std::uint32_t channel_message(std::size_t r) const { return row_refs[r] & ~decoded_channel_message; }
    // The row's cells joined by cell_separator. For a decoded row the view
    // is of a scratch buffer and lasts until the next call.
    std::string_view row_text(std::size_t r) const;
    // The cell in column `col`, or an empty view when the row is shorter;
    // `present` tells the two apart. Lasts as long as row_text's view.
    std::string_view cell(std::size_t r, std::size_t col, bool* present = nullptr) const;
    // The integer value of a cell the stages read; throws Error naming the row.
    std::int64_t int_cell(std::size_t r, std::size_t col) const;
    // The integer values of the `n` cells from column `first` on, found in
    // one pass; false when one is absent or not a whole number (int_cell
    // then names it).
    bool int_cells(std::size_t r, std::size_t first, std::size_t n, std::int64_t* out) const;

    // The track of row r: the number of tracks started at or before it.
    std::size_t track_of(std::size_t r) const;

private:
    void push_wide_tick(std::int64_t t);
    mutable std::string scratch_;
};

// Throws Error when a table's text would pass what its 31-bit row offsets
// reach (2 GiB; the text of channel messages is not kept, so only files of
// gigabytes of meta and sysex data come near it).
void check_text_size(std::size_t bytes);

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
