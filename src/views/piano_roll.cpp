/*
 * Writes a laid-out piano roll as one SVG string: a header with size, title, style sheet, status
 * line and channel legend, then one group a system. Each system's note pieces and labels are cut
 * from the layout's vectors as contiguous slices, so the layout must list both grouped by system
 * in ascending order. Within a system the background is written first, then labels, bar lines and
 * notes: later shapes paint over earlier ones. Coordinates pass through put_num, rounded to one or
 * two decimals, and free text through put_escaped.
 */
#include "views/piano_roll.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>

#include "numbers.hpp"
#include "views/roll_font.hpp"
#include "views/roll_layout.hpp"

namespace tactrel {

namespace {

// One colour a channel, apart from each other on white; the drums grey,
// and outlined as well.
constexpr std::array<const char*, 16> channel_colours = {
    "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf",
    "#bcbd22", "#555555", "#393b79", "#e7ba52", "#637939", "#7b4173", "#843c39", "#6b6ecf",
};
// Zero-based, so the legend shows it as "ch 10"; its colour, legend box and notes also get the
// "drums" class for an outline.
constexpr int drum_channel = 9;

// A number with at most `decimals` (1 or 2) decimals, trailing zeros left
// out: coordinates need no more, and the file stays small.
void put_num(std::string& out, double v, int decimals = 1) {
    // Rounding to an integer count of tenths or hundredths keeps the digits exact: 3.14159 with
    // one decimal gives r = 31 and prints "3.1".
    const std::int64_t scale = decimals == 2 ? 100 : 10;
    auto r = static_cast<std::int64_t>(std::llround(v * static_cast<double>(scale)));
    // The sign is taken off before splitting, so that both the division and the remainder work on
    // a non-negative value: -2.35 rounds to -24 and prints "-2.4". A value that rounds to zero,
    // such as -0.04, prints "0" with no sign.
    if (r < 0) {
        out.push_back('-');
        r = -r;
    }
    put_int(out, r / scale);
    std::int64_t frac = r % scale;
    // A whole value prints with no point: 12.0 gives "12".
    if (frac == 0) return;
    out.push_back('.');
    // With two decimals only a trailing zero is dropped: 0.5 gives r = 50 and prints "0.5", while
    // 0.25 prints "0.25".
    if (scale == 100) {
        out.push_back(static_cast<char>('0' + frac / 10));
        if (frac % 10 != 0) out.push_back(static_cast<char>('0' + frac % 10));
    } else {
        out.push_back(static_cast<char>('0' + frac));
    }
}

// ' name="value"' for a number.
void put_attr(std::string& out, std::string_view name, double v, int decimals = 1) {
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    put_num(out, v, decimals);
    out.push_back('"');
}

// Text for XML content or a double-quoted attribute; `s` is shown_text.
void put_escaped(std::string& out, std::string_view s) {
    // Apostrophes are passed through, so the output is only suitable for double-quoted attributes
    // and element content.
    for (char c : s) {
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&quot;"); break;
            default: out.push_back(c);
        }
    }
}

void put_title(std::string& out, std::string_view s) {
    out.append("<title>");
    put_escaped(out, s);
    out.append("</title>");
}

// "M x y" + `then`, for paths.
void put_move(std::string& out, double x, double y) {
    out.push_back('M');
    put_num(out, x);
    out.push_back(' ');
    put_num(out, y);
}

// Expects a multiple of 12; the octave number is the pitch over 12, less one, so 60 gives "C4" and
// 0 gives "C-1".
std::string octave_label(int c_pitch) {
    std::string s = "C";
    put_int(s, c_pitch / 12 - 1);
    return s;
}

// What a browser shows over a note: name, start, length in beats of its
// bar's meter, velocity and track, for each note struck there together.
void put_note_title(std::string& out, const RollLayout& lay, const NotePiece& p) {
    const PianoRoll& roll = *lay.roll;
    std::string t;
    // A piece can stand for several notes struck together; their indices lie at unison[first,
    // first + count), and each note adds its own clause, separated by "; ".
    for (std::uint32_t k = p.first; k < p.first + p.count; ++k) {
        const RollNote& n = roll.notes[lay.unison[k]];
        if (k != p.first) t += "; ";
        t += shown_text(n.name);
        put_int(t, n.octave);
        t += " at ";
        t += roll_position(lay, n.start);
        // Finds the last bar that starts at or before the note. If the note lies before the first
        // bar, or that bar has no valid denominator, the beat unit falls back to a quarter
        // (denominator 4).
        auto bar = std::upper_bound(roll.bars.begin(), roll.bars.end(), n.start,
                                    [](std::int64_t tick, const RollBar& b) { return tick < b.start; });
        int denominator = bar == roll.bars.begin() || bar[-1].denominator <= 0 ? 4 : bar[-1].denominator;
        // The beat unit in ticks is ticks_per_quarter * 4 / denominator. With 480 ticks a quarter
        // in 6/8, it is 240, so a note of 720 ticks is "3 beats". An end before the start counts
        // as length 0.
        double beats = static_cast<double>(std::max(n.end, n.start) - n.start) /
                       (static_cast<double>(lay.ticks_per_quarter) * 4 / denominator);
        t += ", ";
        put_num(t, beats, 2);
        // Only a length of exactly 1 reads as singular, and 0.5 still reads "0.5 beats".
        t += beats == 1 ? " beat" : " beats";
        t += ", velocity ";
        put_int(t, n.velocity);
        t += ", track ";
        put_int(t, n.track);
    }
    put_title(out, t);
}

void put_header(std::string& out, const RollLayout& lay) {
    // The viewBox matches width and height, so one user unit is one pixel of the layout.
    out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\"");
    put_attr(out, "width", lay.width);
    put_attr(out, "height", lay.height);
    out.append(" viewBox=\"0 0 ");
    put_num(out, lay.width);
    out.push_back(' ');
    put_num(out, lay.height);
    out.append("\">\n");
    if (!lay.title.empty()) {
        put_title(out, lay.title);
        out.push_back('\n');
    }
    // The style sheet goes inside CDATA, so its characters need no escaping.
    out.append("<style type=\"text/css\"><![CDATA[");
    out.append(roll_style_sheet());
    // An opaque white background, so that the picture does not take on the viewer's background
    // colour.
    out.append("]]></style>\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n");
    if (!lay.title.empty()) {
        out.append("<text class=\"title\"");
        put_attr(out, "x", 40);
        put_attr(out, "y", lay.title_y);
        out.push_back('>');
        put_escaped(out, lay.title);
        out.append("</text>\n");
    }
    if (!lay.stopped.empty()) {
        out.append("<text class=\"status\"");
        put_attr(out, "x", 40);
        put_attr(out, "y", lay.stopped_y);
        out.push_back('>');
        put_escaped(out, lay.stopped);
        out.append("</text>\n");
    }
    for (const LegendItem& item : lay.legend) {
        out.append("<rect");
        if (item.channel == drum_channel) out.append(" class=\"drums\"");
        put_attr(out, "x", item.x);
        put_attr(out, "y", item.y + 1);
        out.append(" width=\"10\" height=\"10\" fill=\"");
        // Indexes the 16-entry table directly, so a legend item's channel must lie in 0..15.
        out.append(channel_colours[static_cast<std::size_t>(item.channel)]);
        out.append("\"/><text class=\"legend\"");
        put_attr(out, "x", item.x + 14);
        put_attr(out, "y", item.y + 10);
        out.append(">ch ");
        put_int(out, item.channel + 1);
        if (item.channel == drum_channel) out.append(" drums");
        out.append("</text>\n");
    }
}

