#include "exports/notes.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/records.hpp"

using testing_support::line_of;
using testing_support::timed;

namespace {

// d = 480, 4/4 and 120.0 from tick 0; the leading track ends at 7680.
std::string piece(const std::string& conductor, const std::string& notes) {
    return "0, 0, Header, 1, 2, 480\n"
           "1, 0, Start_track\n"
           "1, 0, Time_signature, 4, 2, 24, 8\n"
           "1, 0, Tempo, 500000\n" +
           conductor +
           "1, 7680, End_track\n"
           "2, 0, Start_track\n" +
           notes + "2, 7680, End_track\n0, 0, End_of_file\n";
}

std::string notes_of(const std::string& records) {
    auto t = timed(records);
    return tactrel::note_table_text(t->table, t->conv);
}

}  // namespace

TEST(NoteTable, OneNoteWholeTable) {
    EXPECT_EQ(notes_of(piece("", "2, 960, Note_on_c, 0, 64, 100\n2, 1440, Note_off_c, 0, 64, 0\n")),
              ",0,1,2,3,4,5,6,7,8,9\n"
              "0,960,1440,1.3.0,1.4.0,1.0,1.5,4,E,64,0\n");
}

TEST(NoteTable, PitchNamesFollowTheKey) {
    struct Case {
        const char* name;
        std::string keys;
        int pitch;
        const char* spelled;
    };
    const Case cases[] = {
        {"key 0 mixes sharps and flats", "", 61, "C#"},   {"key 0", "", 63, "Eb"},
        {"key 0", "", 70, "Bb"},                          {"key 0", "", 66, "F#"},
        {"key 0", "", 68, "G#"},                          {"sharp key", "1, 0, Key_signature, 2, \"major\"\n", 61, "C#"},
        {"sharp key", "1, 0, Key_signature, 2, \"major\"\n", 70, "A#"},
        {"sharp key", "1, 0, Key_signature, 2, \"major\"\n", 63, "D#"},
        {"flat key", "1, 0, Key_signature, -1, \"minor\"\n", 61, "Db"},
        {"flat key", "1, 0, Key_signature, -1, \"minor\"\n", 70, "Bb"},
        {"flat key", "1, 0, Key_signature, -1, \"minor\"\n", 66, "Gb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.pitch));
        std::string row = line_of(notes_of(piece(c.keys, "2, 0, Note_on_c, 0, " + std::to_string(c.pitch) +
                                                             ", 90\n2, 10, Note_off_c, 0, " + std::to_string(c.pitch) +
                                                             ", 0\n")),
                                  1);
        EXPECT_NE(row.find(std::string(",") + c.spelled + "," + std::to_string(c.pitch) + ","), std::string::npos)
            << row;
    }
}

TEST(NoteTable, KeyTakesEffectAtItsBarStart) {
    std::string text = notes_of(piece("1, 1920, Key_signature, 2, \"major\"\n",
                                      "2, 1919, Note_on_c, 0, 63, 90\n2, 1920, Note_off_c, 0, 63, 0\n"
                                      "2, 1920, Note_on_c, 0, 63, 90\n2, 2400, Note_off_c, 0, 63, 0\n"
                                      "2, 2400, Note_on_c, 0, 0, 90\n2, 2880, Note_off_c, 0, 0, 0\n"));
    EXPECT_EQ(line_of(text, 1), "0,1919,1920,1.4.479,2.1.0,1.9989583333333334,2.0,4,Eb,63,0");
    EXPECT_EQ(line_of(text, 2), "1,1920,2400,2.1.0,2.2.0,2.0,2.5,4,D#,63,0");
    EXPECT_EQ(line_of(text, 3), "2,2400,2880,2.2.0,2.3.0,2.5,3.0,-1,C,0,0");  // note 0 is in octave -1
}

TEST(NoteTable, EndsAreTheFirstLaterCandidateInTableOrder) {
    struct Case {
        const char* name;
        std::string notes;
        std::vector<std::string> rows;  // columns 0 and 1 of each row
    };
    const Case cases[] = {
        {"overlapping notes both end at the first later end",
         "2, 0, Note_on_c, 0, 60, 90\n2, 100, Note_on_c, 0, 60, 90\n2, 200, Note_off_c, 0, 60, 0\n"
         "2, 300, Note_off_c, 0, 60, 0\n",
         {"0,200", "100,200"}},
        {"an end at the start tick does not count",
         "2, 0, Note_off_c, 0, 60, 0\n2, 0, Note_on_c, 0, 60, 90\n2, 0, Note_off_c, 0, 60, 0\n"
         "2, 50, Note_off_c, 0, 60, 0\n",
         {"0,50"}},
        {"a note-on of velocity 0 is an end",
         "2, 0, Note_on_c, 3, 60, 90\n2, 40, Note_on_c, 3, 60, 0\n", {"0,40"}},
        {"other channels and pitches do not end it",
         "2, 0, Note_on_c, 0, 60, 90\n2, 10, Note_off_c, 1, 60, 0\n2, 20, Note_off_c, 0, 61, 0\n"
         "2, 30, Note_off_c, 0, 60, 0\n",
         {"0,30"}},
        {"no end: the end of its own track", "2, 100, Note_on_c, 0, 60, 90\n", {"100,7680"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = notes_of(piece("", c.notes));
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            std::string row = line_of(text, i + 1);
            EXPECT_EQ(row.substr(row.find(',') + 1, c.rows[i].size()), c.rows[i]);
        }
        EXPECT_EQ(line_of(text, c.rows.size() + 1), "");
    }
}

TEST(NoteTable, ChannelSlotsFollowChannelNumbers) {
    std::string notes;
    for (int ch : {9, 2, 5, 2, 15, 0, 11, 3, 4, 7, 9}) {
        notes += "2, 0, Note_on_c, " + std::to_string(ch) + ", 60, 90\n";
    }
    notes += "2, 10, Note_off_c, 0, 60, 0\n";
    std::string text = notes_of(piece("", notes));
    // Channels 0 2 3 4 5 7 9 11 15 take slots 0 to 8.
    const int slots[] = {6, 1, 4, 1, 8, 0, 7, 2, 3, 5, 6};
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        std::string row = line_of(text, i + 1);
        EXPECT_EQ(row.substr(row.rfind(',') + 1), std::to_string(slots[i])) << row;
    }
    // Channels 3 and 1 only: 1 is slot 0, 3 is slot 1.
    std::string two = notes_of(piece("", "2, 0, Note_on_c, 3, 60, 90\n2, 0, Note_on_c, 1, 60, 90\n"));
    EXPECT_EQ(line_of(two, 1).back(), '1');
    EXPECT_EQ(line_of(two, 2).back(), '0');
}

TEST(NoteTable, NoNotesAndNotesBeforeTheTable) {
    EXPECT_EQ(notes_of(piece("", "2, 0, Note_on_c, 0, 60, 0\n")), "\"\"\n");
    // The table starts at bar 2 (the only tempo); a note before it is
    // spelled with the key-0 names, the one at bar 2 with key 2's.
    std::string records =
        "0, 0, Header, 1, 1, 480\n1, 0, Time_signature, 4, 2, 24, 8\n1, 1920, Tempo, 500000\n"
        "1, 1920, Key_signature, 2, \"major\"\n"
        "1, 0, Note_on_c, 0, 63, 90\n1, 1920, Note_on_c, 0, 63, 90\n1, 3840, Note_off_c, 0, 63, 0\n"
        "1, 3840, End_track\n";
    std::string text = notes_of(records);
    EXPECT_EQ(line_of(text, 1), "0,0,3840,1.1.0,3.1.0,-2.0,2.0,4,Eb,63,0");
    EXPECT_EQ(line_of(text, 2), "1,1920,3840,2.1.0,3.1.0,0.0,2.0,4,D#,63,0");
}

// The end search by running maximum gives what the literal search gives:
// through the whole table in table order, the first end candidate of the same
// channel and pitch with a greater tick, else the start's own track end.
// Every other round the notes lie past 2^32 ticks, where the table holds its
// ticks in 64 bits.
TEST(NoteTable, EndSearchMatchesTheLiteralRule) {
    std::mt19937 rng(5);
    for (int round = 0; round < 30; ++round) {
        const std::int64_t base = round % 2 == 1 ? std::int64_t{1} << 32 : 0;
        auto at = [&](int tick) { return std::to_string(base + tick); };
        std::string records = "0, 0, Header, 1, 4, 96\n1, 0, Time_signature, 4, 2, 24, 8\n1, 0, Tempo, 500000\n1, 0, End_track\n";
        struct Ev {
            int track, tick, kind, channel, pitch;
        };
        std::vector<Ev> evs;
        std::uniform_int_distribution<int> tick(0, 2000), kind(0, 2), ch(0, 1), pitch(60, 62);
        for (int tr = 2; tr <= 4; ++tr) {
            std::vector<Ev> track_evs;
            for (int k = 0; k < 40; ++k) track_evs.push_back(Ev{tr, tick(rng), kind(rng), ch(rng), pitch(rng)});
            std::stable_sort(track_evs.begin(), track_evs.end(), [](const Ev& a, const Ev& b) { return a.tick < b.tick; });
            for (const Ev& e : track_evs) {
                const char* type = e.kind == 2 ? "Note_off_c" : "Note_on_c";
                int vel = e.kind == 0 ? 90 : 0;
                records += std::to_string(tr) + ", " + at(e.tick) + ", " + type + ", " +
                           std::to_string(e.channel) + ", " + std::to_string(e.pitch) + ", " + std::to_string(vel) + "\n";
                evs.push_back(e);
            }
            records += std::to_string(tr) + ", " + at(2000 + tr) + ", End_track\n";
            evs.push_back(Ev{tr, 2000 + tr, 3, 0, 0});
        }
        std::string literal = ",0,1,2,3,4,5,6,7,8,9\n";
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < evs.size(); ++i) {
            if (evs[i].kind != 0) continue;
            int end = -1;
            for (const Ev& e : evs) {
                if (e.tick > evs[i].tick && (e.kind == 1 || e.kind == 2) && e.channel == evs[i].channel &&
                    e.pitch == evs[i].pitch) {
                    end = e.tick;
                    break;
                }
            }
            for (std::size_t k = i + 1; end < 0 && k < evs.size(); ++k) {
                if (evs[k].kind == 3) end = evs[k].tick;
            }
            expected.push_back(at(evs[i].tick) + "," + at(end) + ",");
        }
        std::string text = notes_of(records);
        for (std::size_t n = 0; n < expected.size(); ++n) {
            std::string row = line_of(text, n + 1);
            ASSERT_EQ(row.substr(row.find(',') + 1, expected[n].size()), expected[n]) << "round " << round << " note " << n;
        }
    }
}
