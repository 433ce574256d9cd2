#include "exports/notes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <array>
#include <string_view>
#include <vector>

#include "error.hpp"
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

// Notes are matched by channel and pitch; both come from single bytes.
constexpr std::size_t key_count = 16 * 256;

std::uint16_t note_key(const EventTable& table, std::size_t r, std::int64_t& channel, std::int64_t& pitch) {
    channel = table.int_cell(r, 3);
    pitch = table.int_cell(r, 4);
    if (channel < 0 || channel > 15 || pitch < 0 || pitch > 255) {
        throw Error("row " + std::to_string(r) + ": note " + std::to_string(pitch) + " on channel " +
                    std::to_string(channel) + " is out of range");
    }
    return static_cast<std::uint16_t>(channel * 256 + pitch);
}

// The note table with the end candidates' ticks held as `Tick`: 32 bits
// when every tick of the table fits them.
template <class Tick>
void put_notes(const EventTable& table, const TickConversion& conv, TableText& t) {
    // A note row's key (channel and pitch) and whether it starts a note. The
    // fields come as the reader decoded them, or from the cells in one pass;
    // note_key names a fault. A note-on of velocity 0 ends a note, as MIDI
    // defines it.
    auto note_of = [&](std::size_t r, std::uint16_t& key, bool& starts) {
        RecordType type = table.types[r];
        if (type != RecordType::Note_on_c && type != RecordType::Note_off_c) return false;
        bool on = type == RecordType::Note_on_c;
        if (table.is_decoded(r)) {
            // Status << 16 | pitch << 8 | velocity: the channel and the pitch
            // side by side are the key.
            std::uint32_t f = table.channel_message(r);
            key = static_cast<std::uint16_t>((f >> 8) & 0x0FFF);
            starts = on && (f & 0xFF) != 0;
            return true;
        }
        std::int64_t v[3] = {0, 0, 0};
        if (!table.int_cells(r, 3, on ? 3 : 2, v) || v[0] < 0 || v[0] > 15 || v[1] < 0 || v[1] > 255) {
            note_key(table, r, v[0], v[1]);
            if (on) v[2] = table.int_cell(r, 5);
        }
        key = static_cast<std::uint16_t>(v[0] * 256 + v[1]);
        starts = on && v[2] != 0;
        return true;
    };

    // 1. Count the note starts and the end candidates of each (channel,
    // pitch), in table order; find the End_track rows.
    std::vector<std::size_t> first(key_count + 1, 0);
    std::vector<std::size_t> end_tracks;
    std::array<bool, 16> channel_used{};
    std::size_t start_count = 0;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        std::uint16_t key = 0;
        bool starts = false;
        if (table.types[r] == RecordType::End_track) {
            end_tracks.push_back(r);
        } else if (note_of(r, key, starts)) {
            if (starts) {
                ++start_count;
                channel_used[key / 256] = true;
            } else {
                ++first[key + 1];
            }
        }
    }
    if (start_count == 0) {
        t.header_numbered(0);
        return;
    }

    // 2. End candidates grouped by (channel, pitch), table order kept, as
    // the running maximum of their ticks. The first candidate with a greater
    // tick than a start is where that maximum first exceeds it, and there the
    // maximum is that candidate's own tick.
    for (std::size_t k = 0; k < key_count; ++k) first[k + 1] += first[k];
    // One slot more, past the groups: a start writes its tick there, where
    // nothing reads it, so that the loop has no branch on the kind of note.
    std::size_t spare = first[key_count];
    LargeVector<Tick> end_max(spare + 1);
    {
        std::vector<std::size_t> fill(first.begin(), first.end() - 1);
        for (std::size_t r = 0; r < table.rows(); ++r) {
            std::uint16_t key = 0;
            bool starts = false;
            if (note_of(r, key, starts)) {
                end_max[starts ? spare : fill[key]] = static_cast<Tick>(table.tick(r));
                fill[key] += !starts;
            }
        }
        for (std::size_t k = 0; k < key_count; ++k) {
            for (std::size_t i = first[k] + 1; i < first[k + 1]; ++i) end_max[i] = std::max(end_max[i - 1], end_max[i]);
        }
    }

    // 3. Channel slots: every distinct channel, in ascending order.
    std::array<std::int64_t, 16> slot{};
    std::int64_t next_slot = 0;
    for (std::size_t ch = 0; ch < 16; ++ch) {
        if (channel_used[ch]) slot[ch] = next_slot++;
    }

    // Notes come track by track in nearly ascending ticks, so each search
    // starts where the last one of its kind ended.
    std::vector<std::uint32_t> end_hint(key_count, 0);  // hints only: any value gives the same answer
    std::size_t on_hint = 0, off_hint = 0, key_hint = 0;

    // The note starts in table order. The next one is found before the
    // current one is written, and the memory its end search reads first is
    // asked for then: the groups lie far apart, and writing the row hides
    // the wait.
    auto next_start = [&](std::size_t from, std::uint16_t& key) {
        for (std::size_t r = from; r < table.rows(); ++r) {
            bool starts = false;
            if (note_of(r, key, starts) && starts) return r;
        }
        return table.rows();
    };

    t.header_numbered(10);
    std::uint16_t key = 0;
    for (std::size_t row = next_start(0, key), next = 0; row < table.rows(); row = next) {
        std::uint16_t next_key = 0;
        next = next_start(row + 1, next_key);
        if (next < table.rows()) __builtin_prefetch(end_max.data() + first[next_key] + end_hint[next_key]);
        std::int64_t t_note_on = table.tick(row);
        const Tick* group = end_max.data() + first[key];
        std::size_t group_size = first[key + 1] - first[key];
        std::size_t found = upper_bound_near(group, group_size, t_note_on, end_hint[key]);
        end_hint[key] = static_cast<std::uint32_t>(found);
        std::int64_t t_note_off;
        if (found != group_size) {
            t_note_off = group[found];
        } else {
            // No end: the note lasts to the end of its own track.
            auto et = std::upper_bound(end_tracks.begin(), end_tracks.end(), row);
            t_note_off = et != end_tracks.end() ? table.tick(*et) : t_note_on;
        }
        TimeAndPosition on = get_times_t_d(conv, t_note_on, on_hint);
        TimeAndPosition off = get_times_t_d(conv, t_note_off, off_hint);
        std::int64_t pitch = key % 256;
        std::int64_t chou = 0;
        key_at(conv, t_note_on, chou, key_hint);  // before the first row: the key-0 names
        const auto& names = chou > 0 ? pi_dict_sharp : chou < 0 ? pi_dict_flat : pi_dict_normal;
        std::string_view name = names[static_cast<std::size_t>(pitch % 12)];

        // The row in place: six integers, two positions, two doubles, a name.
        char* p = t.room(6 * max_int_chars + 2 * max_position_chars + 2 * max_double_chars + 16);
        p = t.write_row_number(p);
        *p++ = ',';
        p = write_int(p, t_note_on);
        *p++ = ',';
        p = write_int(p, t_note_off);
        *p++ = ',';
        p = write_position(p, on.hyousi);
        *p++ = ',';
        p = write_position(p, off.hyousi);
        *p++ = ',';
        p = write_double(p, on.t_zettai);
        *p++ = ',';
        p = write_double(p, off.t_zettai);
        *p++ = ',';
        p = write_int(p, floor_div(pitch, std::int64_t{12}) - 1);
        *p++ = ',';
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = ',';
        p = write_int(p, pitch);
        *p++ = ',';
        p = write_int(p, slot[key / 256]);
        t.done(p);
        t.end_row();
        key = next_key;
    }
}

}  // namespace

std::string note_table_text(const EventTable& table, const TickConversion& conv) {
    TableText t;
    put_note_table(table, conv, t);
    return std::string(t.text());
}

void put_note_table(const EventTable& table, const TickConversion& conv, TableText& t) {
    if (table.wide) {
        put_notes<std::int64_t>(table, conv, t);
    } else {
        put_notes<std::uint32_t>(table, conv, t);
    }
}


}  // namespace tactrel
