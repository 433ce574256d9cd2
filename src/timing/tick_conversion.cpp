#include "timing/tick_conversion.hpp"

#include <algorithm>
#include <cmath>

#include "error.hpp"
#include "search.hpp"
#include "timing/exact.hpp"

namespace tactrel {

namespace {

// A beat's length in ticks when the bar divides into whole-tick beats, else 0.
std::int64_t whole_beat_ticks(std::int64_t length, std::int64_t numerator) {
    return numerator != 0 && length % numerator == 0 ? length / numerator : 0;
}

constexpr std::int64_t exact_whole_limit = std::int64_t{1} << 53;

// get_times_t_d once the first row with a greater tick, `after`, is found.
TimeAndPosition times_at(const TickConversion& c, std::int64_t t_d, std::size_t after) {
    const std::vector<BeatsRow>& rows = *c.rows;
    const BarGrid& grid = *c.grid;

    // 1. Row in effect.
    bool before_first = after == 0;
    std::size_t j = before_first ? 0 : after - 1;
    const BeatsRow& row = rows[j];

    // 3. Absolute time from the row in effect.
    double haku = static_cast<double>(t_d - row.tick) / static_cast<double>(grid.d);
    double t_s_per_4 = 60.0 / row.tempo;
    double t_zettai = row.t_zettai + t_s_per_4 * haku;

    // 2. and 4. Position from the bar row, or from the tick's containing bar.
    std::int64_t bar, start, length, numerator, whole_beat;
    std::int64_t j_bar = before_first ? -1 : c.last_bar_row[j];
    if (j_bar < 0 || t_d < grid.spans.front().start) {
        Bar b = grid.containing(t_d);
        bar = b.number;
        start = b.start;
        length = b.length;
        numerator = b.numerator;
        whole_beat = whole_beat_ticks(length, numerator);
    } else {
        auto at = static_cast<std::size_t>(j_bar);
        const BeatsRow& br = rows[at];
        bar = br.bar;
        start = br.tick;
        length = br.length;
        numerator = br.numerator;
        whole_beat = c.beat_ticks[at];
    }
    std::int64_t delta = t_d - start;
    if (whole_beat != 0 && delta > -exact_whole_limit && delta < exact_whole_limit) {
        // A beat of whole ticks: the same beat and offset in integers, as
        // doubles hold these values exactly.
        std::int64_t n = floor_div(delta, whole_beat);
        return TimeAndPosition{t_zettai, Position{bar, n + 1, delta - whole_beat * n}};
    }
    double beat = static_cast<double>(length) / static_cast<double>(numerator);
    double n = floor_div(static_cast<double>(delta), beat);
    auto offset = static_cast<std::int64_t>(std::trunc(static_cast<double>(delta) - beat * n));
    return TimeAndPosition{t_zettai, Position{bar, static_cast<std::int64_t>(n) + 1, offset}};
}

// key_at once the first index whose suffix minimum is greater than t_d,
// `after`, is found. The last i whose suffix minimum is <= t_d holds a tick
// <= t_d itself.
std::optional<std::int64_t> key_from(const TickConversion& c, std::size_t after) {
    if (after == 0) return std::nullopt;
    return (*c.rows)[after - 1].chou;
}

}  // namespace

TickConversion setup_tick_conversion(const std::vector<BeatsRow>& rows, const BarGrid& grid) {
    if (rows.empty()) throw Error("the beats-and-tempo table is empty: no tick can be timed");
    TickConversion c{&rows, &grid, {}, {}, {}, {}};
    std::size_t n = rows.size();
    c.prefix_max.resize(n);
    c.suffix_min.resize(n);
    c.last_bar_row.resize(n);
    c.beat_ticks.resize(n);
    std::int32_t bar_row = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const BeatsRow& row = rows[i];
        c.prefix_max[i] = i == 0 ? row.tick : std::max(c.prefix_max[i - 1], row.tick);
        if (row.is_bar_row()) bar_row = static_cast<std::int32_t>(i);
        c.last_bar_row[i] = bar_row;
        std::int64_t beat = whole_beat_ticks(row.length, row.numerator);
        c.beat_ticks[i] = beat >= INT32_MIN && beat <= INT32_MAX ? static_cast<std::int32_t>(beat) : 0;
    }
    for (std::size_t i = n; i-- > 0;) {
        c.suffix_min[i] = i + 1 == n ? rows[i].tick : std::min(c.suffix_min[i + 1], rows[i].tick);
    }
    return c;
}

TimeAndPosition get_times_t_d(const TickConversion& c, std::int64_t t_d) {
    return times_at(c, t_d, upper_bound_index(c.prefix_max.data(), c.prefix_max.size(), t_d));
}

TimeAndPosition get_times_t_d(const TickConversion& c, std::int64_t t_d, std::size_t& hint) {
    hint = upper_bound_near(c.prefix_max.data(), c.prefix_max.size(), t_d, hint);
    return times_at(c, t_d, hint);
}

std::optional<std::int64_t> key_at(const TickConversion& c, std::int64_t t_d) {
    return key_from(c, upper_bound_index(c.suffix_min.data(), c.suffix_min.size(), t_d));
}

std::optional<std::int64_t> key_at(const TickConversion& c, std::int64_t t_d, std::size_t& hint) {
    hint = upper_bound_near(c.suffix_min.data(), c.suffix_min.size(), t_d, hint);
    return key_from(c, hint);
}

char* write_time(char* p, double x) {
    auto m = static_cast<std::int64_t>(floor_div(x, 60.0));
    double s = x - static_cast<double>(m) * 60;
    auto s_f = static_cast<std::int64_t>(floor_div(s, 1.0));
    auto ss = static_cast<std::int64_t>(std::trunc((s - static_cast<double>(s_f)) * 100));
    p = write_int(p, m);
    *p++ = ':';
    if (s_f >= 0 && s_f < 10) *p++ = '0';
    p = write_int(p, s_f);
    *p++ = ':';
    if (ss >= 0 && ss < 10) *p++ = '0';
    return write_int(p, ss);
}

std::string get_time(double x) {
    char buf[max_time_chars];
    return std::string(buf, static_cast<std::size_t>(write_time(buf, x) - buf));
}

}  // namespace tactrel
