#include "timing/beats_and_tempo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "error.hpp"
#include "events/frame_columns.hpp"
#include "events/table_file.hpp"
#include "large_buffers.hpp"
#include "timing/exact.hpp"

namespace tactrel {
namespace {

struct TempoEntry {
    std::int64_t tick;
    double v;
    std::int64_t next_change;
};

// The last tempo entry has no next change: its bars run to `grid_end`, the
// end of the grid's last bar, however far that is.
std::vector<TempoEntry> tempo_list(const EventTable& table, std::int64_t grid_end) {
    std::vector<TempoEntry> list;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (table.type(r) != RecordType::Tempo) continue;
        std::int64_t m = table.tempo(r);
        if (m == 0) {
            throw Error("row " + std::to_string(r) + ": Tempo of " + std::to_string(m) +
                        " microseconds per quarter note cannot time the file");
        }
        list.push_back(TempoEntry{table.tick(r), tempo_bpm(m), 0});
    }
    // No Tempo record: MIDI's default, 500000 microseconds from tick 0.
    if (list.empty()) list.push_back(TempoEntry{0, tempo_bpm(500000), 0});
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].next_change = i + 1 < list.size() ? list[i + 1].tick : grid_end;
    }
    return list;
}

// Bar starts in [t, n).
std::int64_t bars_in_range(const BarGrid& grid, std::int64_t t, std::int64_t n) {
    return n > t ? grid.bars_before(n) - grid.bars_before(t) : 0;
}

// A row of the bar's meter at `tick`. Beat and offset stay within two bars of
// their bar's start, so they fit the row's 32 bits.
BeatsRow meter_row(const Bar& bar, std::int64_t tick, std::int64_t beat, std::int64_t offset, double tempo,
                   std::int64_t chou, std::optional<Mode> major) {
    if (beat > std::numeric_limits<std::int32_t>::max() || offset > std::numeric_limits<std::int32_t>::max()) {
        throw Error("tick " + std::to_string(tick) + " lies too far into bar " + std::to_string(bar.number));
    }
    return BeatsRow{tick,
                    bar.number,
                    static_cast<std::int32_t>(beat),
                    static_cast<std::int32_t>(offset),
                    static_cast<std::int32_t>(bar.numerator),
                    static_cast<std::int32_t>(bar.denominator),
                    static_cast<std::int32_t>(bar.length),
                    static_cast<std::int32_t>(chou),
                    tempo,
                    0.0,
                    major};
}

}  // namespace

void put_position(std::string& out, const Position& p) {
    char buf[max_position_chars];
    out.append(buf, static_cast<std::size_t>(write_position(buf, p) - buf));
}

namespace {

// A bar's row.
BeatsRow bar_row(const Bar& b, double tempo, std::int64_t chou, std::optional<Mode> major) {
    return meter_row(b, b.start, 1, 0, tempo, chou, major);
}

// The absolute seconds of a row after one at `tick` timed with `tempo`:
// haku = (tick of the row - tick of the one before) / d,
// t_s_per_4 = 60.0 / tempo of the one before, time = t_s_per_4 * haku.
double stretch_seconds(std::int64_t from, std::int64_t to, double tempo, std::int64_t d) {
    double haku = static_cast<double>(to - from) / static_cast<double>(d);
    double t_s_per_4 = 60.0 / tempo;
    return t_s_per_4 * haku;
}

// Appends runs in table order, summing the absolute seconds as it goes.
struct RunBuilder {
    BeatsTable& table;
    double t_now_s = 0.0;

    void add(BeatsRow first, std::int64_t count, std::int64_t step) {
        if (count <= 0) return;
        if (!table.runs.empty()) {
            const BeatsRun& prev = table.runs.back();
            std::int64_t last_tick = prev.first.tick + (prev.count - 1) * prev.step;
            t_now_s += stretch_seconds(last_tick, first.tick, prev.first.tempo, table.d);
        }
        first.t_zettai = t_now_s;
        double per_step = count > 1 ? stretch_seconds(0, step, first.tempo, table.d) : 0.0;
        table.runs.push_back(BeatsRun{first, count, step, table.rows, per_step, table.checkpoints.size()});
        for (std::int64_t k = 1; k < count; ++k) {
            t_now_s += per_step;
            if ((k & ((std::int64_t{1} << table.every_shift) - 1)) == 0) table.checkpoints.push_back(t_now_s);
        }
        table.rows += static_cast<std::size_t>(count);
    }
};

}  // namespace

std::vector<KeyChange> keys_taken(const EventTable& table) {
    std::vector<std::pair<std::int64_t, KeySignature>> records;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (table.type(r) == RecordType::Key_signature) records.emplace_back(table.tick(r), table.key(r));
    }
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<KeyChange> keys;
    for (std::size_t i = 0; i < records.size();) {
        const KeySignature& k = records[i].second;
        bool agree = true;
        std::size_t j = i;
        for (; j < records.size() && records[j].first == records[i].first; ++j) {
            agree = agree && records[j].second.sharps == k.sharps && records[j].second.minor == k.minor;
        }
        if (agree) keys.push_back(KeyChange{records[i].first, k.sharps, k.minor ? Mode::minor : Mode::major});
        i = j;
    }
    return keys;
}

KeyInForce key_in_force(const std::vector<KeyChange>& keys, std::int64_t tick) {
    auto it = std::upper_bound(keys.begin(), keys.end(), tick,
                               [](std::int64_t t, const KeyChange& k) { return t < k.tick; });
    if (it == keys.begin()) return KeyInForce{};
    return KeyInForce{(it - 1)->chou, (it - 1)->major};
}

