// The track and control tables, through the whole conversion.

#include "exports/channels.hpp"

#include <gtest/gtest.h>

#include <string>

#include "conversion.hpp"
#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;
using testing_support::read_file_text;
using testing_support::TempDir;

namespace {

// At 120 bpm and 480 ticks a quarter: a conductor track; two hands on
// channel 0, the right one changing program mid-piece and using the sustain
// pedal, the left one bending to both extremes; drums on channel 9.
Bytes band() {
    // Format 1 at 480 ticks a quarter with a 500000 µs quarter, so each tick lasts 1/960 s. Tick
    // 1440 gives 1.5 s, 1920 gives 2.0 s and 240 gives 0.25 s, as the expected end_seconds show.
    return smf(1, 480, {track_at({
                            at(0, track_name("Song")),
                            at(0, time_signature(4, 2)),
                            at(0, tempo(500000)),
                            at(0, end_of_track()),
                        }),
                        track_at({
                            at(0, track_name("Right hand")),
                            at(0, instrument_name("Piano")),
                            at(0, track_name("second name, not taken")),
                            at(0, program_change(0, 0)),
                            at(0, note_on(0, 60, 100)),
                            at(480, note_off(0, 60)),
                            at(480, control_change(0, 64, 127)),  // pedal down
                            at(960, program_change(0, 40)),       // violin
                            at(960, note_on(0, 67, 100)),
                            at(1440, note_off(0, 67)),
                            at(1440, control_change(0, 64, 0)),  // pedal up
                            at(1440, end_of_track()),
                        }),
                        track_at({
                            at(0, track_name("Left hand")),
                            at(0, pitch_bend(0, -8192)),
                            at(0, note_on(0, 48, 80)),
                            at(480, pitch_bend(0, 8191)),
                            at(1920, note_off(0, 48)),
                            at(1920, end_of_track()),
                        }),
                        track_at({
                            at(0, track_name("Drums")),
                            at(0, note_on(9, 36, 110)),
                            at(240, note_off(9, 36)),
                            at(240, end_of_track()),
                        })});
}

// The whole text of track.csv and control.csv, as read back after a conversion.
struct Tables {
    std::string track, control;
};
// Runs the full conversion into a "data" folder under a fresh temporary directory and reads both
// files back. The report is filled but never checked. With names on, the header row holds column
// names instead of column numbers.
Tables tables_of(const Bytes& file, bool names = false) {
    TempDir dir;
    tactrel::ConversionSettings settings;
    settings.header_names = names;
    tactrel::ConversionReport report;
    tactrel::convert(file, dir.path + "/data", settings, report);
    return {read_file_text(dir.path + "/data/track.csv"), read_file_text(dir.path + "/data/control.csv")};
}

}  // namespace

TEST(ChannelTables, TracksAndTheirControllers) {
    Tables t = tables_of(band());
    // The conductor row has program -1 and no channels. Right hand's program cell is 0, its first
    // change, not the later 40. The channel-9 track is named "drums" with program -1.
    EXPECT_EQ(t.track,
              ",0,1,2,3,4,5,6,7,8,9,10,11\n"
              "0,1,Song,,,-1,,0,,,,,0\n"
              "1,2,Right hand,Piano,0,0,Acoustic Grand Piano,2,0,0.0,1440,1.5,1440\n"
              "2,3,Left hand,,0,-1,,1,0,0.0,1920,2.0,1920\n"
              "3,4,Drums,,9,-1,drums,1,0,0.0,240,0.25,240\n");
    // Rows go track by track, then by tick, so track 3's rows at tick 0 come after track 2's rows
    // at 1440. Pitch bends leave number and name empty. Note events never appear here. Tick 480
    // gives position 1.2.0 and 0.5 s, shown as 0:00:50.
    EXPECT_EQ(t.control,
              ",0,1,2,3,4,5,6,7,8,9\n"
              "0,0,0.0,0:00:00,1.1.0,2,0,program,0,0,Acoustic Grand Piano\n"
              "1,480,0.5,0:00:50,1.2.0,2,0,control,64,127,sustain\n"
              "2,960,1.0,0:01:00,1.3.0,2,0,program,40,40,Violin\n"
              "3,1440,1.5,0:01:50,1.4.0,2,0,control,64,0,sustain\n"
              "4,0,0.0,0:00:00,1.1.0,3,0,pitch_bend,,-8192,\n"
              "5,480,0.5,0:00:50,1.2.0,3,0,pitch_bend,,8191,\n");
}

