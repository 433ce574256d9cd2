#include "exports/notes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "events/event_table.hpp"
#include "midi/reader.hpp"
#include "support/smf_writer.hpp"
#include "support/timed.hpp"

using namespace smfw;
using testing_support::line_of;
using testing_support::timed;

namespace {

// d = 480, 4/4 and 120 bpm from tick 0; the leading track holds `conductor`
// and ends at 7680, track 2 holds `notes`, and track 3 `more_notes` when
// there are any.
Bytes piece(std::vector<At> conductor, std::vector<At> notes, std::vector<At> more_notes = {}) {
    conductor.insert(conductor.begin(), {at(0, time_signature(4, 2)), at(0, tempo(500000))});
    conductor.push_back(at(7680, end_of_track()));
    notes.push_back(at(7680, end_of_track()));
    if (more_notes.empty()) return smf(1, 480, {track_at(conductor), track_at(notes)});
    more_notes.push_back(at(7680, end_of_track()));
    return smf(1, 480, {track_at(conductor), track_at(notes), track_at(more_notes)});
}

std::string notes_of(const Bytes& file) {
    auto t = timed(file);
    return tactrel::note_table_text(t->table, t->conv);
}

}  // namespace

TEST(NoteTable, OneNoteWholeTable) {
    EXPECT_EQ(notes_of(piece({}, {
                                     at(960, note_on(0, 64, 100)),  // E4 on beat 3 of bar 1
                                     at(1440, note_off(0, 64)),
                                 })),
              ",0,1,2,3,4,5,6,7,8,9\n"
              "0,960,1440,1.3.0,1.4.0,1.0,1.5,4,E,64,0\n");
}

// Full columns: velocity, track, MIDI channel and the program in force on
// that channel at the note's start. Both hands on channel 0 in tracks 2 and
// 3, a program change in track 3 at 960 that counts for both from there,
// drums on channel 9 with no program.
TEST(NoteTable, FullColumnsSayWhoPlays) {
    auto t = timed(piece({},
                         {
                             at(0, note_on(0, 72, 100)),   // right hand
                             at(0, note_on(9, 36, 127)),   // drums
                             at(10, note_on(9, 36, 0)),
                             at(480, note_off(0, 72)),
                             at(960, note_on(0, 74, 80)),  // under the new program
                             at(1440, note_off(0, 74)),
                         },
                         {
                             at(0, {0xC0, 5}),             // program 5 on channel 0
                             at(0, note_on(0, 48, 60)),    // left hand
                             at(960, {0xC0, 40}),          // program 40 from tick 960
                             at(960, note_off(0, 48)),
                         }));
    EXPECT_EQ(tactrel::note_table_text(t->table, t->conv, tactrel::NoteColumns::full),
              ",0,1,2,3,4,5,6,7,8,9,10,11,12,13\n"
              "0,0,480,1.1.0,1.2.0,0.0,0.5,5,C,72,0,100,2,0,5\n"
              "1,0,10,1.1.0,1.1.10,0.0,0.010416666666666666,2,C,36,1,127,2,9,-1\n"
              "2,960,1440,1.3.0,1.4.0,1.0,1.5,5,D,74,0,80,2,0,40\n"
              "3,0,960,1.1.0,1.3.0,0.0,1.0,3,C,48,0,60,3,0,5\n");
    // The standard table is the same ten columns.
    std::string standard = tactrel::note_table_text(t->table, t->conv);
    EXPECT_EQ(line_of(standard, 1), "0,0,480,1.1.0,1.2.0,0.0,0.5,5,C,72,0");
}

