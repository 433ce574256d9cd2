#pragma once

#include <cstdint>
#include <vector>

#include "events/event_table.hpp"

namespace tactrel {

// One bar of the grid.
struct Bar {
    std::int64_t number;       // counted from 1 without gaps; 0, -1, ... in the pickup
    std::int64_t start;        // tick
    std::int64_t numerator;
    std::int64_t denominator;  // note value: 2, 4, 8, ...
    std::int64_t length;       // ticks
};

// A run of bars of equal length laid out by one time signature. The grid is
// held as such runs so that a far tick under a short bar costs one run, not
// billions of bars.
struct BarSpan {
    std::int64_t first_number;
    std::int64_t start;
    std::int64_t count;
    std::int64_t numerator;
    std::int64_t denominator;
    std::int64_t length;
};

// The bar grid `bars_data`: spans in grid order, start ticks strictly rising,
// bar numbers contiguous from 1; never empty once built.
struct BarGrid {
    std::int64_t d = 0;  // ticks per quarter note
    std::vector<BarSpan> spans;

    std::int64_t bar_count() const;
    Bar bar_in(const BarSpan& s, std::int64_t i) const {
        return Bar{s.first_number + i, s.start + i * s.length, s.numerator, s.denominator, s.length};
    }
    // The containing bar of a tick: the last bar whose start is not greater
    // than it. A tick before bar 1 lies in the pickup, counted back from bar 1
    // with bar 1's length: bars 0, -1, ...
    Bar containing(std::int64_t tick) const;
    bool is_bar_start(std::int64_t tick) const;
    // The number of bars whose start tick is below `tick`.
    std::int64_t bars_before(std::int64_t tick) const;
};

// Lays out the bar grid from the division and the time signatures of the
// leading track (the rows up to the first End_track), ten bars past the end
// of the last track to end. Without one there, the time signatures of the
// track that holds the first one after it stand in; without any, 4/4 from
// tick 0.
// Throws Error for a division of 0 or less and for a grid that comes out empty.
BarGrid build_bar_grid(const EventTable& table);

}  // namespace tactrel
