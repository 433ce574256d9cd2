#include "exports/notes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "events/frame_columns.hpp"
#include "events/table_file.hpp"
#include "large_buffers.hpp"
#include "search.hpp"
#include "timing/exact.hpp"

namespace tactrel {
namespace {

constexpr std::array<std::string_view, 12> pi_dict_normal = {"C", "C#", "D", "Eb", "E", "F",
                                                             "F#", "G", "G#", "A", "Bb", "B"};
constexpr std::array<std::string_view, 12> pi_dict_sharp = {"C", "C#", "D", "D#", "E", "F",
                                                            "F#", "G", "G#", "A", "A#", "B"};
constexpr std::array<std::string_view, 12> pi_dict_flat = {"C", "Db", "D", "Eb", "E", "F",
                                                           "Gb", "G", "Ab", "A", "Bb", "B"};

// Notes are matched by channel and pitch (EventTable::note_key).
constexpr std::size_t key_count = 16 * 256;

// What the note loop reads from the event table alone, made once for the
// whole table and only read after: the end candidates grouped by (channel,
// pitch), the End_track rows, the channel slots, the programs in force,
// and the note starts counted chunk by chunk, so that a range of rows can
// be written apart from the rows before it. It needs no tick conversion,
// so that it can be made while the tables before the note table are.
template <class Tick>
struct NotePrep {
    const EventTable& table;
    std::span<const Tick> ticks;
    NoteColumns columns;
    std::vector<std::size_t> first = {};  // group k's candidates: [first[k], first[k + 1])
    std::vector<std::size_t> end_tracks = {};
    LargeVector<Tick> end_max = {};      // the running maximum of a group's ticks
    LargeVector<std::int64_t> end_row = {};
    std::array<std::int64_t, 16> slot{};
    struct ProgramChange {
        std::int64_t tick;
        std::size_t row;
        int program;
    };
    std::array<std::vector<ProgramChange>, 16> programs = {};
    std::size_t start_count = 0;
    std::vector<std::size_t> chunk_first_note = {};  // chunk c: the notes started in the chunks before it

