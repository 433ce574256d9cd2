#include "exports/notes.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "events/table_file.hpp"
#include "timing/exact.hpp"

namespace tactrel {
namespace {

constexpr std::array<std::string_view, 12> pi_dict_normal = {"C", "C#", "D", "Eb", "E", "F",
                                                             "F#", "G", "G#", "A", "Bb", "B"};
constexpr std::array<std::string_view, 12> pi_dict_sharp = {"C", "C#", "D", "D#", "E", "F",
                                                            "F#", "G", "G#", "A", "A#", "B"};
constexpr std::array<std::string_view, 12> pi_dict_flat = {"C", "Db", "D", "Eb", "E", "F",
                                                           "Gb", "G", "Ab", "A", "Bb", "B"};

// Notes are matched by channel and pitch; both come from single bytes.
constexpr std::size_t key_count = 16 * 256;

struct NoteStart {
    std::size_t row;
    std::uint16_t key;
};

std::uint16_t note_key(const EventTable& table, std::size_t r, std::int64_t& channel, std::int64_t& pitch) {
    channel = table.int_cell(r, 3);
    pitch = table.int_cell(r, 4);
    if (channel < 0 || channel > 15 || pitch < 0 || pitch > 255) {
        throw Error("row " + std::to_string(r) + ": note " + std::to_string(pitch) + " on channel " +
                    std::to_string(channel) + " is out of range");
    }
    return static_cast<std::uint16_t>(channel * 256 + pitch);
}

}  // namespace

std::string note_table_text(const EventTable& table, const TickConversion& conv) {
    TableText t;
    put_note_table(table, conv, t);
    return std::move(t.out);
}

void put_note_table(const EventTable& table, const TickConversion& conv, TableText& t) {
    // 1. Note starts and end candidates, in table order. A note-on of
    // velocity 0 ends a note, as MIDI defines it.
    std::vector<NoteStart> starts;
    std::vector<NoteStart> ends;
    std::vector<std::size_t> end_tracks;
    std::array<bool, 16> channel_used{};
    for (std::size_t r = 0; r < table.rows(); ++r) {
        RecordType type = table.types[r];
        if (type == RecordType::End_track) {
            end_tracks.push_back(r);
            continue;
        }
        if (type != RecordType::Note_on_c && type != RecordType::Note_off_c) continue;
        std::int64_t channel = 0, pitch = 0;
        std::uint16_t key = note_key(table, r, channel, pitch);
        if (type == RecordType::Note_on_c && table.int_cell(r, 5) != 0) {
            starts.push_back(NoteStart{r, key});
            channel_used[static_cast<std::size_t>(channel)] = true;
        } else {
            ends.push_back(NoteStart{r, key});
        }
    }
    if (starts.empty()) {
        t.header_numbered(0);
        return;
    }

    // 2. End candidates grouped by (channel, pitch), table order kept, with
    // the running maximum of their ticks: the first candidate with a greater
    // tick is where that maximum first exceeds the start tick.
    std::vector<std::size_t> first(key_count + 1, 0);
    for (const NoteStart& e : ends) ++first[e.key + 1];
    for (std::size_t k = 0; k < key_count; ++k) first[k + 1] += first[k];
    std::vector<std::int64_t> end_tick(ends.size());
    std::vector<std::int64_t> end_max(ends.size());
    {
        std::vector<std::size_t> fill(first.begin(), first.end() - 1);
        for (const NoteStart& e : ends) end_tick[fill[e.key]++] = table.ticks[e.row];
        for (std::size_t k = 0; k < key_count; ++k) {
            for (std::size_t i = first[k]; i < first[k + 1]; ++i) {
                end_max[i] = i == first[k] ? end_tick[i] : std::max(end_max[i - 1], end_tick[i]);
            }
        }
    }

    // 3. Channel slots: every distinct channel, in ascending order.
    std::array<std::int64_t, 16> slot{};
    std::int64_t next_slot = 0;
    for (std::size_t ch = 0; ch < 16; ++ch) {
        if (channel_used[ch]) slot[ch] = next_slot++;
    }

    t.header_numbered(10);
    for (const NoteStart& s : starts) {
        std::int64_t t_note_on = table.ticks[s.row];
        auto lo = end_max.begin() + static_cast<std::ptrdiff_t>(first[s.key]);
        auto hi = end_max.begin() + static_cast<std::ptrdiff_t>(first[s.key + 1]);
        auto found = std::upper_bound(lo, hi, t_note_on);
        std::int64_t t_note_off;
        if (found != hi) {
            t_note_off = end_tick[static_cast<std::size_t>(found - end_max.begin())];
        } else {
            // No end: the note lasts to the end of its own track.
            auto et = std::upper_bound(end_tracks.begin(), end_tracks.end(), s.row);
            t_note_off = et != end_tracks.end() ? table.ticks[*et] : t_note_on;
        }
        TimeAndPosition on = get_times_t_d(conv, t_note_on);
        TimeAndPosition off = get_times_t_d(conv, t_note_off);
        std::int64_t pitch = s.key % 256;
        std::int64_t chou = 0;
        key_at(conv, t_note_on, chou);  // before the first row: the key-0 names
        const auto& names = chou > 0 ? pi_dict_sharp : chou < 0 ? pi_dict_flat : pi_dict_normal;

        t.begin_row();
        t.cell(t_note_on);
        t.cell(t_note_off);
        t.out += ',';
        put_position(t.out, on.hyousi);
        t.out += ',';
        put_position(t.out, off.hyousi);
        t.cell(on.t_zettai);
        t.cell(off.t_zettai);
        t.cell(floor_div(pitch, std::int64_t{12}) - 1);
        t.cell(names[static_cast<std::size_t>(pitch % 12)]);
        t.cell(pitch);
        t.cell(slot[s.key / 256]);
        t.end_row();
    }
}

}  // namespace tactrel
