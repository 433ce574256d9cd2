#include "views/piano_roll.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>

#include "numbers.hpp"

namespace tactrel {

namespace {

// Sizes in pixels (user units of the picture).
constexpr double quarter_px = 40;        // a 4/4 bar is 160 wide
constexpr double system_px = 1280;       // the width the bars of one system fill
constexpr double min_bar_px = 8;         // a pickup of one tick stays visible
constexpr double left_px = 40;           // room for the octave labels
constexpr double right_px = 16;
constexpr double top_px = 10;
constexpr double row_px = 8;             // one semitone
constexpr double lane_px = 13;           // one line of labels
constexpr double bar_number_px = 12;
constexpr double system_gap_px = 22;
constexpr double label_gap_px = 4;       // between two labels on one line
constexpr double min_picture_px = 480;
constexpr std::size_t max_lanes = 3;     // lines of one kind of label; more overlap, or are left out

constexpr double title_font = 16, legend_font = 10, marker_font = 10, lyric_font = 9, change_font = 9,
                 name_font = 6;

// One colour a channel, apart from each other on white; the drums grey,
// and outlined as well.
constexpr std::array<const char*, 16> channel_colours = {
    "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf",
    "#bcbd22", "#555555", "#393b79", "#e7ba52", "#637939", "#7b4173", "#843c39", "#6b6ecf",
};
constexpr int drum_channel = 9;

constexpr std::string_view style =
    "text{font-family:'DejaVu Sans',Verdana,Arial,'Noto Sans CJK JP',sans-serif;fill:#222}"
    ".title{font-size:16px;font-weight:bold}"
    ".legend{font-size:10px}"
    ".frame{fill:none;stroke:#999;stroke-width:0.6}"
    ".keys{fill:#f2f2f2}"
    ".pickup{fill:#dcdcdc}"
    ".beat{fill:none;stroke:#ddd;stroke-width:0.5}"
    ".octave{fill:none;stroke:#aaa;stroke-width:0.6}"
    ".octave-label{font-size:8px;fill:#666;text-anchor:end}"
    ".bar{fill:none;stroke:#444;stroke-width:0.8}"
    ".system-end{fill:none;stroke:#444;stroke-width:0.8}"
    ".number{font-size:9px;fill:#444}"
    ".pickup-number{font-size:9px;fill:#444;font-style:italic}"
    ".drums{stroke:#000;stroke-width:0.6}"
    ".name{font-size:6px;fill:#000}"
    ".change-line{fill:none;stroke:#393;stroke-width:0.6;stroke-dasharray:2,2}"
    ".change{font-size:9px;fill:#262}"
    ".marker-line{fill:none;stroke:#a33;stroke-width:0.8}"
    ".marker{font-size:10px;font-weight:bold;fill:#a33}"
    ".lyric{font-size:9px;fill:#236;font-style:italic}";

// A number with at most `decimals` (1 or 2) decimals, trailing zeros left
// out: coordinates need no more, and the file stays small.
void put_num(std::string& out, double v, int decimals = 1) {
    const std::int64_t scale = decimals == 2 ? 100 : 10;
    auto r = static_cast<std::int64_t>(std::llround(v * static_cast<double>(scale)));
    if (r < 0) {
        out.push_back('-');
        r = -r;
    }
    put_int(out, r / scale);
    std::int64_t frac = r % scale;
    if (frac == 0) return;
    out.push_back('.');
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

void put_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The code points of UTF-8 text; a byte that starts no valid sequence
// (overlong, a surrogate, past U+10FFFF, cut short) is one U+FFFD.
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            auto t = static_cast<unsigned char>(s[i + k]);
            ok = (t & 0xC0) == 0x80;
            c = (c << 6) | (t & 0x3F);
        }
        ok = ok && !(n == 3 && c < 0x800) && !(n == 4 && (c < 0x10000 || c > 0x10FFFF)) &&
             !(c >= 0xD800 && c < 0xE000);
        if (ok) {
            f(c);
            i += n;
        } else {
            f(char32_t{0xFFFD});
            ++i;
        }
    }
}

