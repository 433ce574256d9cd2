#pragma once

#include <array>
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
void put_position(std::string& out, const Position& p);
inline char* write_position(char* out, const Position& p) { return write_position(out, p.bar, p.beat, p.offset); }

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

// Rows of the table that follow one another under one tempo: a tempo-change
// row on its own (count 1), or bars of one time signature with one key,
// `step` ticks apart. A run of bar rows stands for its rows: a far tick
// under short bars asks for millions of rows, and the table holds them in
// memory of the order of its tempo changes, key changes and signatures.
struct BeatsRun {
    BeatsRow first;           // the run's first row; row k is `step` * k ticks and k bars on
    std::int64_t count;
    std::int64_t step;        // 0 for a single row
    std::size_t first_row;    // its index in the table
    double seconds_per_step;  // what each row adds to the absolute seconds of the one before
    std::size_t checkpoints;  // index in BeatsTable::checkpoints of the seconds of its row `every`
};

// A key taken at a tick: every Key_signature record of the file at that
// tick says this key and mode.
struct KeyChange {
    std::int64_t tick;
    std::int32_t chou;
    Mode major;
};

// The keys of all tracks gathered by tick, ascending: a tick whose
// Key_signature records all agree gives one entry, one whose records
// disagree none.
std::vector<KeyChange> keys_taken(const EventTable& table);

// The key and mode in force at a tick: those taken at the last tick at or
// before it; before the first, key 0 and no mode.
struct KeyInForce {
    std::int32_t chou = 0;
    std::optional<Mode> major;
};
KeyInForce key_in_force(const std::vector<KeyChange>& keys, std::int64_t tick);

// The beats-and-tempo table `bars_tempo_time_data`, held as runs.
struct BeatsTable {
    std::int64_t d = 0;  // ticks per quarter note
    std::vector<BeatsRun> runs;
    std::vector<KeyChange> keys;  // the keys taken, which its rows and the notes are spelled by
    std::size_t rows = 0;
    // The absolute seconds of every `every`th row of each run (rows every,
    // 2 * every, ... of the run), so that any row's seconds are fewer than
    // `every` additions away, summed in the order the table sums them.
    // Every row's, up to a table of a few million rows; beyond it every 16th.
    std::vector<double> checkpoints;
    int every_shift = 0;  // every = 1 << every_shift

    bool empty() const { return rows == 0; }
    std::size_t size() const { return rows; }
    // Row k of run r, its absolute seconds included.
    BeatsRow row_in(std::size_t r, std::int64_t k) const;
    // The absolute seconds of row k of run r, summed as the table sums them
    // from the nearest kept row.
    double seconds_in(std::size_t r, std::int64_t k) const {
        const BeatsRun& run = runs[r];
        std::int64_t kept = k >> every_shift;
        std::int64_t from = kept << every_shift;
        double t = kept == 0 ? run.first.t_zettai : checkpoints[run.checkpoints + static_cast<std::size_t>(kept) - 1];
        for (std::int64_t i = from; i < k; ++i) t += run.seconds_per_step;
        return t;
    }
    // Row i of the table (a search of the runs).
    BeatsRow operator[](std::size_t i) const;
};

// The beats-and-tempo table: a row for every bar start from the first tempo
// entry on and one for every tempo change inside a bar, with absolute
// seconds, each with the key in force at its own tick. A file without a Tempo record is timed at 120.0 from tick 0.
// Throws Error for a tempo of 0 and for a table over max_beats_rows.
BeatsTable build_beats_and_tempo(const EventTable& table, const BarGrid& grid);

// The table as the text of "beats_and_tempo.csv", its rows made as they are
// written.
// The table's own labels head its text; a TableText given other labels
// writes those.
inline constexpr std::array<std::string_view, 9> beats_and_tempo_labels = {
    "拍子位置", "時間", "拍子分子", "拍子分母", "1小節長さ", "テンポ", "調", "長調/短調", "絶対時間"};
std::string beats_and_tempo_text(const BeatsTable& table);
// The row code is compiled for the sinks of table_file.hpp (CsvAndTypedSinks).
template <class Sink>
void put_beats_and_tempo(const BeatsTable& table, Sink& out);

}  // namespace tactrel
