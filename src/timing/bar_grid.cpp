#include "timing/bar_grid.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "error.hpp"
#include "timing/exact.hpp"

namespace tactrel {
namespace {

// The span holding the last bar that starts at or before `tick`; callers
// check tick >= the grid's first start.
const BarSpan& span_at(const std::vector<BarSpan>& spans, std::int64_t tick) {
    auto it = std::upper_bound(spans.begin(), spans.end(), tick,
                               [](std::int64_t t, const BarSpan& s) { return t < s.start; });
    return *(it - 1);
}

struct GridScan {
    BarGrid grid;
    std::int64_t bar = 0;
    std::int64_t t_now_d = 0;
    std::int64_t beat_n = 0;
    std::int64_t beat_b = 0;
    std::int64_t t_d_1bar = 0;
    bool whole_ticks_seen = false;  // a signature with bars of 1 tick or more

    void lay_out(std::int64_t n) {
        if (t_d_1bar == 0 || n <= 0) return;
        grid.spans.push_back(BarSpan{bar + 1, t_now_d, n, beat_n, beat_b, t_d_1bar});
        bar += n;
    }

    void take_signature(std::int64_t tick, unsigned numerator, unsigned power) {
        // Bar length: d / (beat_b / 4) * beat_n in doubles, cut toward zero.
        // With a byte for each field and d below 32768 it stays below 2^25,
        // and a bar of whole ticks needs beat_b below 2^26.
        double beat_b_value = std::ldexp(1.0, static_cast<int>(power));
        double length = static_cast<double>(grid.d) / (beat_b_value / 4) * numerator;
        t_d_1bar = static_cast<std::int64_t>(std::trunc(length));
        whole_ticks_seen |= t_d_1bar > 0;
        beat_n = numerator;
        beat_b = t_d_1bar > 0 ? static_cast<std::int64_t>(beat_b_value) : 0;
        t_now_d = tick;
    }
};

}  // namespace

std::int64_t BarGrid::bar_count() const {
    return spans.empty() ? 0 : spans.back().first_number + spans.back().count - 1;
}

Bar BarGrid::containing(std::int64_t tick) const {
    const BarSpan& first = spans.front();
    if (tick < first.start) {
        std::int64_t q = floor_div(tick - first.start, first.length);
        return Bar{1 + q, first.start + q * first.length, first.numerator, first.denominator, first.length};
    }
    const BarSpan& s = span_at(spans, tick);
    std::int64_t i = std::min((tick - s.start) / s.length, s.count - 1);
    return bar_in(s, i);
}

bool BarGrid::is_bar_start(std::int64_t tick) const {
    if (tick < spans.front().start) return false;
    const BarSpan& s = span_at(spans, tick);
    std::int64_t delta = tick - s.start;
    return delta % s.length == 0 && delta / s.length < s.count;
}

std::int64_t BarGrid::bars_before(std::int64_t tick) const {
    if (tick <= spans.front().start) return 0;
    auto it = std::lower_bound(spans.begin(), spans.end(), tick,
                               [](const BarSpan& s, std::int64_t t) { return s.start < t; });
    const BarSpan& s = *(it - 1);  // the last span starting below tick
    std::int64_t in_span = (tick - s.start + s.length - 1) / s.length;
    return s.first_number - 1 + std::min(in_span, s.count);
}

BarGrid build_bar_grid(const EventTable& table) {
    GridScan scan;
    scan.grid.d = table.header().division;
    if (scan.grid.d <= 0) {
        throw Error("the division is " + std::to_string(scan.grid.d) +
                    (scan.grid.d < 0 ? " (SMPTE time code)" : "") +
                    ": bars need a positive number of ticks per quarter note");
    }

    // The grid reaches the end of the whole file: the last End_track of any track.
    std::int64_t file_end = 0;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (table.type(r) == RecordType::End_track) file_end = std::max(file_end, table.tick(r));
    }

    // The leading track runs to the first End_track. Without a time
    // signature of its own, it takes those of the track that holds the first
    // one after it, at their ticks; without any, MIDI's default meter: 4/4
    // from tick 0.
    std::size_t leading_end = 0;
    while (leading_end < table.rows() && table.type(leading_end) != RecordType::End_track) ++leading_end;
    std::vector<std::size_t> signatures;
    for (std::size_t r = 0; r < leading_end; ++r) {
        if (table.type(r) == RecordType::Time_signature) signatures.push_back(r);
    }
    if (signatures.empty()) {
        std::size_t from = leading_end;
        while (from < table.rows() && table.type(from) != RecordType::Time_signature) ++from;
        if (from < table.rows()) {
            std::size_t track = table.track_of(from);
            for (std::size_t r = from; r < table.rows() && table.track_of(r) == track; ++r) {
                if (table.type(r) == RecordType::Time_signature) signatures.push_back(r);
            }
        }
    }

    for (std::size_t r : signatures) {
        std::int64_t tick = table.tick(r);
        if (scan.t_d_1bar != 0) scan.lay_out(floor_div(tick - scan.t_now_d, scan.t_d_1bar));
        Meter m = table.meter(r);
        scan.take_signature(tick, m.numerator, m.power);
    }
    // The leading track's End_track (a file without tracks has none, and no
    // bars): ten bars past the end of the last track to end.
    if (leading_end < table.rows()) {
        if (signatures.empty()) scan.take_signature(0, 4, 2);
        if (scan.t_d_1bar != 0) scan.lay_out(floor_div(file_end - scan.t_now_d, scan.t_d_1bar) + 10);
    }
    if (scan.grid.spans.empty()) {
        throw Error(scan.whole_ticks_seen
                        ? "no bar could be laid out: no time signature of the leading track lasts a whole bar "
                          "before the next one, and the last gives bars of 0 ticks"
                        : "no bar could be laid out: every time signature of the leading track gives bars of 0 ticks");
    }
    return std::move(scan.grid);
}

}  // namespace tactrel