// The rows of the black keys, pickup bars, beats, octave lines and the frame.
void put_background(std::string& out, const RollLayout& lay, const LaidSystem& s) {
    const auto& bars = lay.roll->bars;
    const double left = s.left, right = s.left + s.width;
    // Rows run from high at the top down to low: pitch p's row top is roll_top + (high - p) *
    // row_px.
    auto row_y = [&](int pitch) { return s.roll_top + static_cast<double>(s.high - pitch) * lay.row_px; };
    out.append("<path class=\"keys\" d=\"");
    for (int p = s.low; p <= s.high; ++p) {
        int pc = p % 12;
        // Only pitch classes 1, 3, 6, 8 and 10 are shaded. Each is a closed rectangle drawn with
        // relative h/v moves, all in a single path element.
        if (pc != 1 && pc != 3 && pc != 6 && pc != 8 && pc != 10) continue;
        put_move(out, left, row_y(p));
        out.push_back('h');
        put_num(out, s.width);
        out.push_back('v');
        put_num(out, lay.row_px);
        out.push_back('h');
        put_num(out, -s.width);
        out.push_back('z');
    }
    out.append("\"/>\n");
    for (std::size_t i = s.first_bar; i < s.end_bar; ++i) {
        // Bars numbered zero or below are the pickup and get a grey fill.
        if (bars[i].number > 0) continue;
        out.append("<rect class=\"pickup\"");
        put_attr(out, "x", lay.bars[i].x);
        put_attr(out, "y", s.roll_top);
        put_attr(out, "width", lay.bars[i].width);
        put_attr(out, "height", s.roll_bottom - s.roll_top);
        out.append("/>\n");
    }
    // Beats: the meter's beat unit from each bar's start.
    out.append("<path class=\"beat\" d=\"");
    const auto tpq = static_cast<double>(lay.ticks_per_quarter);
    for (std::size_t i = s.first_bar; i < s.end_bar; ++i) {
        const RollBar& b = bars[i];
        if (b.denominator <= 0 || b.length <= 0) continue;
        // The beat spacing in pixels is the beat unit's share of the bar's ticks times the bar's
        // width. For a 3/4 bar of 1440 ticks at 480 a quarter and 90 px wide: 480 / 1440 * 90 =
        // 30.
        double px = tpq * 4 / b.denominator / static_cast<double>(b.length) * lay.bars[i].width;
        if (px < 3) continue;  // too close to tell apart
        // Lines start one beat in and stop half a pixel short of the bar's width, so rounding
        // never draws a beat line on top of the next bar line (30 and 60 in the 90 px example).
        for (double x = px; x < lay.bars[i].width - 0.5; x += px) {
            put_move(out, lay.bars[i].x + x, s.roll_top);
            out.push_back('V');
            put_num(out, s.roll_bottom);
        }
    }
    out.append("\"/>\n");
    // Octave lines under each C, labelled at the left.
    out.append("<path class=\"octave\" d=\"");
    // The lowest multiple of 12 at or above low: for low = 50, (12 - 2) % 12 = 10 gives 60; for
    // low = 48 it adds 0.
    const int first_c = s.low + (12 - s.low % 12) % 12;
    for (int p = first_c; p <= s.high; p += 12) {
        // The line lies along the bottom edge of the C's row, under the C.
        put_move(out, left, row_y(p) + lay.row_px);
        out.push_back('H');
        put_num(out, right);
    }
    out.append("\"/>\n");
    for (int p = first_c; p <= s.high; p += 12) {
        out.append("<text class=\"octave-label\"");
        put_attr(out, "x", left - 4);
        put_attr(out, "y", row_y(p) + lay.row_px + 3);
        out.push_back('>');
        out.append(octave_label(p));
        out.append("</text>\n");
    }
    out.append("<rect class=\"frame\"");
    put_attr(out, "x", left);
    put_attr(out, "y", s.roll_top);
    put_attr(out, "width", s.width);
    put_attr(out, "height", s.roll_bottom - s.roll_top);
    out.append("/>\n");
}

