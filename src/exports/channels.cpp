/*
 * Builds two export tables from an EventTable: a summary row for each track and a list of the
 * channel messages that are not notes. It also supplies the program and controller names those
 * tables print. put_track_table scans each track's rows between consecutive track_starts for its
 * first title, first instrument name, first program and End_track tick. It then joins these with
 * note totals computed elsewhere and passed in as `notes`. put_control_table walks every row once
 * in table order, converts each control row's tick to seconds, clock and bar position, and uses a
 * TrackCounter for track numbers because the rows arrive in ascending order. Both are sink
 * templates, explicitly instantiated for four sink types at the end.
 */
#include "exports/channels.hpp"

#include <array>
#include <string>

#include "events/frame_columns.hpp"

namespace tactrel {
namespace {

// Indexed directly by program number 0-127; program_name keeps larger values from reading past the
// end.
constexpr std::array<std::string_view, 128> program_names = {
    "Acoustic Grand Piano", "Bright Acoustic Piano", "Electric Grand Piano", "Honky-tonk Piano",
    "Electric Piano 1", "Electric Piano 2", "Harpsichord", "Clavi",
    "Celesta", "Glockenspiel", "Music Box", "Vibraphone",
    "Marimba", "Xylophone", "Tubular Bells", "Dulcimer",
    "Drawbar Organ", "Percussive Organ", "Rock Organ", "Church Organ",
    "Reed Organ", "Accordion", "Harmonica", "Tango Accordion",
    "Acoustic Guitar (nylon)", "Acoustic Guitar (steel)", "Electric Guitar (jazz)", "Electric Guitar (clean)",
    "Electric Guitar (muted)", "Overdriven Guitar", "Distortion Guitar", "Guitar harmonics",
    "Acoustic Bass", "Electric Bass (finger)", "Electric Bass (pick)", "Fretless Bass",
    "Slap Bass 1", "Slap Bass 2", "Synth Bass 1", "Synth Bass 2",
    "Violin", "Viola", "Cello", "Contrabass",
    "Tremolo Strings", "Pizzicato Strings", "Orchestral Harp", "Timpani",
    "String Ensemble 1", "String Ensemble 2", "SynthStrings 1", "SynthStrings 2",
    "Choir Aahs", "Voice Oohs", "Synth Voice", "Orchestra Hit",
    "Trumpet", "Trombone", "Tuba", "Muted Trumpet",
    "French Horn", "Brass Section", "SynthBrass 1", "SynthBrass 2",
    "Soprano Sax", "Alto Sax", "Tenor Sax", "Baritone Sax",
    "Oboe", "English Horn", "Bassoon", "Clarinet",
    "Piccolo", "Flute", "Recorder", "Pan Flute",
    "Blown Bottle", "Shakuhachi", "Whistle", "Ocarina",
    "Lead 1 (square)", "Lead 2 (sawtooth)", "Lead 3 (calliope)", "Lead 4 (chiff)",
    "Lead 5 (charang)", "Lead 6 (voice)", "Lead 7 (fifths)", "Lead 8 (bass + lead)",
    "Pad 1 (new age)", "Pad 2 (warm)", "Pad 3 (polysynth)", "Pad 4 (choir)",
    "Pad 5 (bowed)", "Pad 6 (metallic)", "Pad 7 (halo)", "Pad 8 (sweep)",
    "FX 1 (rain)", "FX 2 (soundtrack)", "FX 3 (crystal)", "FX 4 (atmosphere)",
    "FX 5 (brightness)", "FX 6 (goblins)", "FX 7 (echoes)", "FX 8 (sci-fi)",
    "Sitar", "Banjo", "Shamisen", "Koto",
    "Kalimba", "Bag pipe", "Fiddle", "Shanai",
    "Tinkle Bell", "Agogo", "Steel Drums", "Woodblock",
    "Taiko Drum", "Melodic Tom", "Synth Drum", "Reverse Cymbal",
    "Guitar Fret Noise", "Breath Noise", "Seashore", "Bird Tweet",
    "Telephone Ring", "Helicopter", "Applause", "Gunshot",
};

// Controllers 0-31 and, as their least significant bytes, 32-63.
constexpr std::array<std::string_view, 32> coarse_controllers = {
    "bank_select", "modulation", "breath", "", "foot", "portamento_time", "data_entry", "volume",
    "balance", "", "pan", "expression", "effect_control_1", "effect_control_2", "", "",
    "general_purpose_1", "general_purpose_2", "general_purpose_3", "general_purpose_4", "", "", "", "",
    "", "", "", "", "", "", "", "",
};
// Entry i is the least significant byte partner of coarse_controllers[i]; controller_name reaches
// it as c - 32, so 39 gives "volume_lsb".
constexpr std::array<std::string_view, 32> fine_controllers = {
    "bank_select_lsb", "modulation_lsb", "breath_lsb", "", "foot_lsb", "portamento_time_lsb", "data_entry_lsb",
    "volume_lsb", "balance_lsb", "", "pan_lsb", "expression_lsb", "effect_control_1_lsb", "effect_control_2_lsb",
    "", "", "general_purpose_1_lsb", "general_purpose_2_lsb", "general_purpose_3_lsb", "general_purpose_4_lsb",
    "", "", "", "", "", "", "", "", "", "", "", "",
};
// Controllers 64-127, indexed by c - 64: 64 gives "sustain" and 120 gives "all_sound_off".
constexpr std::array<std::string_view, 64> upper_controllers = {
    "sustain", "portamento", "sostenuto", "soft", "legato", "hold_2", "sound_variation", "timbre",
    "release_time", "attack_time", "brightness", "decay_time", "vibrato_rate", "vibrato_depth", "vibrato_delay",
    "sound_controller_10", "general_purpose_5", "general_purpose_6", "general_purpose_7", "general_purpose_8",
    "portamento_control", "", "", "", "high_resolution_velocity", "", "", "reverb", "tremolo", "chorus", "detune",
    "phaser", "data_increment", "data_decrement", "nrpn_lsb", "nrpn_msb", "rpn_lsb", "rpn_msb", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "all_sound_off", "reset_all_controllers", "local_control", "all_notes_off", "omni_off", "omni_on", "mono_on",
    "poly_on",
};

// The record types the track table reads.
constexpr auto track_facts = [] {
    // One flag per record kind, indexed by the enum's value and filled at compile time, so the row
    // loop tests membership with a single lookup instead of four comparisons.
    std::array<bool, record_kinds.size()> is{};
    for (RecordType t : {RecordType::Title_t, RecordType::Instrument_name_t, RecordType::Program_c, RecordType::End_track}) {
        is[static_cast<std::size_t>(t)] = true;
    }
    return is;
}();

// The track of each row, for rows visited in order.
struct TrackCounter {
    std::span<const std::size_t> starts;
    // Only moves forward, so `of` must be called with non-decreasing rows; an earlier row after a
    // later one would get the later row's track.
    std::size_t next = 0;
    // Counts the track starts at or before `row`, which is the track numbered from 1, or 0 before
    // any start. For example, with starts {0, 5}, row 3 gives 1 and row 7 gives 2.
    std::int64_t of(std::size_t row) {
        while (next < starts.size() && starts[next] <= row) ++next;
        return static_cast<std::int64_t>(next);
    }
};

}  // namespace

// Values of 128 and above return the empty name instead of indexing past the table.
std::string_view program_name(unsigned program) { return program < 128 ? program_names[program] : ""; }

// Splits 0-127 over three tables: 7 gives "volume", 39 gives "volume_lsb", 64 gives "sustain", and
// 128 or above gives empty.
std::string_view controller_name(unsigned c) {
    if (c < 32) return coarse_controllers[c];
    if (c < 64) return fine_controllers[c - 32];
    return c < 128 ? upper_controllers[c - 64] : "";
}

template <class Sink>
void put_track_table(const EventTable& table, const TickConversion& conv, std::span<const TrackNotes> notes,
                     TextDecoder& decoder, Sink& t) {
    std::span<const std::size_t> starts = table.track_starts();
    // A table with no tracks gets a header of zero columns and no rows.
    if (starts.empty()) {
        t.header(0);
        return;
    }
    // Twelve columns, matching the twelve cells each row below writes.
    t.header(12);
    // One hint is reused for every tick conversion of the table, so each lookup starts near the
    // previous one.
    std::size_t hint = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // 1. The track's first name, instrument and program, and its end.
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] : table.rows();
        std::string name, instrument;
        bool named = false, instrumented = false;
        int program = -1;
        std::int64_t end_tick = 0;
        for (std::size_t r = starts[k]; r < end; ++r) {
            RecordType type = table.type(r);
            if (!track_facts[static_cast<std::size_t>(type)]) continue;  // most rows: one look
            // The flags and `program < 0` keep only the first title, instrument name and program.
            // End_track has no such guard, so the last End_track row in the track sets end_tick.
            if (type == RecordType::Title_t && !named) {
                name = decode_text(decoder, table.text_bytes(r));
                named = true;
            } else if (type == RecordType::Instrument_name_t && !instrumented) {
                instrument = decode_text(decoder, table.text_bytes(r));
                instrumented = true;
            } else if (type == RecordType::Program_c && program < 0) {
                // The program number is stored in the pitch column.
                program = static_cast<int>(table.pitch(r));
            } else if (type == RecordType::End_track) {
                end_tick = table.tick(r);
            }
        }
        // 2. Its notes.
        TrackNotes n = k < notes.size() ? notes[k] : TrackNotes{};
        // Lists the set bits of the 16-bit channel mask in ascending decimal; a mask with bits 0,
        // 9 and 10 set gives "0 9 10".
        std::string channels;
        for (unsigned c = 0; c < 16; ++c) {
            if (!(n.channels >> c & 1u)) continue;
            if (!channels.empty()) channels.push_back(' ');
            // Channels 10-15 are written as '1' followed by c % 10, so 12 becomes "12".
            if (c >= 10) channels.push_back('1');
            channels.push_back(static_cast<char>('0' + c % 10));
        }
        // Only a mask of exactly bit 9 gives "drums"; notes on channel 9 plus any other channel
        // fall back to the program name, which is empty when the track has no program.
        std::string_view sound = n.channels == 1u << 9 ? "drums" : program >= 0 ? program_name(unsigned(program)) : "";

