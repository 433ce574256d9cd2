#include "timing/beats_and_tempo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "error.hpp"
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

// Under the last tempo entry, bars from this tick on get no row.
constexpr std::int64_t last_next_change = 9999999;

std::vector<TempoEntry> tempo_list(const EventTable& table) {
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
        list[i].next_change = i + 1 < list.size() ? list[i + 1].tick : last_next_change;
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

char* write_position(char* out, const Position& p) {
    out = write_int(out, p.bar);
    *out++ = '.';
    out = write_int(out, p.beat);
    *out++ = '.';
    return write_int(out, p.offset);
}

void put_position(std::string& out, const Position& p) {
    char buf[max_position_chars];
    out.append(buf, static_cast<std::size_t>(write_position(buf, p) - buf));
}

std::vector<BeatsRow> build_beats_and_tempo(const EventTable& table, const BarGrid& grid) {
    std::vector<TempoEntry> tempos = tempo_list(table);

    // Count the rows first, so that an oversized table fails before it is built.
    std::int64_t total = 0;
    for (const TempoEntry& e : tempos) {
        total += (grid.is_bar_start(e.tick) ? 0 : 1) + bars_in_range(grid, e.tick, e.next_change);
        if (total > max_beats_rows) {
            throw Error("the beats-and-tempo table would have more than " + std::to_string(max_beats_rows) +
                        " rows: the tempo changes span too many bars");
        }
    }

    // A key signature counts at a bar start only when it is the one
    // Key_signature record of the whole file at that tick.
    struct KeyAt {
        int count;
        std::size_t row;
    };
    std::unordered_map<std::int64_t, KeyAt> keys;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        if (table.type(r) != RecordType::Key_signature) continue;
        auto [it, fresh] = keys.try_emplace(table.tick(r), KeyAt{0, r});
        ++it->second.count;
    }

    std::vector<BeatsRow> rows;
    reserve_large(rows, static_cast<std::size_t>(total));
    std::int64_t chou = 0;
    std::optional<Mode> major;

    for (const TempoEntry& e : tempos) {
        // 1. A tempo change inside a bar gets a row of its own.
        if (!grid.is_bar_start(e.tick)) {
            Bar bar_t = grid.containing(e.tick);
            double d_tick = static_cast<double>(bar_t.length) / static_cast<double>(bar_t.numerator);
            std::int64_t delta = e.tick - bar_t.start;
            double n = floor_div(static_cast<double>(delta), d_tick);
            auto offset = static_cast<std::int64_t>(std::trunc(static_cast<double>(delta) - n * d_tick));
            rows.push_back(meter_row(bar_t, e.tick, static_cast<std::int64_t>(n) + 1, offset, e.v, chou, major));
        }
        // 2. Bar rows for the bars starting in [tick, next_change).
        if (e.next_change <= e.tick) continue;
        std::int64_t first = grid.bars_before(e.tick);  // index of the first bar at or after tick
        std::int64_t last = grid.bars_before(e.next_change);
        auto span_it = std::upper_bound(grid.spans.begin(), grid.spans.end(), first + 1,
                                        [](std::int64_t n, const BarSpan& s) { return n < s.first_number; });
        auto span_i = static_cast<std::size_t>(span_it - grid.spans.begin()) - 1;
        for (std::int64_t idx = first; idx < last; ++idx) {
            std::int64_t number = idx + 1;
            while (grid.spans[span_i].first_number + grid.spans[span_i].count <= number) ++span_i;
            const BarSpan& s = grid.spans[span_i];
            Bar b = grid.bar_in(s, number - s.first_number);
            if (!keys.empty()) {
                auto it = keys.find(b.start);
                if (it != keys.end() && it->second.count == 1) {
                    KeySignature k = table.key(it->second.row);
                    chou = k.sharps;
                    major = k.minor ? Mode::minor : Mode::major;
                }
            }
            rows.push_back(meter_row(b, b.start, 1, 0, e.v, chou, major));
        }
    }

    // 3. Absolute seconds: each stretch timed with the tempo of the row where
    // it begins, summed in table order.
    double t_now_s = 0.0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        double haku = static_cast<double>(rows[i].tick - rows[i - 1].tick) / static_cast<double>(grid.d);
        double t_s_per_4 = 60.0 / rows[i - 1].tempo;
        double time = t_s_per_4 * haku;
        t_now_s += time;
        rows[i].t_zettai = t_now_s;
    }
    return rows;
}

void put_beats_and_tempo(const std::vector<BeatsRow>& rows, TableText& t) {
    static constexpr std::array<std::string_view, 9> labels = {
        "拍子位置", "時間", "拍子分子", "拍子分母", "1小節長さ", "テンポ", "調", "長調/短調", "絶対時間"};
    t.header_labels(labels);
    for (const BeatsRow& row : rows) {
        RowWriter w = t.row(max_position_chars + 8 * (1 + max_int_chars) + 2 * (1 + max_double_chars));
        w.put(',');
        w.with(max_position_chars, write_position, row.label());
        for (std::int64_t v : {row.tick, std::int64_t{row.numerator}, std::int64_t{row.denominator},
                               std::int64_t{row.length}}) {
            w.put(',');
            w.integer(v);
        }
        w.put(',');
        w.number(row.tempo);
        w.put(',');
        w.integer(row.chou);
        w.put(',');
        if (row.major) {
            w.chars(*row.major == Mode::minor ? "minor" : "major");
        } else {
            w.integer(0);
        }
        w.put(',');
        w.number(row.t_zettai);
        t.done(w);
        t.end_row();
    }
}

std::string beats_and_tempo_text(const std::vector<BeatsRow>& rows) {
    TableText t;
    t.out.reserve(rows.size() * 64 + 128);
    put_beats_and_tempo(rows, t);
    return std::string(t.text());
}

}  // namespace tactrel