// One track on two channels lists both, ascending; without a channel
// message the control table is the empty table (under names, its header).
TEST(ChannelTables, ChannelsOfATrackAndNoControllers) {
    // A single track with no tempo event. Channel 9 is struck before channel 2.
    Bytes file = smf(1, 480, {track_at({
                                 at(0, note_on(9, 38, 90)),
                                 at(0, note_on(2, 64, 90)),
                                 at(480, note_off(2, 64)),
                                 at(480, note_off(9, 38)),
                                 at(480, end_of_track()),
                             })});
    Tables t = tables_of(file);
    // Channels are listed ascending and separated by spaces. Program is -1 without a program
    // change. 480 ticks still come to 0.5 s with no tempo event in the file.
    EXPECT_EQ(t.track, ",0,1,2,3,4,5,6,7,8,9,10,11\n0,1,,,2 9,-1,,2,0,0.0,480,0.5,480\n");
    // Without names, an empty table is one line holding a quoted empty cell.
    EXPECT_EQ(t.control, "\"\"\n");
    Tables named = tables_of(file, true);
    EXPECT_EQ(named.track,
              "row,track,name,instrument,channels,program,program_name,notes,start_tick,start_seconds,end_tick,"
              "end_seconds,end_of_track_tick\n0,1,,,2 9,-1,,2,0,0.0,480,0.5,480\n");
    // With names, an empty table is its header row alone.
    EXPECT_EQ(named.control, "row,tick,seconds,clock,position,track,channel,kind,number,value,name\n");
}

// A track's channels as numbers from 0 to 15, two digits from 10 on.
TEST(ChannelTables, ChannelsOfTwoDigits) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> channels;
        std::string listed;
    };
    // The last case gives the channels in descending order, so the check proves the cell is sorted
    // and not in file order.
    const Case cases[] = {
        {"the first and the drums", {0, 9}, "0 9"},
        {"ten", {10}, "10"},
        {"the drums and those after", {9, 10, 11}, "9 10 11"},
        {"the last", {15}, "15"},
        {"all from 9, given backward", {15, 14, 13, 12, 11, 10, 9}, "9 10 11 12 13 14 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body;
        // Each listed channel adds one note, pitch 60, on that channel.
        for (std::uint8_t ch : c.channels) {
            append(body, ev(0, note_on(ch, 60, 90)));  // C4 on channel ch
            append(body, ev(480, note_off(ch, 60)));
        }
        append(body, ev(0, end_of_track()));
        // A format 0 file with the single track, converted with names on.
        std::string track = tables_of(smf(0, 480, {track_of(body)}), true).track;
        // Skips the header row.
        std::size_t row = track.find('\n') + 1;
        // row, track, name, instrument, then the channels.
        std::size_t at = row;
        // Steps past four commas to reach the fifth cell, channels. For row "0,1,,,9 10 11,..."
        // the start lands on '9'.
        for (int field = 0; field < 4; ++field) at = track.find(',', at) + 1;
        // Takes the cell up to the next comma. The whole track text is printed on failure.
        EXPECT_EQ(track.substr(at, track.find(',', at) - at), c.listed) << track;
    }
}

// One number feeds both lookups. A controller without a name, such as 3 or 110, gives an empty
// string. Program names follow the General MIDI instrument list counted from 0.
TEST(ChannelTables, ControllerAndProgramNames) {
    struct Case {
        unsigned number;
        std::string_view controller, program;
    };
    const Case cases[] = {
        {0, "bank_select", "Acoustic Grand Piano"}, {1, "modulation", "Bright Acoustic Piano"},
        {7, "volume", "Clavi"},                     {10, "pan", "Music Box"},
        {11, "expression", "Vibraphone"},           {3, "", "Honky-tonk Piano"},
        {38, "data_entry_lsb", "Synth Bass 1"},      {64, "sustain", "Soprano Sax"},
        {66, "sostenuto", "Tenor Sax"},          {67, "soft", "Baritone Sax"},
        {91, "reverb", "Pad 4 (choir)"},            {101, "rpn_msb", "FX 6 (goblins)"},
        {110, "", "Fiddle"},                        {120, "all_sound_off", "Guitar Fret Noise"},
        {127, "poly_on", "Gunshot"},
    };
    // Each number is checked as a controller and as a program, and the trace shows which one
    // failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(tactrel::controller_name(c.number), c.controller);
        EXPECT_EQ(tactrel::program_name(c.number), c.program);
    }
}
