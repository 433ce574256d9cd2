#pragma once

// The piano-roll picture of a piece: time left to right in bars, wrapped
// into systems one below the other like a score, pitch upward, each note a
// rectangle coloured by its channel. Written as SVG 1.1 text.

#include <cstdint>
#include <string>
#include <vector>

#include "exports/notes.hpp"

namespace tactrel {

// A note as the note table gives it, drawn as it comes.
using RollNote = NoteRow;

// A bar covers ticks [start, start + length). number <= 0: a pickup bar.
struct RollBar {
    std::int64_t number;
    std::int64_t start;
    std::int64_t length;
    int numerator;
    int denominator;
};

// A text at a tick (UTF-8): a meter, tempo or key change ("3/4", "♩=100",
// "key -3 minor"), a marker, a lyric.
struct RollLabel {
    std::int64_t tick;
    std::string text;
};

struct PianoRoll {
    std::vector<RollBar> bars;  // in tick order, the bars of the piece (up to its end)
    std::vector<RollNote> notes;
    std::vector<RollLabel> changes;  // meter, tempo and key changes where they happen
    std::vector<RollLabel> markers;
    std::vector<RollLabel> lyrics;
    std::string title;  // may be empty
    // The file's ticks per quarter note; 0: taken from the bars, the largest
    // length * denominator / (4 * numerator) among them.
    std::int64_t ticks_per_quarter = 0;
};

// Writes the picture as SVG text; the caller writes it to a file. A bar is
// as wide as its length in quarter notes; the bars of a system fill a fixed
// width (a 4/4 bar is an eighth of it), so that the file grows with the
// bars and the notes and never with the ticks. Only what lies inside the
// bars is drawn: a note is cut at the end of the last bar.
std::string piano_roll_svg(const PianoRoll& roll);

}  // namespace tactrel