TEST(NoteTable, PitchNamesFollowTheKey) {
    struct Case {
        const char* name;
        std::vector<At> key;
        int pitch;
        const char* spelled;
    };
    const std::vector<At> key_0 = {};
    const std::vector<At> sharp = {at(0, key_signature(2, false))};  // D major
    const std::vector<At> flat = {at(0, key_signature(-1, true))};   // D minor
    const Case cases[] = {
        {"key 0 mixes sharps and flats", key_0, 61, "C#"}, {"key 0", key_0, 63, "Eb"}, {"key 0", key_0, 70, "Bb"},
        {"key 0", key_0, 66, "F#"},   {"key 0", key_0, 68, "G#"},   {"key 0", key_0, 60, "C"},
        {"sharp key", sharp, 61, "C#"}, {"sharp key", sharp, 70, "A#"}, {"sharp key", sharp, 63, "D#"},
        {"sharp key", sharp, 68, "G#"}, {"flat key", flat, 61, "Db"},   {"flat key", flat, 70, "Bb"},
        {"flat key", flat, 66, "Gb"},   {"flat key", flat, 68, "Ab"},   {"flat key", flat, 71, "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.pitch));
        auto pitch = static_cast<std::uint8_t>(c.pitch);
        std::string row = line_of(notes_of(piece(c.key, {
                                                             at(0, note_on(0, pitch, 90)),
                                                             at(10, note_off(0, pitch)),
                                                         })),
                                  1);
        EXPECT_NE(row.find(std::string(",4,") + c.spelled + "," + std::to_string(c.pitch) + ","), std::string::npos)
            << row;
    }
}

TEST(NoteTable, KeyTakesEffectAtItsBarStart) {
    std::string text = notes_of(piece({at(1920, key_signature(2, false))},  // D major from bar 2
                                      {
                                          at(1919, note_on(0, 63, 90)),  // a tick before bar 2
                                          at(1920, note_off(0, 63)),
                                          at(1920, note_on(0, 63, 90)),  // on bar 2's first tick
                                          at(2400, note_off(0, 63)),
                                          at(2400, note_on(0, 0, 90)),  // note 0
                                          at(2880, note_off(0, 0)),
                                      }));
    EXPECT_EQ(line_of(text, 1), "0,1919,1920,1.4.479,2.1.0,1.9989583333333334,2.0,4,Eb,63,0");
    EXPECT_EQ(line_of(text, 2), "1,1920,2400,2.1.0,2.2.0,2.0,2.5,4,D#,63,0");
    EXPECT_EQ(line_of(text, 3), "2,2400,2880,2.2.0,2.3.0,2.5,3.0,-1,C,0,0");  // note 0 is in octave -1
    EXPECT_EQ(line_of(text, 4), "");
}

// A note is spelled by the key in force at its own start tick, wherever the
// key stands and whatever the beats-and-tempo table's rows say.
TEST(NoteTable, KeyInForceAtTheNoteStart) {
    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::string> names;  // of the notes, in order
    };
    const Case cases[] = {
        {"a key inside a bar counts from its tick",
         piece({at(2400, key_signature(2, false))},  // D major from bar 2, beat 2
               {
                   at(2399, note_on(0, 63, 90)),  // a tick before it
                   at(2400, note_off(0, 63)),
                   at(2400, note_on(0, 63, 90)),  // on its tick
                   at(2880, note_off(0, 63)),
               }),
         {"Eb", "D#"}},
        {"agreeing repeats in two tracks count once",
         piece({at(0, key_signature(-4, false))},  // A flat major, in tracks 1 and 2
               {
                   at(0, key_signature(-4, false)),
                   at(0, note_on(0, 61, 90)),
                   at(480, note_off(0, 61)),
               }),
         {"Db"}},
        {"a key before the table's first row",
         smf(1, 480, {track_at({
                         at(0, time_signature(4, 2)),        // 4/4 at tick 0
                         at(0, key_signature(2, false)),     // D major
                         at(0, note_on(0, 63, 90)),          // before the first row
                         at(1920, tempo(500000)),            // 120 bpm from bar 2: the first row
                         at(2400, note_off(0, 63)),
                         at(3840, end_of_track()),
                     })}),
         {"D#"}},
        {"a tempo row earlier in time but later in the table does not carry its key back",
         // Track 2's tempo comes last in the tempo list: its row at 960
         // stands after bar 2's row, in the key in force at 960.
         smf(1, 480, {track_at({
                          at(0, time_signature(4, 2)),        // 4/4 at tick 0
                          at(0, tempo(500000)),               // 120 bpm
                          at(1920, key_signature(2, false)),  // D major from bar 2
                          at(3840, tempo(500000)),
                          at(3840, end_of_track()),
                      }),
                      track_at({
                          at(960, tempo(1000000)),  // 60 bpm, back in bar 1
                          at(1000, note_on(0, 63, 90)),
                          at(1100, note_off(0, 63)),
                          at(3840, end_of_track()),
                      })}),
         {"Eb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = notes_of(c.file);
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_THAT(line_of(text, i + 1), testing::HasSubstr("," + c.names[i] + ",")) << "note " << i;
        }
        EXPECT_EQ(line_of(text, c.names.size() + 1), "");
    }
}

TEST(NoteTable, EndsAreTheFirstLaterCandidateInTableOrder) {
    struct Case {
        const char* name;
        std::vector<At> notes, more_notes;
        std::vector<std::string> rows;  // columns 0 and 1 of each row
    };
    const Case cases[] = {
        {"overlapping notes both end at the first later end",
         {
             at(0, note_on(0, 60, 90)),
             at(100, note_on(0, 60, 90)),  // again, before the first ends
             at(200, note_off(0, 60)),
             at(300, note_off(0, 60)),
         },
         {},
         {"0,200", "100,200"}},
        {"an end right after its note-on at the same tick makes a note of zero length",
         {
             at(0, note_off(0, 60)),  // before its note-on: does not end it
             at(0, note_on(0, 60, 90)),
             at(0, note_off(0, 60)),
             at(0, note_on(0, 60, 90)),  // struck again at the same tick
             at(50, note_off(0, 60)),
         },
         {},
         {"0,0", "0,50"}},
        {"a velocity-0 note-on at the same tick ends it",
         {
             at(100, note_on(9, 36, 100)),
             at(100, note_on(9, 36, 0)),
             at(200, note_on(9, 36, 0)),
         },
         {},
         {"100,100"}},
        {"a note-on of velocity 0 ends a note and starts none",
         {
             at(0, note_on(3, 60, 90)),
             at(40, note_on(3, 60, 0)),
         },
         {},
         {"0,40"}},
        {"other channels and pitches do not end it",
         {
             at(0, note_on(0, 60, 90)),
             at(10, note_off(1, 60)),
             at(20, note_off(0, 61)),
             at(30, note_off(0, 60)),
         },
         {},
         {"0,30"}},
        {"its own track's end comes before an earlier track's, earlier in table order",
         {
             at(0, note_off(0, 60)),  // track 2: at the start tick, so no end
             at(50, note_off(0, 60)),
         },
         {
             at(0, note_on(0, 60, 90)),  // track 3
             at(100, note_off(0, 60)),
             at(200, note_on(0, 62, 90)),
             at(300, note_off(0, 62)),
         },
         {"0,100", "200,300"}},
        {"no end in its own track: the first end with a later tick in table order",
         {
             at(0, note_off(0, 60)),  // track 2: at the start tick, so no end
             at(500, note_off(0, 60)),
         },
         {
             at(0, note_on(0, 60, 90)),  // track 3, with no end of its own
             at(200, note_on(0, 62, 90)),
             at(300, note_off(0, 62)),
         },
         {"0,500", "200,300"}},
        {"a later track's end, earlier in time, does not come first",
         {
             at(0, note_on(0, 60, 90)),  // track 2
             at(500, note_off(0, 60)),
         },
         {
             at(100, note_off(0, 60)),  // track 3
         },
         {"0,500"}},
        {"no end: the end of its own track", {at(100, note_on(0, 60, 90))}, {}, {"100,7680"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = notes_of(piece({}, c.notes, c.more_notes));
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            std::string row = line_of(text, i + 1);
            EXPECT_EQ(row.substr(row.find(',') + 1, c.rows[i].size() + 1), c.rows[i] + ",");
        }
        EXPECT_EQ(line_of(text, c.rows.size() + 1), "");
    }
}

TEST(NoteTable, ChannelSlotsFollowChannelNumbers) {
    std::vector<At> notes;
    for (int ch : {9, 2, 5, 2, 15, 0, 11, 3, 4, 7, 9}) notes.push_back(at(0, note_on(static_cast<std::uint8_t>(ch), 60, 90)));
    notes.push_back(at(10, note_off(0, 60)));
    std::string text = notes_of(piece({}, notes));
    // Channels 0 2 3 4 5 7 9 11 15 take slots 0 to 8.
    const int slots[] = {6, 1, 4, 1, 8, 0, 7, 2, 3, 5, 6};
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        std::string row = line_of(text, i + 1);
        EXPECT_EQ(row.substr(row.rfind(',') + 1), std::to_string(slots[i])) << row;
    }
    // Channels 3 and 1 only: 1 is slot 0, 3 is slot 1.
    std::string two = notes_of(piece({}, {
                                             at(0, note_on(3, 60, 90)),
                                             at(0, note_on(1, 60, 90)),
                                         }));
    EXPECT_EQ(line_of(two, 1).back(), '1');
    EXPECT_EQ(line_of(two, 2).back(), '0');
}

TEST(NoteTable, NoNotesAndNotesBeforeTheTable) {
    EXPECT_EQ(notes_of(piece({}, {at(0, note_on(0, 60, 0))})), "\"\"\n");  // a note-on of velocity 0 only
    // The table starts at bar 2 (the only tempo); a note before it is
    // spelled with the key-0 names, the one at bar 2 with key 2's.
    std::string text = notes_of(smf(1, 480, {track_at({
                                                at(0, time_signature(4, 2)),      // 4/4 at tick 0
                                                at(0, note_on(0, 63, 90)),        // before the first row
                                                at(1920, tempo(500000)),          // 120 bpm from bar 2
                                                at(1920, key_signature(2, false)),  // D major
                                                at(1920, note_on(0, 63, 90)),
                                                at(3840, note_off(0, 63)),
                                                at(3840, end_of_track()),
                                            })}));
    EXPECT_EQ(line_of(text, 1), "0,0,3840,1.1.0,3.1.0,-2.0,2.0,4,Eb,63,0");
    EXPECT_EQ(line_of(text, 2), "1,1920,3840,2.1.0,3.1.0,0.0,2.0,4,D#,63,0");
}

// The end search gives what the literal search gives: the first end
// candidate of the same channel and pitch after the note in table order
// within its own track, else the first with a greater tick through the
// whole table, else the end of its own track.
// Every other round the notes lie past 2^32 ticks, where the table holds its
// ticks in 64 bits.
TEST(NoteTable, EndSearchMatchesTheLiteralRule) {
    std::mt19937 rng(5);
    enum Kind { start, end_by_velocity_0, end_by_note_off, track_end };
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::uint64_t base = round % 2 == 1 ? std::uint64_t{1} << 32 : 0;
        struct Ev {
            std::uint64_t tick;
            int kind, channel, pitch, track;
        };
        std::vector<Ev> evs;  // in table order
        std::vector<Bytes> tracks = {track_at({
            at(0, time_signature(4, 2)),  // 4/4 at tick 0
            at(0, tempo(500000)),         // 120 bpm
            at(0, end_of_track()),
        })};
        std::uniform_int_distribution<int> tick(0, 2000), kind(start, end_by_note_off), ch(0, 1), pitch(60, 62);
        for (int tr = 2; tr <= 4; ++tr) {
            std::vector<Ev> track_evs;
            for (int k = 0; k < 40; ++k) {
                track_evs.push_back(Ev{base + static_cast<std::uint64_t>(tick(rng)), kind(rng), ch(rng), pitch(rng), tr});
            }
            std::stable_sort(track_evs.begin(), track_evs.end(), [](const Ev& a, const Ev& b) { return a.tick < b.tick; });
            track_evs.push_back(Ev{base + 2000 + static_cast<std::uint64_t>(tr), track_end, 0, 0, tr});
            std::vector<At> events;
            for (const Ev& e : track_evs) {
                auto channel = static_cast<std::uint8_t>(e.channel), note = static_cast<std::uint8_t>(e.pitch);
                events.push_back(at(e.tick, e.kind == start               ? note_on(channel, note, 90)
                                            : e.kind == end_by_velocity_0 ? note_on(channel, note, 0)
                                            : e.kind == end_by_note_off   ? note_off(channel, note)
                                                                          : end_of_track()));
                evs.push_back(e);
            }
            tracks.push_back(track_at(events));
        }
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < evs.size(); ++i) {
            if (evs[i].kind != start) continue;
            std::uint64_t end = 0;
            bool found = false;
            // In its own track the first after it in table order, at its
            // tick too; in the whole table the first with a later tick.
            for (bool own_track : {true, false}) {
                for (std::size_t k = 0; k < evs.size(); ++k) {
                    const Ev& e = evs[k];
                    if (found || (own_track && (e.track != evs[i].track || k < i))) continue;
                    if ((own_track || e.tick > evs[i].tick) && (e.kind == end_by_velocity_0 || e.kind == end_by_note_off) &&
                        e.channel == evs[i].channel && e.pitch == evs[i].pitch) {
                        end = e.tick;
                        found = true;
                    }
                }
            }
            for (std::size_t k = i + 1; !found && k < evs.size(); ++k) {
                if (evs[k].kind == track_end) {
                    end = evs[k].tick;
                    found = true;
                }
            }
            expected.push_back(std::to_string(evs[i].tick) + "," + std::to_string(end) + ",");
        }
        // 960 ticks a quarter: bars past 2^32 ticks stay within the table's
        // bound of rows.
        std::string text = notes_of(smf_of(1, 960, tracks));
        for (std::size_t n = 0; n < expected.size(); ++n) {
            std::string row = line_of(text, n + 1);
            ASSERT_EQ(row.substr(row.find(',') + 1, expected[n].size()), expected[n]) << "note " << n;
        }
        EXPECT_EQ(line_of(text, expected.size() + 1), "");
    }
}
