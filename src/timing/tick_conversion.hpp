#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "numbers.hpp"
#include "timing/bar_grid.hpp"
#include "timing/beats_and_tempo.hpp"

namespace tactrel {

// The tick conversion over a finished beats-and-tempo table, with the arrays
// its lookups search. Ticks in the table can go backward, so the row in
// effect is found in their running maximum and the key row in their running
// minimum from the end.
struct TickConversion {
    const std::vector<BeatsRow>* rows;
    const BarGrid* grid;
    std::vector<std::int64_t> prefix_max;    // max tick of rows [0, i]
    std::vector<std::int64_t> suffix_min;    // min tick of rows [i, end)
    std::vector<std::int32_t> last_bar_row;  // nearest bar row at or before i, or -1 (rows fit 32 bits)
    // Worked out once a row instead of once a lookup: length / numerator
    // when it divides evenly (and fits), else 0.
    std::vector<std::int32_t> beat_ticks;
};

struct TimeAndPosition {
    double t_zettai;
    Position hyousi;
};

// Throws Error when the table is empty.
TickConversion setup_tick_conversion(const std::vector<BeatsRow>& rows, const BarGrid& grid);

// Absolute seconds and position label of a tick. The row in effect is the
// last row before the first row with a greater tick (the first row for a tick
// before it); the position counts from the nearest bar row at or before it,
// or, where there is none or the tick lies before bar 1, from the tick's
// containing bar of the grid.
TimeAndPosition get_times_t_d(const TickConversion& conv, std::int64_t t_d);
// The same, for lookups in nearly ascending tick order: the search starts
// from `hint`, the value this call left there for the previous tick (0 for
// the first).
TimeAndPosition get_times_t_d(const TickConversion& conv, std::int64_t t_d, std::size_t& hint);

// The key `chou` of the last row, in table order, whose tick is not greater
// than t_d; none when every row is later.
std::optional<std::int64_t> key_at(const TickConversion& conv, std::int64_t t_d);
std::optional<std::int64_t> key_at(const TickConversion& conv, std::int64_t t_d, std::size_t& hint);

// Clock text of seconds: minutes, two-digit seconds, two-digit hundredths
// (truncated), joined by ":".
std::string get_time(double x);
// Writes the clock text at p (caller guarantees max_time_chars) and returns its end.
inline constexpr std::size_t max_time_chars = 3 * max_int_chars + 4;
char* write_time(char* p, double x);

}  // namespace tactrel