// Bar lines with their numbers, and the line that ends the system.
void put_bar_lines(std::string& out, const RollLayout& lay, const LaidSystem& s) {
    // Bar lines reach 12 px above the roll, and the bar numbers sit in that strip.
    const double bar_top = s.roll_top - 12;
    for (std::size_t i = s.first_bar; i < s.end_bar; ++i) {
        const LaidBar& b = lay.bars[i];
        out.append("<path class=\"bar\" d=\"");
        put_move(out, b.x, bar_top);
        out.push_back('V');
        put_num(out, s.roll_bottom);
        out.append("\"/>");
        if (b.numbered) {
            std::int64_t number = lay.roll->bars[i].number;
            // Pickup bars keep their own class, so a number of zero or below can be styled apart
            // from real bar numbers.
            out.append(number <= 0 ? "<text class=\"pickup-number\"" : "<text class=\"number\"");
            put_attr(out, "x", b.x + 2);
            put_attr(out, "y", bar_top + 9);
            out.push_back('>');
            put_int(out, number);
            out.append("</text>");
        }
        out.push_back('\n');
    }
    out.append("<path class=\"system-end\" d=\"");
    // Closes the right edge of the system, since each bar line is drawn only at its own bar's
    // start.
    put_move(out, s.left + s.width, bar_top);
    out.push_back('V');
    put_num(out, s.roll_bottom);
    out.append("\"/>\n");
}

// Notes, a group a channel, opacity by velocity; then their names, where
// they fit and not on the drums, whose pitches name instruments.
void put_notes(std::string& out, const RollLayout& lay, std::span<const NotePiece> pieces) {
    const PianoRoll& roll = *lay.roll;
    // The first note of a piece decides its channel; masking with 15 keeps the colour index within
    // the table.
    auto channel_of = [&](const NotePiece& p) { return roll.notes[lay.unison[p.first]].channel & 15; };
    // Consecutive pieces with the same channel share one group carrying the fill. A channel that
    // comes back after another starts a new group, which still draws correctly.
    for (std::size_t i = 0; i < pieces.size();) {
        int ch = channel_of(pieces[i]);
        out.append("<g fill=\"");
        out.append(channel_colours[static_cast<std::size_t>(ch)]);
        out.append(ch == drum_channel ? "\" class=\"drums\">\n" : "\">\n");
        for (; i < pieces.size() && channel_of(pieces[i]) == ch; ++i) {
            const NotePiece& p = pieces[i];
            out.append(p.continued ? "<rect class=\"note continued\"" : "<rect class=\"note\"");
            put_attr(out, "x", p.x0);
            put_attr(out, "y", p.y);
            // A 0.8 px gap keeps adjacent notes apart; 1.2 px is the minimum width, so very short
            // notes stay visible.
            put_attr(out, "width", std::max(p.x1 - p.x0 - 0.8, 1.2));
            put_attr(out, "height", lay.row_px - 1);
            put_attr(out, "fill-opacity", p.opacity, 2);
            out.push_back('>');
            put_note_title(out, lay, p);
            out.append("</rect>\n");
        }
        out.append("</g>\n");
    }
    // Names are written after every note group, so no later rectangle covers them; only the first
    // note of a unison is named.
    for (const NotePiece& p : pieces) {
        if (!p.named) continue;
        const RollNote& n = roll.notes[lay.unison[p.first]];
        out.append("<text class=\"name\"");
        put_attr(out, "x", p.x0 + 1);
        put_attr(out, "y", p.y + lay.row_px - 2.8);
        out.push_back('>');
        put_escaped(out, shown_text(n.name));
        put_int(out, n.octave);
        out.append("</text>\n");
    }
}

