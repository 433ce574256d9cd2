#include "views/roll_layout.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "numbers.hpp"
#include "views/roll_font.hpp"

namespace tactrel {
namespace {

// Sizes in px (user units of the picture).
constexpr double quarter_px = 40;     // a 4/4 bar is 160 wide
constexpr double system_px = 1280;    // the width the bars of one system fill
constexpr double min_bar_px = 8;      // a pickup of one tick stays visible
constexpr double left_px = 40;        // room for the octave labels
constexpr double right_px = 16;
constexpr double top_px = 10;
constexpr double row_px = 10;         // one semitone: room for a name of 9 px
constexpr double lane_px = 14;        // one row of labels
constexpr double bar_number_px = 12;
constexpr double system_gap_px = 24;
constexpr double label_gap_px = 4;    // between two labels in one row
constexpr double max_lyric_drift_px = 60;  // how far a syllable's text may follow the one before it past its tick
constexpr double tick_px = 3;         // a label drawn as a tick mark
constexpr double min_picture_px = 480;
constexpr int drum_channel = 9;

// Rows of labels a system has at most, by kind: markers, lyrics, changes. A
// marker or a lyric with no row free shortens the one before it in the row
// free soonest; a change with no row free is a tick mark.
constexpr std::array<std::size_t, 3> max_label_rows = {2, 3, 1};
constexpr std::array<Font, 3> label_fonts = {Font::marker, Font::lyric, Font::change};

// What each thing costs the SVG text at most, for the bound: elements, and
// bytes beside the bytes of its texts (each written twice at most, in its
// text and its <title>, escaped to six bytes a byte at worst).
constexpr std::size_t head_elements = 48, head_bytes = 8192;
constexpr std::size_t system_elements = 32, system_bytes = 8192;
constexpr std::size_t bar_elements = 3, bar_bytes = 300;
constexpr double beat_path_bytes_per_px = 8;  // a beat line every 3 px at most, 22 bytes each
constexpr std::size_t note_elements = 3, note_bytes = 280;  // a rectangle, its <title>, its name
constexpr std::size_t label_elements = 4, label_bytes = 360;
constexpr std::size_t text_bytes_factor = 12;

struct Cost {
    std::size_t elements = 0, bytes = 0;
    void add(std::size_t e, std::size_t b) {
        elements += e;
        bytes += b;
    }
    bool within(const RollBounds& bounds) const { return elements <= bounds.elements && bytes <= bounds.bytes; }
};

std::int64_t ticks_per_quarter(const PianoRoll& roll) {
    if (roll.ticks_per_quarter > 0) return roll.ticks_per_quarter;
    std::int64_t tpq = 0;
    for (const RollBar& b : roll.bars) {
        if (b.numerator > 0 && b.denominator > 0) tpq = std::max(tpq, b.length * b.denominator / (4 * b.numerator));
    }
    return tpq > 0 ? tpq : 480;
}

// The bars of the roll, wide as their quarter notes, filled into systems.
struct Grid {
    const std::vector<RollBar>& bars;
    std::vector<double> x, w;  // from the system's left edge
    std::vector<std::size_t> system;
    std::vector<std::size_t> system_start;  // first bar of each system
    std::size_t drawn = 0;                  // bars [0, drawn) are drawn