BeatsRow BeatsTable::row_in(std::size_t r, std::int64_t k) const {
    const BeatsRun& run = runs[r];
    BeatsRow row = run.first;
    if (k == 0) return row;
    row.tick += k * run.step;
    row.bar += k;
    row.t_zettai = seconds_in(r, k);
    return row;
}

BeatsRow BeatsTable::operator[](std::size_t i) const {
    auto it = std::upper_bound(runs.begin(), runs.end(), i,
                               [](std::size_t at, const BeatsRun& run) { return at < run.first_row; });
    auto r = static_cast<std::size_t>(it - runs.begin()) - 1;
    return row_in(r, static_cast<std::int64_t>(i - runs[r].first_row));
}

BeatsTable build_beats_and_tempo(const EventTable& table, const BarGrid& grid) {
    const BarSpan& last_span = grid.spans.back();
    std::vector<TempoEntry> tempos = tempo_list(table, last_span.start + last_span.count * last_span.length);

    // Count the rows first, so that an oversized table fails before it is built.
    std::int64_t total = 0;
    for (const TempoEntry& e : tempos) {
        total += (grid.is_bar_start(e.tick) ? 0 : 1) + bars_in_range(grid, e.tick, e.next_change);
        if (total > max_beats_rows) {
            throw Error("the beats-and-tempo table would have more than " + std::to_string(max_beats_rows) +
                        " rows: the tempo changes span too many bars");
        }
    }

    BeatsTable out;
    out.d = grid.d;
    out.keys = keys_taken(table);
    const std::vector<KeyChange>& keys = out.keys;
    out.every_shift = total <= (std::int64_t{1} << 21) ? 0 : 4;
    out.checkpoints.reserve(static_cast<std::size_t>(total >> out.every_shift));
    RunBuilder runs{out};

    for (const TempoEntry& e : tempos) {
        // 1. A tempo change inside a bar gets a row of its own.
        if (!grid.is_bar_start(e.tick)) {
            Bar bar_t = grid.containing(e.tick);
            double d_tick = static_cast<double>(bar_t.length) / static_cast<double>(bar_t.numerator);
            std::int64_t delta = e.tick - bar_t.start;
            double n = floor_div(static_cast<double>(delta), d_tick);
            auto offset = static_cast<std::int64_t>(std::trunc(static_cast<double>(delta) - n * d_tick));
            KeyInForce k = key_in_force(keys, e.tick);
            runs.add(meter_row(bar_t, e.tick, static_cast<std::int64_t>(n) + 1, offset, e.v, k.chou, k.major), 1, 0);
        }
        // 2. Bar rows for the bars starting in [tick, next_change): a run for
        // each span's share, cut at the first bar after each key change.
        if (e.next_change <= e.tick) continue;
        std::int64_t first = grid.bars_before(e.tick);  // index of the first bar at or after tick
        std::int64_t last = grid.bars_before(e.next_change);
        auto span_it = std::upper_bound(grid.spans.begin(), grid.spans.end(), first + 1,
                                        [](std::int64_t n, const BarSpan& s) { return n < s.first_number; });
        for (std::int64_t idx = first; idx < last;) {
            const BarSpan& s = *(span_it - 1);
            std::int64_t end = std::min(last, s.first_number - 1 + s.count);  // past this span's share
            auto bar_start = [&](std::int64_t i) { return s.start + (i + 1 - s.first_number) * s.length; };
            while (idx < end) {
                std::int64_t b = bar_start(idx);
                KeyInForce k = key_in_force(keys, b);
                // The run goes on up to the first bar at or after the next
                // key change.
                auto next_key = std::upper_bound(keys.begin(), keys.end(), b,
                                                 [](std::int64_t t, const KeyChange& c) { return t < c.tick; });
                std::int64_t cut = end;
                if (next_key != keys.end() && next_key->tick < bar_start(end)) {
                    std::int64_t into = next_key->tick - s.start;  // above 0: the key comes after bar idx
                    cut = s.first_number - 1 + into / s.length + (into % s.length != 0);
                }
                runs.add(bar_row(grid.bar_in(s, idx + 1 - s.first_number), e.v, k.chou, k.major), cut - idx, s.length);
                idx = cut;
            }
            ++span_it;
        }
    }
    return out;
}

template <class Sink>
void put_beats_and_tempo(const BeatsTable& table, Sink& t) {
    t.header(9);
    for (const BeatsRun& run : table.runs) {
        BeatsRow row = run.first;
        for (std::int64_t k = 0; k < run.count; ++k) {
            if (k > 0) {
                row.tick += run.step;
                ++row.bar;
                row.t_zettai += run.seconds_per_step;
            }
            using namespace cell_room;
            auto w = open_row(t, position + 6 * integer + 2 * real);
            w.position(row.bar, row.beat, row.offset);
            w.integer(row.tick);
            w.integer(row.numerator);
            w.integer(row.denominator);
            w.integer(row.length);
            w.real(row.tempo);
            w.integer(row.chou);
            // The mode is a text: "0" before the first key.
            plain_text(w, !row.major ? "0" : *row.major == Mode::minor ? "minor" : "major");
            w.real(row.t_zettai);
            w.end_row();
        }
    }
}

template void put_beats_and_tempo(const BeatsTable&, TableText&);
template void put_beats_and_tempo(const BeatsTable&, CsvAndTypedSinks&);
template void put_beats_and_tempo(const BeatsTable&, TypedRowSink&);
template void put_beats_and_tempo(const BeatsTable&, ColumnSink&);

std::string beats_and_tempo_text(const BeatsTable& table) {
    TableText t;
    t.labels = beats_and_tempo_labels;
    put_beats_and_tempo(table, t);
    return std::string(t.text());
}

}  // namespace tactrel