// Markers, lyrics and changes: a change's line through the system, a
// marker's flag pole, the text, or a tick mark where no text fits; the
// whole text in a <title> where it is not drawn whole.
void put_labels(std::string& out, const LaidSystem& s, std::span<const PlacedLabel> labels) {
    // Indexed by the LabelKind value, so the enum's order must match marker, lyric, change.
    static constexpr const char* label_class[3] = {"marker", "lyric", "change"};
    for (const PlacedLabel& l : labels) {
        // Change lines go first, so the label texts drawn below paint over them.
        if (l.kind != LabelKind::change || l.text.empty()) continue;
        out.append("<path class=\"change-line\" d=\"");
        put_move(out, l.x, l.baseline + 2);
        out.push_back('V');
        put_num(out, s.roll_bottom);
        out.append("\"/>\n");
    }
    for (const PlacedLabel& l : labels) {
        auto kind = static_cast<std::size_t>(l.kind);
        // An empty text means nothing fitted, so only a short mark is drawn; its title carries the
        // whole text.
        if (l.text.empty()) {
            // A change's tick mark at the top of the roll, under the row of
            // changes it found no room in; a marker's or a lyric's in its row.
            bool change = l.kind == LabelKind::change;
            out.append("<path class=\"");
            out.append(label_class[kind]);
            out.append("-tick\" d=\"");
            put_move(out, l.x, change ? s.roll_top : l.baseline - 9);
            out.push_back('V');
            put_num(out, change ? s.roll_top + 6 : l.baseline + 2);
            out.append("\">");
            put_title(out, l.whole);
            out.append("</path>\n");
            continue;
        }
        if (l.kind == LabelKind::marker) {
            out.append("<path class=\"marker-line\" d=\"");
            put_move(out, l.x, l.baseline - 10);
            out.push_back('V');
            put_num(out, l.baseline + 2);
            out.append("\"/>");
        }
        out.append("<text class=\"");
        out.append(label_class[kind]);
        out.push_back('"');
        put_attr(out, "x", l.text_x + 1);
        put_attr(out, "y", l.baseline);
        out.push_back('>');
        put_escaped(out, l.text);
        // A title is added only when the drawn text was shortened.
        if (l.text != l.whole) put_title(out, l.whole);
        out.append("</text>\n");
    }
}

}  // namespace

std::string write_piano_roll(const RollLayout& lay) {
    std::string out;
    // Reserves an estimate from the counts of bars, pieces and labels, to avoid repeated growth of
    // the string.
    out.reserve(4096 + lay.bars.size() * 200 + lay.pieces.size() * 160 + lay.labels.size() * 100);
    put_header(out, lay);
    std::size_t next_piece = 0, next_label = 0;
    for (std::size_t k = 0; k < lay.systems.size(); ++k) {
        const LaidSystem& s = lay.systems[k];
        // The scans only move forward, so pieces and labels of system k must follow those of
        // systems before it.
        std::size_t end_piece = next_piece, end_label = next_label;
        while (end_piece < lay.pieces.size() && lay.pieces[end_piece].system == k) ++end_piece;
        while (end_label < lay.labels.size() && lay.labels[end_label].system == k) ++end_label;
        out.append("<g class=\"system\">\n");
        put_background(out, lay, s);
        put_labels(out, s, std::span(lay.labels).subspan(next_label, end_label - next_label));
        put_bar_lines(out, lay, s);
        put_notes(out, lay, std::span(lay.pieces).subspan(next_piece, end_piece - next_piece));
        out.append("</g>\n");
        next_piece = end_piece;
        next_label = end_label;
    }
    out.append("</svg>\n");
    return out;
}

// Lays out, then writes; the layout is a temporary, and every pointer the writer follows from it
// stays valid for the whole call.
std::string piano_roll_svg(const PianoRoll& roll) { return write_piano_roll(lay_out_piano_roll(roll)); }

}  // namespace tactrel
