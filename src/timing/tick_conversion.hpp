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
// its lookups search, one entry a run of the table. Ticks in the table can go
// backward, so the row in effect is found in their running maximum; within a
// run they rise.
struct TickConversion {
    const BeatsTable* table;
    const BarGrid* grid;
    std::vector<std::int64_t> prefix_max;  // max tick of runs [0, r]
    std::vector<std::int64_t> key_ticks;   // the ticks of the table's keys taken
    // The run whose last row is the nearest bar row at or before run r's
    // last row, or -1. A run of several rows is all bar rows.
    std::vector<std::int32_t> bar_run;
    // Worked out once a run instead of once a lookup: length / numerator
    // when it divides evenly (and fits), else 0.
    std::vector<std::int32_t> beat_ticks;
    std::vector<double> inv_step;  // 1 / the run's step, for the row of a tick within it
};

struct TimeAndPosition {
    double t_zettai;
    Position hyousi;
};

TickConversion setup_tick_conversion(const BeatsTable& table, const BarGrid& grid);

// Absolute seconds and position label of a tick. The row in effect is the
// last row before the first row with a greater tick (the first row for a tick
// before it); the position counts from the nearest bar row at or before it,
// or, where there is none or the tick lies before bar 1, from the tick's
// containing bar of the grid. Throws Error when the table is empty: no tick
// can be timed then.
TimeAndPosition get_times_t_d(const TickConversion& conv, std::int64_t t_d);
// The same, for lookups in nearly ascending tick order: the search starts
// from `hint`, the value this call left there for the previous tick (0 for
// the first).
TimeAndPosition get_times_t_d(const TickConversion& conv, std::int64_t t_d, std::size_t& hint);

// The key `chou` in force at t_d: the one taken at the last key tick at or
// before it; 0 before the first.
std::int64_t key_at(const TickConversion& conv, std::int64_t t_d);
std::int64_t key_at(const TickConversion& conv, std::int64_t t_d, std::size_t& hint);

}  // namespace tactrel