    // The bar that holds `tick` (the first or the last drawn when outside);
    // a tick at a bar's end belongs to it with `at_end`.
    std::size_t bar_of(std::int64_t tick, bool at_end) const {
        auto end = bars.begin() + static_cast<std::ptrdiff_t>(drawn);
        auto it = at_end ? std::lower_bound(bars.begin(), end, tick,
                                            [](const RollBar& b, std::int64_t t) { return b.start < t; })
                         : std::upper_bound(bars.begin(), end, tick,
                                            [](std::int64_t t, const RollBar& b) { return t < b.start; });
        return it == bars.begin() ? 0 : static_cast<std::size_t>(it - bars.begin()) - 1;
    }
    // The x of `tick` within bar i, from its system's left edge.
    double x_in(std::size_t i, std::int64_t tick) const {
        const RollBar& b = bars[i];
        double f = static_cast<double>(tick - b.start) / static_cast<double>(std::max<std::int64_t>(b.length, 1));
        return x[i] + std::clamp(f, 0.0, 1.0) * w[i];
    }
    std::int64_t first_tick() const { return bars.front().start; }
    std::int64_t end_tick() const { return bars[drawn - 1].start + bars[drawn - 1].length; }
};

Grid bars_into_systems(const PianoRoll& roll, double tpq) {
    Grid g{roll.bars, {}, {}, {}, {}, roll.bars.size()};
    std::size_t n = roll.bars.size();
    g.x.resize(n);
    g.w.resize(n);
    g.system.resize(n);
    double filled = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double w = std::clamp(static_cast<double>(roll.bars[i].length) / tpq * quarter_px, min_bar_px, system_px);
        if (g.system_start.empty() || filled + w > system_px + 0.01) {
            g.system_start.push_back(i);
            filled = 0;
        }
        g.x[i] = filled;
        g.w[i] = w;
        g.system[i] = g.system_start.size() - 1;
        filled += w;
    }
    return g;
}

// The systems a note's piece is in: from the bar of its start to the bar of
// its end, both within the bars.
struct Span {
    std::size_t first_bar, last_bar;
    std::int64_t start, end;  // clipped to the bars
};
std::optional<Span> span_of(const Grid& g, std::int64_t start, std::int64_t end) {
    const std::int64_t first = g.first_tick(), last = g.end_tick();
    std::int64_t s = std::max(start, first), e = std::min(std::max(end, start), last);
    if (start >= last || e < first) return std::nullopt;  // wholly outside the bars
    std::size_t bs = g.bar_of(s, false), be = e > s ? g.bar_of(e, true) : bs;
    return Span{bs, std::max(be, bs), s, e};
}

// 2. The bars that fit the bounds: every thing costed at the bar it is drawn
// in (a note's first piece at its start's bar, the pieces that go on at the
// first bar of their systems), the first bars whose sum fits.
std::size_t bars_within(const Grid& g, const PianoRoll& roll, const RollBounds& bounds) {
    const std::size_t n = g.bars.size(), systems = g.system_start.size();
    std::vector<Cost> at(n);
    std::vector<std::int64_t> going_on(systems + 1, 0);  // notes going on into each system, as differences
    for (const RollNote& note : roll.notes) {
        std::optional<Span> s = span_of(g, note.start, note.end);
        if (!s) continue;
        at[s->first_bar].add(note_elements, note_bytes);
        std::size_t ss = g.system[s->first_bar], se = g.system[s->last_bar];
        if (se > ss) {
            going_on[ss + 1] += 1;
            going_on[se + 1] -= 1;
        }
    }
    for (const auto* labels : {&roll.markers, &roll.lyrics, &roll.changes}) {
        for (const RollLabel& l : *labels) {
            std::int64_t t = std::clamp(l.tick, g.first_tick(), g.end_tick());
            at[g.bar_of(t, t == g.end_tick())].add(label_elements, label_bytes + text_bytes_factor * l.text.size());
        }
    }
    Cost sum;
    sum.add(head_elements, head_bytes + text_bytes_factor * roll.title.size());
    std::int64_t running = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (g.system_start[g.system[i]] == i) {
            running += going_on[g.system[i]];
            auto notes = static_cast<std::size_t>(running);
            sum.add(system_elements + notes * note_elements, system_bytes + notes * note_bytes);
        }
        sum.add(bar_elements + at[i].elements,
                bar_bytes + static_cast<std::size_t>(beat_path_bytes_per_px * g.w[i]) + at[i].bytes);
        if (!sum.within(bounds)) return i;
    }
    return n;
}