        using namespace cell_room;
        auto w = open_row(t, 7 * integer + 2 * real);
        w.integer(static_cast<std::int64_t>(k + 1));
        w.text(name);
        w.text(instrument);
        w.text(channels);
        // -1 when the track has no Program_c row.
        w.integer(program);
        w.text(sound);
        w.integer(static_cast<std::int64_t>(n.notes));
        // A track without notes gets four empty cells, which keeps the last column aligned.
        if (n.notes > 0) {
            w.integer(n.first_start);
            w.real(get_times_t_d(conv, n.first_start, hint).t_zettai);
            w.integer(n.last_end);
            w.real(get_times_t_d(conv, n.last_end, hint).t_zettai);
        } else {
            for (int i = 0; i < 4; ++i) w.empty();
        }
        // Stays 0 when the track has no End_track row.
        w.integer(end_tick);
        w.end_row();
    }
}

template <class Sink>
void put_control_table(const EventTable& table, const TickConversion& conv, Sink& t) {
    // The header is written at the first control row, so the ten-column header appears only when
    // there is at least one row.
    bool any = false;
    std::size_t hint = 0;
    // Valid because r only increases in this loop, as TrackCounter requires.
    TrackCounter tracks{table.track_starts()};
    for (std::size_t r = 0; r < table.rows(); ++r) {
        RecordType type = table.type(r);
        if (!is_control(type)) continue;
        if (!any) {
            t.header(10);
            any = true;
        }
        std::int64_t tick = table.tick(r);
        TimeAndPosition tp = get_times_t_d(conv, tick, hint);
        using namespace cell_room;
        auto w = open_row(t, 5 * integer + real + clock + position + 2 * short_text);
        w.integer(tick);
        w.real(tp.t_zettai);
        w.clock(tp.t_zettai);
        w.position(tp.hyousi.bar, tp.hyousi.beat, tp.hyousi.offset);
        w.integer(tracks.of(r));
        w.integer(table.channel(r));
        // The message's two data bytes, held in the pitch and velocity columns.
        unsigned d1 = table.pitch(r), d2 = table.velocity(r);
        switch (type) {
            case RecordType::Control_c:
                plain_text(w, "control");
                w.integer(d1);
                w.integer(d2);
                plain_text(w, controller_name(d1));
                break;
            case RecordType::Program_c:
                plain_text(w, "program");
                w.integer(d1);
                // Program changes carry the same number in both the number and the value column.
                w.integer(d1);
                w.text(program_name(d1));
                break;
            case RecordType::Pitch_bend_c:
                plain_text(w, "pitch_bend");
                w.empty();
                // d1 holds the low 7 bits and d2 the high 7 bits, centred on 8192. For example, d1
                // = 0 and d2 = 64 gives 0, both 0 gives -8192, and both 127 gives 8191.
                w.integer(static_cast<std::int64_t>(d1 | d2 << 7) - 8192);
                w.empty();
                break;
            case RecordType::Channel_aftertouch_c:
                plain_text(w, "channel_pressure");
                w.empty();
                w.integer(d1);
                w.empty();
                break;
            // Every control kind not matched above is written as key_pressure, with the key and
            // its pressure.
            default:  // Poly_aftertouch_c
                plain_text(w, "key_pressure");
                w.integer(d1);
                w.integer(d2);
                w.empty();
                break;
        }
        w.end_row();
    }
    // With no control rows at all, the result is the empty table.
    if (!any) t.header(0);
}

// Explicit instantiations let other files link to these templates, which are defined only here,
// for the four sink types.
template void put_track_table(const EventTable&, const TickConversion&, std::span<const TrackNotes>, TextDecoder&,
                              TableText&);
template void put_track_table(const EventTable&, const TickConversion&, std::span<const TrackNotes>, TextDecoder&,
                              CsvAndTypedSinks&);
template void put_track_table(const EventTable&, const TickConversion&, std::span<const TrackNotes>, TextDecoder&,
                              TypedRowSink&);
template void put_track_table(const EventTable&, const TickConversion&, std::span<const TrackNotes>, TextDecoder&,
                              ColumnSink&);
template void put_control_table(const EventTable&, const TickConversion&, TableText&);
template void put_control_table(const EventTable&, const TickConversion&, CsvAndTypedSinks&);
template void put_control_table(const EventTable&, const TickConversion&, TypedRowSink&);
template void put_control_table(const EventTable&, const TickConversion&, ColumnSink&);

}  // namespace tactrel