    // A note row's key and whether it starts a note. A note-on of velocity 0
    // ends a note, as MIDI defines it.
    bool note_of(std::size_t r, std::uint16_t& key, bool& starts) const {
        RecordType type = table.type(r);
        if (type != RecordType::Note_on_c && type != RecordType::Note_off_c) return false;
        key = static_cast<std::uint16_t>(table.note_key(r));
        starts = type == RecordType::Note_on_c && table.velocity(r) != 0;
        return true;
    }
    int program_at(unsigned channel, std::int64_t tick) const {
        const auto& p = programs[channel];
        auto it = std::upper_bound(p.begin(), p.end(), tick,
                                   [](std::int64_t at, const ProgramChange& c) { return at < c.tick; });
        return it == p.begin() ? -1 : (it - 1)->program;
    }
};

// The preparation and the tick conversion: all that the note loop reads.
template <class Tick>
struct NotePlan : NotePrep<Tick> {
    const TickConversion& conv;
};

// Makes the preparation; the rows are counted in chunks of `chunk_rows`.
template <class Tick>
NotePrep<Tick> prepare_notes(const EventTable& table, std::span<const Tick> ticks, NoteColumns columns,
                             std::size_t chunk_rows) {
    NotePrep<Tick> plan{table, ticks, columns};
    std::vector<std::size_t>& first = plan.first;
    first.assign(key_count + 1, 0);

    // 1. Count the note starts (chunk by chunk) and the end candidates of
    // each (channel, pitch), in table order; find the End_track rows.
    std::array<bool, 16> channel_used{};
    for (std::size_t from = 0; from < table.rows(); from += chunk_rows) {
        plan.chunk_first_note.push_back(plan.start_count);
        std::size_t to = std::min(table.rows(), from + chunk_rows);
        for (std::size_t r = from; r < to; ++r) {
            std::uint16_t key = 0;
            bool starts = false;
            if (table.type(r) == RecordType::End_track) {
                plan.end_tracks.push_back(r);
            } else if (plan.note_of(r, key, starts)) {
                if (starts) {
                    ++plan.start_count;
                    channel_used[key / 256] = true;
                } else {
                    ++first[key + 1];
                }
            }
        }
    }
    if (plan.start_count == 0) return plan;

    // 2. End candidates grouped by (channel, pitch), table order kept, and
    // so track by track within a group: the row of each, and the running
    // maximum of their ticks. The first candidate with a greater tick than a
    // start is where the maximum first exceeds it, and there the maximum is
    // that candidate's own tick.
    for (std::size_t k = 0; k < key_count; ++k) first[k + 1] += first[k];
    // One slot more, past the groups: a start writes its row there, where
    // nothing reads it, so that the loop has no branch on the kind of note.
    std::size_t spare = first[key_count];
    plan.end_max.resize(spare + 1);
    plan.end_row.resize(spare + 1);
    {
        std::vector<std::size_t> fill(first.begin(), first.end() - 1);
        for (std::size_t r = 0; r < table.rows(); ++r) {
            std::uint16_t key = 0;
            bool starts = false;
            if (plan.note_of(r, key, starts)) {
                std::size_t at = starts ? spare : fill[key];
                plan.end_max[at] = ticks[r];
                plan.end_row[at] = static_cast<std::int64_t>(r);
                fill[key] += !starts;
            }
        }
        for (std::size_t k = 0; k < key_count; ++k) {
            for (std::size_t i = first[k] + 1; i < first[k + 1]; ++i) {
                plan.end_max[i] = std::max(plan.end_max[i - 1], plan.end_max[i]);
            }
        }
    }

    // 3. Channel slots: every distinct channel, in ascending order.
    std::int64_t next_slot = 0;
    for (std::size_t ch = 0; ch < 16; ++ch) {
        if (channel_used[ch]) plan.slot[ch] = next_slot++;
    }

    // 4. The programs in force: each channel's program changes in time
    // order (table order among those of one tick).
    if (columns == NoteColumns::full) {
        for (std::size_t r = 0; r < table.rows(); ++r) {
            if (table.type(r) == RecordType::Program_c) {
                plan.programs[table.channel(r)].push_back({ticks[r], r, static_cast<int>(table.pitch(r))});
            }
        }
        for (auto& p : plan.programs) {
            std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.tick < b.tick; });
        }
    }
    return plan;
}

// What the rows of a range of the table add to the notes of each track:
// tracks [first_track, first_track + notes.size()), counted from 1.
struct RangeTracks {
    std::size_t first_track = 1;
    std::vector<TrackNotes> notes;
};

// Where the note loop's searches start. Notes come track by track in
// nearly ascending ticks, so each search starts where the last one of its
// kind ended. Hints only: any value gives the same answer, so a range of
// rows may start from those another range left.
struct NoteHints {
    std::vector<std::uint32_t> end = std::vector<std::uint32_t>(key_count, 0);
    std::vector<std::uint32_t> own = std::vector<std::uint32_t>(key_count, 0);
    std::size_t on = 0, off = 0, key = 0;
};