// Lanes of one kind of label in one system.
struct Lane {
    double end;
    std::size_t last;  // the label that ends it, in `labels`
};

}  // namespace

RollLayout lay_out_piano_roll(const PianoRoll& roll, const RollBounds& bounds) {
    RollLayout lay;
    lay.roll = &roll;
    lay.row_px = row_px;
    lay.ticks_per_quarter = ticks_per_quarter(roll);
    const auto tpq = static_cast<double>(lay.ticks_per_quarter);
    lay.title = shown_text(roll.title);

    // 1. Bars: as wide as their quarter notes, filled into systems.
    Grid g = bars_into_systems(roll, tpq);

    // 2. Only the bars that fit the bounds.
    g.drawn = g.bars.empty() ? 0 : bars_within(g, roll, bounds);
    if (g.drawn < g.bars.size()) {
        // Said in the picture, on a line of its own under the title.
        std::string& line = lay.stopped;
        if (g.drawn == 0) {
            line = "Not drawn: its first bar";
        } else {
            line = "Drawn to the end of bar ";
            put_int(line, g.bars[g.drawn - 1].number);
            line += " of ";
            put_int(line, g.bars.back().number);
            line += ": the whole piece";
        }
        line += " needs more than a picture holds (";
        put_int(line, static_cast<std::int64_t>(bounds.bytes >> 20));
        line += " MB, ";
        put_int(line, static_cast<std::int64_t>(bounds.elements));
        line += " elements); the tables hold all of it.";
    }
    for (std::size_t i = 0; i < g.drawn; ++i) {
        std::size_t k = g.system[i];
        if (k == lay.systems.size()) {
            lay.systems.push_back(LaidSystem{});
            lay.systems.back().first_bar = i;
            lay.systems.back().left = left_px;
        }
        LaidSystem& s = lay.systems.back();
        s.end_bar = i + 1;
        s.width = g.x[i] + g.w[i];
        lay.bars.push_back(LaidBar{left_px + g.x[i], g.w[i], k, false});
    }
    for (std::size_t i = 0; i < g.drawn; ++i) {
        std::string number;
        put_int(number, g.bars[i].number);
        lay.bars[i].numbered = lay.systems[g.system[i]].first_bar == i || g.bars[i].number <= 0 ||
                               text_width(number, Font::number) + 3 <= g.w[i];
    }

    // 3. Notes, those struck together (same pitch, same start) as one, cut
    // at the system breaks.
    std::array<bool, 16> channel_used{};
    std::vector<int> low(lay.systems.size(), 128), high(lay.systems.size(), -1);
    if (g.drawn > 0) {
        std::vector<std::uint32_t>& order = lay.unison;
        for (std::size_t i = 0; i < roll.notes.size(); ++i) {
            const RollNote& n = roll.notes[i];
            if (n.start < g.end_tick() && std::max(n.end, n.start) >= g.first_tick()) {
                order.push_back(static_cast<std::uint32_t>(i));
            }
        }
        auto pitch_of = [&](std::uint32_t i) { return std::clamp(roll.notes[i].pitch, 0, 127); };
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const RollNote &x = roll.notes[a], &y = roll.notes[b];
            return x.start != y.start ? x.start < y.start : pitch_of(a) < pitch_of(b);
        });
        for (std::size_t i = 0; i < order.size();) {
            std::size_t j = i + 1;
            std::int64_t end = roll.notes[order[i]].end;
            while (j < order.size() && roll.notes[order[j]].start == roll.notes[order[i]].start &&
                   pitch_of(order[j]) == pitch_of(order[i])) {
                end = std::max(end, roll.notes[order[j]].end);
                ++j;
            }
            // The first of them in the note table's order stands for them all.
            std::rotate(order.begin() + static_cast<std::ptrdiff_t>(i),
                        std::min_element(order.begin() + static_cast<std::ptrdiff_t>(i),
                                         order.begin() + static_cast<std::ptrdiff_t>(j)),
                        order.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            const RollNote& n = roll.notes[order[i]];
            std::optional<Span> s = span_of(g, n.start, end);
            if (s) {
                std::size_t ss = g.system[s->first_bar], se = g.system[s->last_bar];
                double opacity = 0.25 + 0.75 * std::clamp(n.velocity, 0, 127) / 127.0;
                for (std::size_t k = ss; k <= se; ++k) {
                    double x0 = left_px + (k == ss ? g.x_in(s->first_bar, s->start) : 0);
                    double x1 = left_px + (k == se ? g.x_in(s->last_bar, s->end) : lay.systems[k].width);
                    lay.pieces.push_back(NotePiece{k, x0, x1, 0, opacity, static_cast<std::uint32_t>(i),
                                                   static_cast<std::uint32_t>(j - i), k != ss, false});
                    low[k] = std::min(low[k], pitch_of(order[i]));
                    high[k] = std::max(high[k], pitch_of(order[i]));
                }
                channel_used[static_cast<std::size_t>(n.channel & 15)] = true;
            }
            i = j;
        }
        std::stable_sort(lay.pieces.begin(), lay.pieces.end(), [&](const NotePiece& a, const NotePiece& b) {
            int ca = roll.notes[order[a.first]].channel & 15, cb = roll.notes[order[b.first]].channel & 15;
            return a.system != b.system ? a.system < b.system : ca < cb;
        });
        for (NotePiece& p : lay.pieces) {
            const RollNote& n = roll.notes[order[p.first]];
            if (p.continued || (n.channel & 15) == drum_channel || n.name.empty()) continue;
            std::string name = shown_text(n.name);
            put_int(name, n.octave);
            p.named = text_width(name, Font::name) + 2 <= p.x1 - p.x0 - 0.8;
        }
    }
    for (std::size_t k = 0; k < lay.systems.size(); ++k) {
        // Two semitones around the notes, and 13 rows at least, so that a C
        // and its line are always in it; a system without notes shows C4 to C5.
        int lo = high[k] < 0 ? 60 : low[k] - 2, hi = high[k] < 0 ? 72 : high[k] + 2;
        if (int short_by = 13 - (hi - lo + 1); short_by > 0) {
            lo -= short_by / 2;
            hi += short_by - short_by / 2;
        }
        if (lo < 0) hi -= lo, lo = 0;
        if (hi > 127) lo -= hi - 127, hi = 127;
        lay.systems[k].low = lo;
        lay.systems[k].high = hi;
    }

    // 4. Labels along the top of their systems, a kind under the other, each
    // on the first row of its kind where it does not run into the one
    // before it.
    std::vector<std::size_t> label_row;                              // by label: its row within its kind
    std::vector<std::array<std::size_t, 3>> rows(lay.systems.size());  // by system: rows of each kind
    if (g.drawn > 0) {
        const std::int64_t first = g.first_tick(), last = g.end_tick();
        const bool whole = g.drawn == g.bars.size();
        const std::array<const std::vector<RollLabel>*, 3> kinds = {&roll.markers, &roll.lyrics, &roll.changes};
        for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
            const Font font = label_fonts[kind];
            std::vector<const RollLabel*> sorted;
            for (const RollLabel& l : *kinds[kind]) {
                if (whole || l.tick < last) sorted.push_back(&l);
            }
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const RollLabel* a, const RollLabel* b) { return a->tick < b->tick; });
            std::vector<Lane> lanes;
            std::size_t current = SIZE_MAX;
            // Lyrics: the row of the line being laid out, and whether the
            // next syllable starts a new one.
            std::size_t line_lane = SIZE_MAX;
            std::int64_t line_tick = 0;
            bool new_line = true;
            for (std::size_t j = 0; j < sorted.size(); ++j) {
                const RollLabel* l = sorted[j];
                std::string_view raw = l->text;
                if (kind == 1) {
                    // A karaoke syllable starting with "/" (a new line) or "\"
                    // (a new verse) starts a line, drawn without its mark; so
                    // does one after a syllable that ends its line ("\r", "\n").
                    if (raw.starts_with('/') || raw.starts_with('\\')) {
                        new_line = true;
                        raw.remove_prefix(1);
                    }
                    if (new_line) line_lane = SIZE_MAX;
                    new_line = raw.ends_with('\r') || raw.ends_with('\n');
                }
                std::string text = shown_text(raw);
                // A lyric of a line break alone shows nothing: not drawn.
                if (text.find_first_not_of(' ') == std::string::npos) continue;
                // Changes at one tick (meter, tempo, key at the start) as one.
                while (kind == 2 && j + 1 < sorted.size() && sorted[j + 1]->tick == l->tick) {
                    text += "  ";
                    text += shown_text(sorted[++j]->text);
                }
                std::int64_t t = std::clamp(l->tick, first, last);
                std::size_t b = g.bar_of(t, t == last);
                std::size_t sys = g.system[b];
                if (sys != current) {
                    lanes.clear();
                    line_lane = SIZE_MAX;
                    current = sys;
                }
                const double width = lay.systems[sys].width;
                std::string whole_text = text;
                text = shortened_to(text, width - 2, font);
                double x = g.x_in(b, t);
                double w = text.empty() ? tick_px : text_width(text, font) + 2;
                double text_x = std::max(0.0, std::min(x, width - w));
                std::size_t index = lay.labels.size();
                std::size_t lane = 0;
                auto fits = [&](const Lane& r) { return r.end + label_gap_px <= text_x; };
                // A syllable stays on the row of its line: at its tick where
                // that is free, else right after the syllable before it (a
                // syllable carries its own blank: "d'A" "vi" "gnon, " read as
                // one word) where that is at most max_lyric_drift_px later
                // and within the system; syllables at one tick are verses
                // sung together, no line. Else it takes the first row free.
                auto free = std::find_if(lanes.begin(), lanes.end(), fits);
                if (line_lane < lanes.size()) {
                    const double after = lanes[line_lane].end;
                    if (fits(lanes[line_lane])) {
                        free = lanes.begin() + static_cast<std::ptrdiff_t>(line_lane);
                    } else if (!text.empty() && l->tick > line_tick && after - x <= max_lyric_drift_px &&
                               after + w <= width) {
                        free = lanes.begin() + static_cast<std::ptrdiff_t>(line_lane);
                        text_x = after;
                    }
                }
                if (free != lanes.end()) {
                    lane = static_cast<std::size_t>(free - lanes.begin());
                } else if (lanes.size() < max_label_rows[kind]) {
                    lane = lanes.size();
                    lanes.push_back(Lane{});
                } else if (kind == 2) {
                    // A change with no room: a tick mark where it happens.
                    text.clear();
                    w = tick_px;
                    text_x = x;
                    lane = 0;
                } else {
                    // The row free soonest: the label before shortened to end
                    // before this one, or a tick mark where even "…" does not fit.
                    auto soonest = std::min_element(lanes.begin(), lanes.end(),
                                                    [](const Lane& a, const Lane& c) { return a.end < c.end; });
                    lane = static_cast<std::size_t>(soonest - lanes.begin());
                    PlacedLabel& before = lay.labels[soonest->last];
                    // A syllable that followed the one before it past its own
                    // tick may start after this tick: this one starts no
                    // earlier than it, after the labels before it in the row.
                    text_x = std::max(text_x, before.text_x - left_px);
                    before.text = shortened_to(before.text, left_px + text_x - label_gap_px - before.text_x - 2, font);
                    if (before.text.empty()) before.text_x = before.x;
                }
                if (kind != 2 || !text.empty()) lanes[lane] = Lane{text_x + w, index};
                if (text.empty()) text_x = x;
                rows[sys][kind] = std::max(rows[sys][kind], lane + 1);
                // A syllable at the tick of the one before it that went to
                // another row (a verse sung together, a text between) leaves
                // the line on its row.
                if (kind == 1 && (line_lane == SIZE_MAX || l->tick > line_tick)) {
                    line_lane = lane;
                    line_tick = l->tick;
                }
                lay.labels.push_back(PlacedLabel{sys, static_cast<LabelKind>(kind), left_px + x, left_px + text_x, 0,
                                                 std::move(text), std::move(whole_text)});
                label_row.push_back(lane);
            }
        }
    }

    // 5. From the top: the title, the line where the picture stops, the
    // legend, then the systems.
    double content_w = 0;
    for (const LaidSystem& s : lay.systems) content_w = std::max(content_w, s.width);
    lay.width = std::ceil(std::max({left_px + content_w + right_px, min_picture_px,
                                    left_px + text_width(lay.stopped, Font::status) + right_px}));
    double y = top_px;
    lay.title_y = y + style_of(Font::title).size;
    if (!lay.title.empty()) y += style_of(Font::title).size + 10;
    if (!lay.stopped.empty()) {
        lay.stopped_y = y + style_of(Font::status).size;
        y += style_of(Font::status).size + 8;
    }
    double lx = left_px;
    bool any_channel = false;
    for (int ch = 0; ch < 16; ++ch) {
        if (!channel_used[static_cast<std::size_t>(ch)]) continue;
        double w = 14 + text_width(ch == drum_channel ? "ch 10 drums" : "ch 16", Font::legend) + 14;
        if (lx + w > lay.width - right_px && lx > left_px) {
            lx = left_px;
            y += 16;
        }
        lay.legend.push_back(LegendItem{ch, lx, y});
        lx += w;
        any_channel = true;
    }
    if (any_channel) y += 16;
    y += 6;
    for (std::size_t k = 0; k < lay.systems.size(); ++k) {
        LaidSystem& s = lay.systems[k];
        s.top = y;
        s.label_rows = rows[k][0] + rows[k][1] + rows[k][2];
        s.roll_top = y + static_cast<double>(s.label_rows) * lane_px + bar_number_px;
        s.roll_bottom = s.roll_top + static_cast<double>(s.high - s.low + 1) * row_px;
        y = s.roll_bottom + system_gap_px;
    }
    lay.height = std::ceil(y);
    for (NotePiece& p : lay.pieces) {
        const LaidSystem& s = lay.systems[p.system];
        p.y = s.roll_top + static_cast<double>(s.high - std::clamp(roll.notes[lay.unison[p.first]].pitch, 0, 127)) *
                               row_px + 0.5;
    }
    for (std::size_t i = 0; i < lay.labels.size(); ++i) {
        PlacedLabel& l = lay.labels[i];
        std::size_t row = label_row[i];
        for (std::size_t kind = 0; kind < static_cast<std::size_t>(l.kind); ++kind) row += rows[l.system][kind];
        l.baseline = lay.systems[l.system].top + static_cast<double>(row + 1) * lane_px - 3;
    }
    std::stable_sort(lay.labels.begin(), lay.labels.end(),
                     [](const PlacedLabel& a, const PlacedLabel& b) { return a.system < b.system; });
    return lay;
}

std::string roll_position(const RollLayout& layout, std::int64_t tick) {
    const std::vector<RollBar>& bars = layout.roll->bars;
    std::string out;
    if (bars.empty()) return out;
    tick = std::max(tick, bars.front().start);
    auto it = std::upper_bound(bars.begin(), bars.end(), tick, [](std::int64_t t, const RollBar& b) { return t < b.start; });
    const RollBar& b = *(it - 1);
    std::int64_t beat = b.denominator > 0 ? std::max<std::int64_t>(layout.ticks_per_quarter * 4 / b.denominator, 1) : 1;
    std::int64_t into = tick - b.start;
    put_int(out, b.number);
    out += '.';
    put_int(out, into / beat + 1);
    out += '.';
    put_int(out, into % beat);
    return out;
}

}  // namespace tactrel
