#pragma once

// Stage tests start from a MIDI file built with smfw and read by the real
// reader, as a run does; these helpers take it through the stages after.

#include <memory>
#include <string>
#include <vector>

#include "events/event_table.hpp"
#include "midi/reader.hpp"
#include "support/smf_writer.hpp"
#include "timing/bar_grid.hpp"
#include "timing/beats_and_tempo.hpp"
#include "timing/tick_conversion.hpp"

namespace testing_support {

// The event table, the bar grid, the beats-and-tempo table and the tick
// conversion of one file, kept together because the conversion points into
// the grid and the table.
struct Timed {
    tactrel::EventTable table;
    tactrel::BarGrid grid;
    tactrel::BeatsTable beats;
    tactrel::TickConversion conv;
};

inline std::unique_ptr<Timed> timed(const smfw::Bytes& file) {
    auto t = std::make_unique<Timed>();
    t->table = tactrel::midi_to_csv(file);
    t->grid = tactrel::build_bar_grid(t->table);
    t->beats = tactrel::build_beats_and_tempo(t->table, t->grid);
    t->conv = tactrel::setup_tick_conversion(t->beats, t->grid);
    return t;
}

inline std::string label(const tactrel::Position& p) {
    std::string s;
    tactrel::put_position(s, p);
    return s;
}

// The line of row `n` of a table file's text (0 is the header).
inline std::string line_of(const std::string& text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < n && at != std::string::npos; ++i) {
        at = text.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos || at >= text.size()) return "";
    return text.substr(at, text.find('\n', at) - at);
}

}  // namespace testing_support