// The note rows of the note starts among table rows [from, to), numbered
// on from those before `from` (the sink's own count).
template <class Tick, class Sink>
std::size_t put_note_rows(const NotePlan<Tick>& plan, std::size_t from, std::size_t to, Sink& t,
                          std::vector<NoteRow>* rows, RangeTracks* tracks, NoteHints& hints) {
    const EventTable& table = plan.table;
    std::span<const Tick> ticks = plan.ticks;
    const std::vector<std::size_t>& first = plan.first;
    std::vector<std::uint32_t>& end_hint = hints.end;
    std::vector<std::uint32_t>& own_hint = hints.own;
    std::size_t& on_hint = hints.on;
    std::size_t& off_hint = hints.off;
    std::size_t& key_hint = hints.key;

    // The note starts in table order. The next one is found before the
    // current one is written, and the memory its end search reads first is
    // asked for then: the groups lie far apart, and writing the row hides
    // the wait.
    auto next_start = [&](std::size_t r, std::uint16_t& key) {
        for (; r < to; ++r) {
            bool starts = false;
            if (plan.note_of(r, key, starts) && starts) return r;
        }
        return to;
    };

    std::size_t notes = 0;
    std::uint16_t key = 0;
    std::span<const std::size_t> track_starts = table.track_starts();
    // The track of the range's first row: the Start_track rows at or before it.
    auto next_track = static_cast<std::size_t>(
        std::upper_bound(track_starts.begin(), track_starts.end(), from) - track_starts.begin());
    if (tracks) tracks->first_track = next_track == 0 ? 1 : next_track;
    for (std::size_t row = next_start(from, key), next = 0; row < to; row = next) {
        std::uint16_t next_key = 0;
        next = next_start(row + 1, next_key);
        if (next < to) __builtin_prefetch(plan.end_row.data() + first[next_key] + own_hint[next_key]);
        std::int64_t t_note_on = ticks[row];
        while (next_track < track_starts.size() && track_starts[next_track] <= row) ++next_track;
        auto track = static_cast<std::uint32_t>(next_track);  // as track_of(row): rows come in order
        std::size_t track_end = next_track < track_starts.size() ? track_starts[next_track] : table.rows();
        // 1. The first end after the note's own row in its own track, at
        // its tick or later (ticks never fall within a track): one at the
        // same tick makes a note of zero length. 2. Else the first one in
        // the whole table with a greater tick. 3. Else the end of its track.
        const std::int64_t* group_rows = plan.end_row.data() + first[key];
        std::size_t group_size = first[key + 1] - first[key];
        std::size_t found = upper_bound_near(group_rows, group_size, static_cast<std::int64_t>(row), own_hint[key]);
        own_hint[key] = static_cast<std::uint32_t>(found);
        std::int64_t t_note_off;
        if (found != group_size && static_cast<std::size_t>(group_rows[found]) < track_end) {
            t_note_off = ticks[static_cast<std::size_t>(group_rows[found])];
        } else {
            const Tick* group = plan.end_max.data() + first[key];
            std::size_t any = upper_bound_near(group, group_size, t_note_on, end_hint[key]);
            end_hint[key] = static_cast<std::uint32_t>(any);
            if (any != group_size) {
                t_note_off = group[any];
            } else {
                auto et = std::upper_bound(plan.end_tracks.begin(), plan.end_tracks.end(), row);
                t_note_off = et != plan.end_tracks.end() ? table.tick(*et) : t_note_on;
            }
        }
        TimeAndPosition on = get_times_t_d(plan.conv, t_note_on, on_hint);
        TimeAndPosition off = get_times_t_d(plan.conv, t_note_off, off_hint);
        std::int64_t pitch = key % 256;
        // The key in force at the note's start tick.
        std::int64_t chou = key_at(plan.conv, t_note_on, key_hint);
        const auto& names = chou > 0 ? pi_dict_sharp : chou < 0 ? pi_dict_flat : pi_dict_normal;
        std::string_view name = names[static_cast<std::size_t>(pitch % 12)];

        // Six integers, two positions, two doubles, a name; and four integers more.
        using namespace cell_room;
        auto w = open_row(t, 10 * integer + 2 * position + 2 * real + 3);
        w.integer(t_note_on);
        w.integer(t_note_off);
        w.position(on.hyousi.bar, on.hyousi.beat, on.hyousi.offset);
        w.position(off.hyousi.bar, off.hyousi.beat, off.hyousi.offset);
        w.real(on.t_zettai);
        w.real(off.t_zettai);
        w.integer(floor_div(pitch, std::int64_t{12}) - 1);
        plain_text(w, name);
        w.integer(pitch);
        w.integer(plan.slot[key / 256]);
        if (plan.columns == NoteColumns::full) {
            // Velocity, track, MIDI channel, program in force.
            w.integer(table.velocity(row));
            w.integer(track);
            w.integer(key / 256);
            w.integer(plan.program_at(key / 256u, t_note_on));
        }
        w.end_row();
        if (tracks && track > 0) {
            std::size_t at = track - tracks->first_track;
            if (at >= tracks->notes.size()) tracks->notes.resize(at + 1);
            TrackNotes& n = tracks->notes[at];
            if (n.notes++ == 0) n.first_start = t_note_on;
            n.last_end = std::max(n.last_end, t_note_off);
            n.channels |= static_cast<std::uint16_t>(1u << (key / 256));
        }
        if (rows) {
            rows->push_back(NoteRow{t_note_on, t_note_off, static_cast<int>(pitch), static_cast<int>(key / 256),
                                    static_cast<int>(table.velocity(row)), name,
                                    static_cast<int>(floor_div(pitch, std::int64_t{12}) - 1), track});
        }
        ++notes;
        key = next_key;
    }
    return notes;
}

