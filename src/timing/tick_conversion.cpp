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

// a / b for a >= 0 and b > 0, given inv_b = 1.0 / b: the product's
// estimate is off by one at most while a stays below 2^52, and mended; a
// division costs several times as much.
std::int64_t quotient(std::int64_t a, std::int64_t b, double inv_b) {
    if (a >= (std::int64_t{1} << 52)) return a / b;
    auto q = static_cast<std::int64_t>(static_cast<double>(a) * inv_b);
    if (q * b > a) return q - 1;
    if ((q + 1) * b <= a) return q + 1;
    return q;
}

// get_times_t_d once the first run whose running maximum tick is greater than
// t_d, `after_run`, is found.
TimeAndPosition times_at(const TickConversion& c, std::int64_t t_d, std::size_t after_run) {
    const BeatsTable& table = *c.table;
    const BarGrid& grid = *c.grid;
    // Nearly every tick: inside a run of bar rows, in bars of whole-tick
    // beats. The same steps as below, with what they decide there known.
    if (after_run < table.runs.size()) {
        const BeatsRun& run = table.runs[after_run];
        std::int64_t beat = c.beat_ticks[after_run];
        if (beat != 0 && run.first.is_bar_row() && run.first.tick <= t_d && t_d >= grid.spans.front().start) {
            std::int64_t k = quotient(t_d - run.first.tick, run.step, c.inv_step[after_run]);
            std::int64_t delta = t_d - (run.first.tick + k * run.step);
            if (delta < exact_whole_limit) {
                double haku = static_cast<double>(delta) / static_cast<double>(grid.d);
                double t_zettai = table.seconds_in(after_run, k) + 60.0 / run.first.tempo * haku;
                std::int64_t n = floor_div(delta, beat);
                return TimeAndPosition{t_zettai, Position{run.first.bar + k, n + 1, delta - beat * n}};
            }
        }
    }
    if (table.empty()) throw Error("the beats-and-tempo table is empty: no tick can be timed");

    // 1. Row in effect: the row before the first with a greater tick. Within
    // run `after_run` the ticks rise, and the runs before it are all at or
    // below t_d.
    std::size_t r = 0;
    std::int64_t k = 0;
    bool before_first = false;
    std::int64_t into = 0;  // rows of run `after_run` at or below t_d
    if (after_run < table.runs.size()) {
        const BeatsRun& run = table.runs[after_run];
        // step > 0 here: a later row of the run is above t_d.
        if (run.first.tick <= t_d) into = quotient(t_d - run.first.tick, run.step, c.inv_step[after_run]) + 1;
    }
    if (after_run == table.runs.size()) {
        r = table.runs.size() - 1;
        k = table.runs[r].count - 1;
    } else if (into > 0) {
        r = after_run;
        k = into - 1;
    } else if (after_run > 0) {
        r = after_run - 1;
        k = table.runs[r].count - 1;
    } else {
        before_first = true;
    }
    const BeatsRun& in_effect = table.runs[r];

    // 3. Absolute time from the row in effect.
    double haku = static_cast<double>(t_d - (in_effect.first.tick + k * in_effect.step)) / static_cast<double>(grid.d);
    double t_s_per_4 = 60.0 / in_effect.first.tempo;
    double t_zettai = table.seconds_in(r, k) + t_s_per_4 * haku;

    // 2. and 4. Position from the bar row, or from the tick's containing bar.
    std::int64_t bar, start, length, numerator, whole_beat;
    std::int32_t bar_at = -1;
    if (!before_first) bar_at = table.runs[r].first.is_bar_row() ? static_cast<std::int32_t>(r) : c.bar_run[r];
    if (bar_at < 0 || t_d < grid.spans.front().start) {
        Bar b = grid.containing(t_d);
        bar = b.number;
        start = b.start;
        length = b.length;
        numerator = b.numerator;
        whole_beat = whole_beat_ticks(length, numerator);
    } else {
        auto q = static_cast<std::size_t>(bar_at);
        const BeatsRun& run = table.runs[q];
        std::int64_t i = q == r ? k : run.count - 1;
        bar = run.first.bar + i;
        start = run.first.tick + i * run.step;
        length = run.first.length;
        numerator = run.first.numerator;
        whole_beat = c.beat_ticks[q];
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

// key_at once the first key taken after t_d, `after`, is found.
std::int64_t key_from(const TickConversion& c, std::size_t after) {
    return after == 0 ? 0 : c.table->keys[after - 1].chou;
}

}  // namespace

TickConversion setup_tick_conversion(const BeatsTable& table, const BarGrid& grid) {
    TickConversion c{&table, &grid, {}, {}, {}, {}, {}};
    std::size_t n = table.runs.size();
    c.prefix_max.resize(n);
    c.bar_run.resize(n);
    c.beat_ticks.resize(n);
    c.inv_step.resize(n);
    std::int32_t bar_run = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const BeatsRun& run = table.runs[i];
        std::int64_t last_tick = run.first.tick + (run.count - 1) * run.step;
        c.prefix_max[i] = i == 0 ? last_tick : std::max(c.prefix_max[i - 1], last_tick);
        if (run.first.is_bar_row()) bar_run = static_cast<std::int32_t>(i);
        c.bar_run[i] = bar_run;
        c.inv_step[i] = run.step > 0 ? 1.0 / static_cast<double>(run.step) : 0.0;
        std::int64_t beat = whole_beat_ticks(run.first.length, run.first.numerator);
        c.beat_ticks[i] = beat >= INT32_MIN && beat <= INT32_MAX ? static_cast<std::int32_t>(beat) : 0;
    }
    for (const KeyChange& k : table.keys) c.key_ticks.push_back(k.tick);
    return c;
}

TimeAndPosition get_times_t_d(const TickConversion& c, std::int64_t t_d) {
    return times_at(c, t_d, upper_bound_index(c.prefix_max.data(), c.prefix_max.size(), t_d));
}

TimeAndPosition get_times_t_d(const TickConversion& c, std::int64_t t_d, std::size_t& hint) {
    hint = upper_bound_near(c.prefix_max.data(), c.prefix_max.size(), t_d, hint);
    return times_at(c, t_d, hint);
}

std::int64_t key_at(const TickConversion& c, std::int64_t t_d) {
    return key_from(c, upper_bound_index(c.key_ticks.data(), c.key_ticks.size(), t_d));
}

std::int64_t key_at(const TickConversion& c, std::int64_t t_d, std::size_t& hint) {
    hint = upper_bound_near(c.key_ticks.data(), c.key_ticks.size(), t_d, hint);
    return key_from(c, hint);
}

}  // namespace tactrel
