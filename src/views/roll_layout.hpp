#pragma once

// The layout of the piano roll: where every system, bar, note and label of
// the picture goes, in the picture's units (px at 100 %), before any SVG is
// written. Pure: from a PianoRoll to a RollLayout, nothing else read or
// written, so that its rules are tested on the geometry itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "views/piano_roll.hpp"

namespace tactrel {

// The most a picture holds, whatever the piece: its SVG text in bytes and
// its elements. A piece that needs more is drawn up to the last bar that
// fits, and a line at the top of the picture says where it stops.
struct RollBounds {
    std::size_t bytes = std::size_t{64} << 20;
    std::size_t elements = 2'000'000;
};

struct LaidSystem {
    std::size_t first_bar = 0, end_bar = 0;  // bars [first_bar, end_bar)
    double left = 0, width = 0;              // x of its first bar line; the bars' width
    int low = 0, high = -1;                  // the pitches of its rows, low to high
    double top = 0;                          // y of its first label row
    double roll_top = 0, roll_bottom = 0;    // y of the highest row's top, of the lowest row's bottom
    std::size_t label_rows = 0;
};

struct LaidBar {
    double x, width;  // absolute
    std::size_t system;
    bool numbered;    // its number shown: room for it, or first of its system, or a pickup
};

// One rectangle of a note, or of notes struck together (same pitch, same
// start): unison[first, first + count) are their indices in the roll's notes.
struct NotePiece {
    std::size_t system;
    double x0, x1, y;  // left, right, top: absolute
    double opacity;    // from the velocity of the first
    std::uint32_t first, count;
    bool continued;  // the note began in an earlier system
    bool named;      // its name fits on it and is drawn
};

enum class LabelKind : std::uint8_t { marker, lyric, change };

struct PlacedLabel {
    std::size_t system;
    LabelKind kind;
    double x;         // where its tick is, absolute
    double text_x;    // where its text starts (moved left at a system's end)
    double baseline;  // y
    std::string text;   // as drawn: shortened with "…" where the next one follows close; empty: a tick mark
    std::string whole;  // the whole text, for its <title>
};

struct LegendItem {
    int channel;
    double x, y;
};

struct RollLayout {
    const PianoRoll* roll = nullptr;
    double width = 0, height = 0;
    std::string title;  // as shown
    double title_y = 0;
    std::vector<LegendItem> legend;
    std::string stopped;  // the line saying where the picture stops; empty when it holds the whole piece
    double stopped_y = 0;
    std::vector<LaidSystem> systems;
    std::vector<LaidBar> bars;  // the bars drawn: the first of roll->bars
    std::vector<NotePiece> pieces;      // by system, then channel
    std::vector<std::uint32_t> unison;  // note indices, those struck together side by side
    std::vector<PlacedLabel> labels;    // by system
    double row_px = 0;                  // the height of one semitone
    std::int64_t ticks_per_quarter = 0;
};

RollLayout lay_out_piano_roll(const PianoRoll& roll, const RollBounds& bounds = {});

// The position of `tick` as the tables write it, bar.beat.offset, from the
// bars of the roll (the bar that holds it, or the first or the last).
std::string roll_position(const RollLayout& layout, std::int64_t tick);

}  // namespace tactrel