// Adds a range's notes of each track to those of the ranges before it.
void add_range_tracks(std::vector<TrackNotes>& tracks, const RangeTracks& range) {
    for (std::size_t i = 0; i < range.notes.size(); ++i) {
        const TrackNotes& n = range.notes[i];
        if (n.notes == 0) continue;
        TrackNotes& all = tracks[range.first_track - 1 + i];
        if (all.notes == 0) all.first_start = n.first_start;
        all.notes += n.notes;
        all.last_end = std::max(all.last_end, n.last_end);
        all.channels |= n.channels;
    }
}

// The note table with the end candidates' ticks held as `Tick`, as the
// event table holds them.
template <class Tick, class Sink>
std::size_t put_notes(const EventTable& table, std::span<const Tick> ticks, const TickConversion& conv,
                      NoteColumns columns, Sink& t, std::vector<NoteRow>* rows,
                      std::vector<TrackNotes>* tracks) {
    NotePlan<Tick> plan{prepare_notes(table, ticks, columns, std::max<std::size_t>(table.rows(), 1)), conv};
    if (tracks) tracks->assign(table.track_starts().size(), TrackNotes{});
    if (plan.start_count == 0) {
        t.header(0);
        return 0;
    }
    t.header(columns == NoteColumns::full ? 14 : 10);
    RangeTracks range;
    NoteHints hints;
    std::size_t notes = put_note_rows(plan, 0, table.rows(), t, rows, tracks ? &range : nullptr, hints);
    if (tracks) add_range_tracks(*tracks, range);
    return notes;
}

}  // namespace

std::string note_table_text(const EventTable& table, const TickConversion& conv, NoteColumns columns) {
    TableText t;
    put_note_table(table, conv, columns, t);
    return std::string(t.text());
}

template <class Sink>
std::size_t put_note_table(const EventTable& table, const TickConversion& conv, NoteColumns columns, Sink& t,
                           std::vector<NoteRow>* rows, std::vector<TrackNotes>* tracks) {
    return table.visit_ticks([&](auto ticks) { return put_notes(table, ticks, conv, columns, t, rows, tracks); });
}

// The preparation of a table whose ticks are narrow or wide: one of the two.
struct NotePreparation {
    std::optional<NotePrep<std::uint32_t>> narrow;
    std::optional<NotePrep<std::int64_t>> wide;

    NotePrep<std::uint32_t>& of(std::span<const std::uint32_t>) { return *narrow; }
    NotePrep<std::int64_t>& of(std::span<const std::int64_t>) { return *wide; }
};

void NotePreparationEnd::operator()(NotePreparation* p) const { delete p; }

PreparedNotes prepare_note_table(const EventTable& table, NoteColumns columns, std::size_t chunk_rows) {
    PreparedNotes p(new NotePreparation);
    table.visit_ticks([&](auto ticks) {
        if constexpr (std::is_same_v<decltype(ticks), std::span<const std::uint32_t>>) {
            p->narrow.emplace(prepare_notes(table, ticks, columns, chunk_rows));
        } else {
            p->wide.emplace(prepare_notes(table, ticks, columns, chunk_rows));
        }
    });
    return p;
}