// The text as the picture shows it: valid UTF-8, without the control
// characters (C0, DEL, C1) and the two non-characters XML does not allow.
std::string shown_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_code_point(s, [&](char32_t c) {
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFFFE || c == 0xFFFF) return;
        put_code_point(out, c);
    });
    return out;
}

// Text for XML content or a double-quoted attribute; `s` is shown_text.
void put_escaped(std::string& out, std::string_view s) {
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

// About the width the text takes in the font: no font is at hand, so an
// average advance, a whole em for the wide East Asian characters.
double text_width(std::string_view s, double font) {
    double em = 0;
    for_each_code_point(s, [&](char32_t c) {
        bool wide = (c >= 0x1100 && c < 0x1160) || (c >= 0x2E80 && c < 0xA4D0) || (c >= 0xAC00 && c < 0xD7A4) ||
                    (c >= 0xF900 && c < 0xFB00) || (c >= 0xFE30 && c < 0xFE50) || (c >= 0xFF00 && c < 0xFF61) ||
                    (c >= 0xFFE0 && c < 0xFFE7) || c >= 0x20000;
        em += wide ? 1.0 : c < 0x80 ? 0.6 : 0.65;
    });
    return em * font;
}

struct System {
    std::size_t first_bar = 0, end_bar = 0;
    double width = 0;
    int low = 0, high = -1;  // the pitches of the rows
    int low_used = 128, high_used = -1;
    std::array<std::size_t, 3> lanes{};  // lines of markers, lyrics, changes
    double top = 0, roll_top = 0, roll_bottom = 0;
};

// A note's part in one system.
struct Piece {
    std::size_t system;
    double x0, x1;
    const RollNote* note;
    bool continued;  // the note began in an earlier system
};

enum LabelKind : std::size_t { marker_kind, lyric_kind, change_kind };

struct Placed {
    std::size_t system;
    LabelKind kind;
    std::size_t lane;
    double x;       // where the label's tick is
    double text_x;  // where its text starts: moved left at a system's end
    std::string text;
};

struct Layout {
    const PianoRoll& roll;
    std::vector<double> bar_x, bar_w;  // from the system's left edge
    std::vector<std::size_t> bar_system;
    std::vector<System> systems;

    // The bar that holds `tick` (the first or the last outside them);
    // ticks at a bar's end belong to it with `at_end`.
    std::size_t bar_of(std::int64_t tick, bool at_end) const {
        const auto& bars = roll.bars;
        auto it = at_end ? std::lower_bound(bars.begin(), bars.end(), tick,
                                            [](const RollBar& b, std::int64_t t) { return b.start < t; })
                         : std::upper_bound(bars.begin(), bars.end(), tick,
                                            [](std::int64_t t, const RollBar& b) { return t < b.start; });
        return it == bars.begin() ? 0 : static_cast<std::size_t>(it - bars.begin()) - 1;
    }
    // The x of `tick` within bar i, from its system's left edge.
    double x_in(std::size_t i, std::int64_t tick) const {
        const RollBar& b = roll.bars[i];
        double f = static_cast<double>(tick - b.start) / static_cast<double>(std::max<std::int64_t>(b.length, 1));
        return bar_x[i] + std::clamp(f, 0.0, 1.0) * bar_w[i];
    }
};

std::int64_t ticks_per_quarter(const PianoRoll& roll) {
    if (roll.ticks_per_quarter > 0) return roll.ticks_per_quarter;
    std::int64_t tpq = 0;
    for (const RollBar& b : roll.bars) {
        if (b.numerator > 0 && b.denominator > 0) tpq = std::max(tpq, b.length * b.denominator / (4 * b.numerator));
    }
    return tpq > 0 ? tpq : 480;
}

// Lines for labels: the first line free at x, else a new one, else (all
// taken) none when `may_skip`, or the one free soonest, overlapping.
std::optional<std::size_t> take_lane(std::vector<double>& ends, double x, double w, bool may_skip) {
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if (ends[i] + label_gap_px <= x) {
            ends[i] = x + w;
            return i;
        }
    }
    if (ends.size() < max_lanes) {
        ends.push_back(x + w);
        return ends.size() - 1;
    }
    if (may_skip) return std::nullopt;
    auto best = static_cast<std::size_t>(std::min_element(ends.begin(), ends.end()) - ends.begin());
    ends[best] = std::max(ends[best], x + w);
    return best;
}

