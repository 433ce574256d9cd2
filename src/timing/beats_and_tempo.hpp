#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_table.hpp"
#include "events/table_file.hpp"
#include "timing/bar_grid.hpp"

namespace tactrel {

// A position label `hyousi`: bar, beat from 1, tick offset from 0.
struct Position {
    std::int64_t bar;
    std::int64_t beat;
    std::int64_t offset;
};

// Appends "bar.beat.offset"; write_position writes it at `out` (caller
// guarantees max_position_chars) and returns its end.
inline constexpr std::size_t max_position_chars = 3 * max_int_chars + 2;
void put_position(std::string& out, const Position& p);
char* write_position(char* out, const Position& p);

// The mode of a key signature.
enum class Mode : std::uint8_t { major, minor };

// One row of the beats-and-tempo table, packed: the table can hold ten
// million rows. The meter fits 32 bits (the bar grid checks it), and so do a
// row's beat and offset, which never pass two bars.
struct BeatsRow {
    std::int64_t tick;
    std::int64_t bar;          // label: bar number
    std::int32_t beat;         // label: beat from 1
    std::int32_t offset;       // label: ticks into the beat
    std::int32_t numerator;
    std::int32_t denominator;
    std::int32_t length;
    std::int32_t chou;         // key: sharps above 0, flats below 0
    double tempo;              // beats per minute, rounded
    double t_zettai;           // absolute seconds
    std::optional<Mode> major;  // mode of the key signature taken; none yet: written as the integer 0

    Position label() const { return Position{bar, beat, offset}; }
    // A row is a bar row when its label contains ".1.0": beat 1, offset 0.
    bool is_bar_row() const { return beat == 1 && offset == 0; }
};

// The most rows the table may have; a file of a few bytes could otherwise
// ask for terabytes of output. The fuzz build lowers it so that every input
// stays quick while the same code paths run.
#ifndef TACTREL_MAX_BEATS_ROWS
#define TACTREL_MAX_BEATS_ROWS 10'000'000
#endif
inline constexpr std::int64_t max_beats_rows = TACTREL_MAX_BEATS_ROWS;

// The beats-and-tempo table `bars_tempo_time_data`: a row for every bar start
// from the first tempo entry on and one for every tempo change inside a bar,
// with absolute seconds. A file without a Tempo record is timed at 120.0 from
// tick 0. Throws Error for a tempo of 0 and for a table over max_beats_rows.
std::vector<BeatsRow> build_beats_and_tempo(const EventTable& table, const BarGrid& grid);

// The table as the text of "beats_and_tempo.csv".
std::string beats_and_tempo_text(const std::vector<BeatsRow>& rows);
void put_beats_and_tempo(const std::vector<BeatsRow>& rows, TableText& out);

}  // namespace tactrel
