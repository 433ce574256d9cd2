#pragma once

// The piano-roll picture of a piece: time left to right in bars, wrapped
// into systems one below the other like a score, pitch upward, each note a
// rectangle coloured by its channel. Three steps: piano_roll_of gathers
// what is drawn from a conversion's tables, lay_out_piano_roll
// (views/roll_layout.hpp) places it, write_piano_roll writes the SVG 1.1.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/event_table.hpp"
#include "exports/notes.hpp"
#include "exports/texts.hpp"
#include "text_encoding.hpp"
#include "timing/bar_grid.hpp"
#include "timing/beats_and_tempo.hpp"

namespace tactrel {

struct RollLayout;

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
// "B♭ minor"), a marker, a lyric.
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

// The most bars a picture draws: a file of a few bytes can ask for millions.
inline constexpr std::int64_t max_drawn_bars = 20000;

// What the piano roll of one conversion draws: its bars up to `end` (the
// pickup before bar 1 counted back from it), the notes of the note table
// (taken from `notes`), meter, tempo and key where they change, markers and
// the lyrics of the lyric table (`lyrics`) decoded as the tables decode them, and the title: `file_name`,
// then the sequence name (the first name in the first track) when there is
// one.
PianoRoll piano_roll_of(const EventTable& table, const BarGrid& grid, const BeatsTable& beats,
                        std::vector<NoteRow>& notes, const LyricSource& lyrics, TextDecoder& decoder,
                        std::int64_t end, const std::string& file_name);

// A key as a musician names it: "D major", "B♭ minor"; "no key" before the
// first key signature (no mode).
std::string key_name(std::int32_t chou, std::optional<Mode> mode);

// The picture as SVG text; the caller writes it to a file. A bar is as wide
// as its length in quarter notes; the bars of a system fill a fixed width
// (a 4/4 bar is an eighth of it), so that the file grows with the bars and
// the notes and never with the ticks. Only what lies inside the bars is
// drawn: a note is cut at the end of the last bar.
std::string piano_roll_svg(const PianoRoll& roll);

// The SVG text of a laid-out picture.
std::string write_piano_roll(const RollLayout& layout);

}  // namespace tactrel