std::string octave_label(int c_pitch) {
    std::string s = "C";
    put_int(s, c_pitch / 12 - 1);
    return s;
}

}  // namespace

std::string piano_roll_svg(const PianoRoll& roll) {
    Layout lay{roll, {}, {}, {}, {}};
    const auto& bars = roll.bars;

    // 1. Bars: as wide as their quarter notes, filled into systems.
    const auto tpq = static_cast<double>(ticks_per_quarter(roll));
    lay.bar_x.resize(bars.size());
    lay.bar_w.resize(bars.size());
    lay.bar_system.resize(bars.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
        double w = std::clamp(static_cast<double>(bars[i].length) / tpq * quarter_px, min_bar_px, system_px);
        if (lay.systems.empty() || lay.systems.back().width + w > system_px + 0.01) {
            lay.systems.push_back(System{});
            lay.systems.back().first_bar = i;
        }
        System& s = lay.systems.back();
        lay.bar_x[i] = s.width;
        lay.bar_w[i] = w;
        lay.bar_system[i] = lay.systems.size() - 1;
        s.width += w;
        s.end_bar = i + 1;
    }
    double content_w = 0;
    for (const System& s : lay.systems) content_w = std::max(content_w, s.width);
    const double picture_w = std::ceil(std::max(left_px + content_w + right_px, min_picture_px));

    // 2. Notes, cut at the system breaks; each system's pitch range.
    std::vector<Piece> pieces;
    pieces.reserve(roll.notes.size());
    std::array<bool, 16> channel_used{};
    if (!bars.empty()) {
        const std::int64_t first = bars.front().start, last = bars.back().start + bars.back().length;
        for (const RollNote& n : roll.notes) {
            std::int64_t s = std::max(n.start, first), e = std::min(std::max(n.end, n.start), last);
            if (n.start >= last || e < first) continue;  // wholly outside the bars
            std::size_t bs = lay.bar_of(s, false), be = e > s ? lay.bar_of(e, true) : bs;
            std::size_t ss = lay.bar_system[bs], se = std::max(lay.bar_system[be], ss);
            for (std::size_t k = ss; k <= se; ++k) {
                double x0 = k == ss ? lay.x_in(bs, s) : 0;
                double x1 = k == se ? lay.x_in(be, e) : lay.systems[k].width;
                pieces.push_back(Piece{k, x0, x1, &n, k != ss});
                int p = std::clamp(n.pitch, 0, 127);
                lay.systems[k].low_used = std::min(lay.systems[k].low_used, p);
                lay.systems[k].high_used = std::max(lay.systems[k].high_used, p);
            }
            channel_used[static_cast<std::size_t>(n.channel & 15)] = true;
        }
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        return a.system != b.system ? a.system < b.system : (a.note->channel & 15) < (b.note->channel & 15);
    });
    for (System& s : lay.systems) {
        // Two semitones around the notes, and 13 rows at least, so that a C
        // and its line are always in it; a system without notes shows C4 to C5.
        int lo = s.high_used < 0 ? 60 : s.low_used - 2, hi = s.high_used < 0 ? 72 : s.high_used + 2;
        if (int short_by = 13 - (hi - lo + 1); short_by > 0) {
            lo -= short_by / 2;
            hi += short_by - short_by / 2;
        }
        if (lo < 0) hi -= lo, lo = 0;
        if (hi > 127) lo -= hi - 127, hi = 127;
        s.low = lo;
        s.high = hi;
    }

    // 3. Labels along the top of their systems, on as many lines as they need.
    std::vector<Placed> placed;
    if (!bars.empty()) {
        const std::int64_t first = bars.front().start, last = bars.back().start + bars.back().length;
        const std::array<std::pair<const std::vector<RollLabel>*, double>, 3> kinds = {
            std::pair{&roll.markers, marker_font}, std::pair{&roll.lyrics, lyric_font},
            std::pair{&roll.changes, change_font}};
        for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
            std::vector<const RollLabel*> sorted;
            for (const RollLabel& l : *kinds[kind].first) sorted.push_back(&l);
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const RollLabel* a, const RollLabel* b) { return a->tick < b->tick; });
            std::vector<double> ends;
            std::size_t current = SIZE_MAX;
            for (std::size_t j = 0; j < sorted.size(); ++j) {
                const RollLabel* l = sorted[j];
                std::string text = shown_text(l->text);
                // Changes at one tick (meter, tempo, key at the start) on one line.
                while (kind == change_kind && j + 1 < sorted.size() && sorted[j + 1]->tick == l->tick) {
                    text += "  ";
                    text += shown_text(sorted[++j]->text);
                }
                std::int64_t t = std::clamp(l->tick, first, last);
                std::size_t b = lay.bar_of(t, t == last);
                std::size_t sys = lay.bar_system[b];
                if (sys != current) {
                    ends.clear();
                    current = sys;
                }
                double x = lay.x_in(b, t);
                double w = text_width(text, kinds[kind].second) + 2;
                double text_x = std::max(0.0, std::min(x, lay.systems[sys].width - w));
                // A piece played rubato changes tempo on every beat: a change
                // with no room left is not drawn (the tables hold it), where
                // markers and lyrics overlap rather than go missing.
                std::optional<std::size_t> taken = take_lane(ends, text_x, w, kind == change_kind);
                if (!taken) continue;
                std::size_t lane = *taken;
                auto& lanes = lay.systems[sys].lanes[kind];
                lanes = std::max(lanes, lane + 1);
                placed.push_back(Placed{sys, static_cast<LabelKind>(kind), lane, x, text_x, std::move(text)});
            }
        }
    }

    // 4. From the top: the title, the legend, then the systems.
    std::string out;
    out.reserve(2048 + bars.size() * 160 + pieces.size() * 110 + placed.size() * 80);
    double y = top_px;
    std::string title = shown_text(roll.title);
    double title_y = y + title_font;
    if (!title.empty()) y += title_font + 10;
    struct LegendItem {
        int channel;
        double x, y;
    };
    std::vector<LegendItem> legend;
    double lx = left_px;
    bool any_channel = false;
    for (int ch = 0; ch < 16; ++ch) {
        if (!channel_used[static_cast<std::size_t>(ch)]) continue;
        double w = 14 + text_width(ch == drum_channel ? "ch 10 drums" : "ch 16", legend_font) + 14;
        if (lx + w > picture_w - right_px && lx > left_px) {
            lx = left_px;
            y += 16;
        }
        legend.push_back(LegendItem{ch, lx, y});
        lx += w;
        any_channel = true;
    }
    if (any_channel) y += 16;
    y += 6;
    for (System& s : lay.systems) {
        s.top = y;
        s.roll_top = y + static_cast<double>(s.lanes[0] + s.lanes[1] + s.lanes[2]) * lane_px + bar_number_px;
        s.roll_bottom = s.roll_top + static_cast<double>(s.high - s.low + 1) * row_px;
        y = s.roll_bottom + system_gap_px;
    }
    const double picture_h = std::ceil(y);

    // 5. The picture.
    out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\"");
    put_attr(out, "width", picture_w);
    put_attr(out, "height", picture_h);
    out.append(" viewBox=\"0 0 ");
    put_num(out, picture_w);
    out.push_back(' ');
    put_num(out, picture_h);
    out.append("\">\n");
    if (!title.empty()) {
        out.append("<title>");
        put_escaped(out, title);
        out.append("</title>\n");
    }
    out.append("<style type=\"text/css\"><![CDATA[");
    out.append(style);
    out.append("]]></style>\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n");
    if (!title.empty()) {
        out.append("<text class=\"title\"");
        put_attr(out, "x", left_px);
        put_attr(out, "y", title_y);
        out.push_back('>');
        put_escaped(out, title);
        out.append("</text>\n");
    }
    for (const LegendItem& item : legend) {
        out.append("<rect");
        if (item.channel == drum_channel) out.append(" class=\"drums\"");
        put_attr(out, "x", item.x);
        put_attr(out, "y", item.y + 1);
        out.append(" width=\"10\" height=\"10\" fill=\"");
        out.append(channel_colours[static_cast<std::size_t>(item.channel)]);
        out.append("\"/><text class=\"legend\"");
        put_attr(out, "x", item.x + 14);
        put_attr(out, "y", item.y + 10);
        out.append(">ch ");
        put_int(out, item.channel + 1);
        if (item.channel == drum_channel) out.append(" drums");
        out.append("</text>\n");
    }

    std::size_t next_piece = 0, next_label = 0;
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.system < b.system; });
    for (std::size_t k = 0; k < lay.systems.size(); ++k) {
        const System& s = lay.systems[k];
        const double left = left_px, right = left_px + s.width;
        const double bar_top = s.roll_top - bar_number_px;
        auto row_y = [&](int pitch) { return s.roll_top + static_cast<double>(s.high - pitch) * row_px; };
        out.append("<g class=\"system\">\n");

        // The rows of the black keys shaded, pickup bars shaded darker.
        out.append("<path class=\"keys\" d=\"");
        for (int p = s.low; p <= s.high; ++p) {
            int pc = p % 12;
            if (pc != 1 && pc != 3 && pc != 6 && pc != 8 && pc != 10) continue;
            out.push_back('M');
            put_num(out, left);
            out.push_back(' ');
            put_num(out, row_y(p));
            out.push_back('h');
            put_num(out, s.width);
            out.push_back('v');
            put_num(out, row_px);
            out.push_back('h');
            put_num(out, -s.width);
            out.push_back('z');
        }
        out.append("\"/>\n");
        for (std::size_t i = s.first_bar; i < s.end_bar; ++i) {
            if (bars[i].number > 0) continue;
            out.append("<rect class=\"pickup\"");
            put_attr(out, "x", left + lay.bar_x[i]);
            put_attr(out, "y", s.roll_top);
            put_attr(out, "width", lay.bar_w[i]);
            put_attr(out, "height", s.roll_bottom - s.roll_top);
            out.append("/>\n");
        }

        // Beats: the meter's beat unit from each bar's start.
        out.append("<path class=\"beat\" d=\"");
        for (std::size_t i = s.first_bar; i < s.end_bar; ++i) {
            const RollBar& b = bars[i];
            if (b.denominator <= 0 || b.length <= 0) continue;
            double beat = tpq * 4 / b.denominator;
            double px = beat / static_cast<double>(b.length) * lay.bar_w[i];
            if (px < 3) continue;  // too close to tell apart
            for (double x = px; x < lay.bar_w[i] - 0.5; x += px) {
                out.push_back('M');
                put_num(out, left + lay.bar_x[i] + x);
                out.push_back(' ');
                put_num(out, s.roll_top);
                out.push_back('V');
                put_num(out, s.roll_bottom);
            }
        }
        out.append("\"/>\n");

        // Octave lines under each C, labelled at the left.
        out.append("<path class=\"octave\" d=\"");
        const int first_c = s.low + (12 - s.low % 12) % 12;
        for (int p = first_c; p <= s.high; p += 12) {
            out.push_back('M');
            put_num(out, left);
            out.push_back(' ');
            put_num(out, row_y(p) + row_px);
            out.push_back('H');
            put_num(out, right);
        }
        out.append("\"/>\n");
        for (int p = first_c; p <= s.high; p += 12) {
            out.append("<text class=\"octave-label\"");
            put_attr(out, "x", left - 4);
            put_attr(out, "y", row_y(p) + row_px + 3);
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

        // Where a change happens, a line through the system, under the bar lines.
        std::size_t end_label = next_label;
        while (end_label < placed.size() && placed[end_label].system == k) ++end_label;
        auto baseline_of = [&](const Placed& l) {
            std::size_t line = l.lane;
            for (std::size_t kind = 0; kind < l.kind; ++kind) line += s.lanes[kind];
            return s.top + static_cast<double>(line + 1) * lane_px - 3;
        };
        for (std::size_t i = next_label; i < end_label; ++i) {
            const Placed& l = placed[i];
            if (l.kind != change_kind) continue;
            out.append("<path class=\"change-line\" d=\"M");
            put_num(out, left + l.x);
            out.push_back(' ');
            put_num(out, baseline_of(l) + 2);
            out.push_back('V');
            put_num(out, s.roll_bottom);
            out.append("\"/>\n");
        }

        // Bar lines with their numbers; a number is left out where the bar
        // is too narrow for it, except at a system's start and a pickup.
        for (std::size_t i = s.first_bar; i < s.end_bar; ++i) {
            double x = left + lay.bar_x[i];
            out.append("<path class=\"bar\" d=\"M");
            put_num(out, x);
            out.push_back(' ');
            put_num(out, bar_top);
            out.push_back('V');
            put_num(out, s.roll_bottom);
            out.append("\"/>");
            std::string number;
            put_int(number, bars[i].number);
            bool pickup = bars[i].number <= 0;
            if (i == s.first_bar || pickup || text_width(number, 9) + 3 <= lay.bar_w[i]) {
                out.append(pickup ? "<text class=\"pickup-number\"" : "<text class=\"number\"");
                put_attr(out, "x", x + 2);
                put_attr(out, "y", bar_top + 9);
                out.push_back('>');
                out.append(number);
                out.append("</text>");
            }
            out.push_back('\n');
        }
        out.append("<path class=\"system-end\" d=\"M");
        put_num(out, right);
        out.push_back(' ');
        put_num(out, bar_top);
        out.push_back('V');
        put_num(out, s.roll_bottom);
        out.append("\"/>\n");

        // Notes, a group a channel, opacity by velocity.
        std::size_t end_piece = next_piece;
        while (end_piece < pieces.size() && pieces[end_piece].system == k) ++end_piece;
        for (std::size_t i = next_piece; i < end_piece;) {
            int ch = pieces[i].note->channel & 15;
            out.append("<g fill=\"");
            out.append(channel_colours[static_cast<std::size_t>(ch)]);
            out.append(ch == drum_channel ? "\" class=\"drums\">\n" : "\">\n");
            for (; i < end_piece && (pieces[i].note->channel & 15) == ch; ++i) {
                const Piece& p = pieces[i];
                out.append(p.continued ? "<rect class=\"note continued\"" : "<rect class=\"note\"");
                put_attr(out, "x", left + p.x0);
                put_attr(out, "y", row_y(std::clamp(p.note->pitch, 0, 127)) + 0.5);
                put_attr(out, "width", std::max(p.x1 - p.x0 - 0.8, 1.2));
                put_attr(out, "height", row_px - 1);
                put_attr(out, "fill-opacity", 0.25 + 0.75 * std::clamp(p.note->velocity, 0, 127) / 127.0, 2);
                out.append("/>\n");
            }
            out.append("</g>\n");
        }
        // Names where the note is wide enough for them; not on the drums,
        // whose pitches name instruments.
        for (std::size_t i = next_piece; i < end_piece; ++i) {
            const Piece& p = pieces[i];
            if (p.continued || (p.note->channel & 15) == drum_channel || p.note->name.empty()) continue;
            std::string name = shown_text(p.note->name);
            put_int(name, p.note->octave);
            if (text_width(name, name_font) + 2 > p.x1 - p.x0 - 0.8) continue;
            out.append("<text class=\"name\"");
            put_attr(out, "x", left + p.x0 + 1);
            put_attr(out, "y", row_y(std::clamp(p.note->pitch, 0, 127)) + row_px - 1.8);
            out.push_back('>');
            put_escaped(out, name);
            out.append("</text>\n");
        }
        next_piece = end_piece;

        // Markers, lyrics and changes, a line of each kind under the other.
        static constexpr const char* label_class[3] = {"marker", "lyric", "change"};
        for (std::size_t i = next_label; i < end_label; ++i) {
            const Placed& l = placed[i];
            double baseline = baseline_of(l);
            if (l.kind == marker_kind) {
                // A flag pole in the marker's own line, where it happens.
                out.append("<path class=\"marker-line\" d=\"M");
                put_num(out, left + l.x);
                out.push_back(' ');
                put_num(out, baseline - 10);
                out.push_back('V');
                put_num(out, baseline + 2);
                out.append("\"/>");
            }
            out.append("<text class=\"");
            out.append(label_class[l.kind]);
            out.push_back('"');
            put_attr(out, "x", left + l.text_x + 1);
            put_attr(out, "y", baseline);
            out.push_back('>');
            put_escaped(out, l.text);
            out.append("</text>\n");
        }
        next_label = end_label;
        out.append("</g>\n");
    }
    out.append("</svg>\n");
    return out;
}

}  // namespace tactrel