std::size_t write_note_table(const EventTable& table, const TickConversion& conv, NoteColumns columns,
                             TableText& head, TextChunks& chunks, std::vector<NoteRow>* rows,
                             std::vector<TrackNotes>* tracks, WorkAhead<PreparedNotes>* prepared) {
    return table.visit_ticks([&](auto ticks) -> std::size_t {
        std::size_t chunk_rows = chunks.chunk_rows();
        PreparedNotes made = prepared ? std::move(prepared->get()) : prepare_note_table(table, columns, chunk_rows);
        NotePlan<typename decltype(ticks)::value_type> plan{std::move(made->of(ticks)), conv};
        if (tracks) tracks->assign(table.track_starts().size(), TrackNotes{});
        head.header(plan.start_count == 0 ? 0 : columns == NoteColumns::full ? 14 : 10);
        head.flush();
        if (plan.start_count == 0) return 0;
        // Each chunk's notes of each track and notes drawn, merged in chunk order.
        std::size_t count = chunks.chunks_of(table.rows());
        std::vector<RangeTracks> range_tracks(tracks ? count : 0);
        std::vector<std::vector<NoteRow>> range_rows(rows ? count : 0);
        chunks.write(*head.file, count, [&](std::size_t c, TableText& text) {
            text.start_rows_at(static_cast<std::int64_t>(plan.chunk_first_note[c]));
            std::size_t from = c * chunk_rows, to = std::min(table.rows(), from + chunk_rows);
            // Each thread keeps its hints from the chunk it wrote before, a few
            // chunks back: nearer than none, and no fresh hints a chunk.
            thread_local NoteHints hints;
            put_note_rows(plan, from, to, text, rows ? &range_rows[c] : nullptr, tracks ? &range_tracks[c] : nullptr,
                          hints);
        });
        for (const RangeTracks& r : range_tracks) add_range_tracks(*tracks, r);
        for (const std::vector<NoteRow>& r : range_rows) rows->insert(rows->end(), r.begin(), r.end());
        return plan.start_count;
    });
}

std::size_t put_note_columns(const EventTable& table, const TickConversion& conv, NoteColumns columns,
                             FrameColumns& frame, std::size_t threads, std::size_t chunk_rows,
                             std::vector<TrackNotes>* tracks) {
    return table.visit_ticks([&](auto ticks) -> std::size_t {
        NotePlan<typename decltype(ticks)::value_type> plan{prepare_notes(table, ticks, columns, chunk_rows), conv};
        if (tracks) tracks->assign(table.track_starts().size(), TrackNotes{});
        ColumnSink head{frame};
        head.header(plan.start_count == 0 ? 0 : columns == NoteColumns::full ? 14 : 10);
        if (plan.start_count == 0) return 0;
        // Chunk c's notes start at the notes of the chunks before it.
        std::vector<std::size_t> first_rows = plan.chunk_first_note;
        first_rows.push_back(plan.start_count);
        std::vector<RangeTracks> range_tracks(tracks ? first_rows.size() - 1 : 0);
        fill_in_chunks(frame, first_rows, threads, [&](std::size_t c, ColumnSink& sink) {
            std::size_t from = c * chunk_rows, to = std::min(table.rows(), from + chunk_rows);
            thread_local NoteHints hints;
            put_note_rows(plan, from, to, sink, nullptr, tracks ? &range_tracks[c] : nullptr, hints);
        });
        for (const RangeTracks& r : range_tracks) add_range_tracks(*tracks, r);
        return plan.start_count;
    });
}

template std::size_t put_note_table(const EventTable&, const TickConversion&, NoteColumns, TableText&,
                                    std::vector<NoteRow>*, std::vector<TrackNotes>*);
template std::size_t put_note_table(const EventTable&, const TickConversion&, NoteColumns, CsvAndTypedSinks&,
                                    std::vector<NoteRow>*, std::vector<TrackNotes>*);
template std::size_t put_note_table(const EventTable&, const TickConversion&, NoteColumns, TypedRowSink&,
                                    std::vector<NoteRow>*, std::vector<TrackNotes>*);
template std::size_t put_note_table(const EventTable&, const TickConversion&, NoteColumns, ColumnSink&,
                                    std::vector<NoteRow>*, std::vector<TrackNotes>*);

}  // namespace tactrel
