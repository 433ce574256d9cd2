#include "views/roll_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "exports/texts.hpp"
#include "support/smf_writer.hpp"
#include "support/timed.hpp"
#include "views/piano_roll.hpp"
#include "views/roll_font.hpp"

using namespace smfw;
using tactrel::LabelKind;
using tactrel::PianoRoll;
using tactrel::PlacedLabel;
using tactrel::RollLayout;

namespace {

// A file through the stages of a run up to the picture's roll: the real
// reader, the musical time, the note table, the texts decoded as the
// tables decode them.
PianoRoll roll_of(const Bytes& file, const std::string& name = "song.mid") {
    auto t = testing_support::timed(file);
    tactrel::TableText text;
    std::vector<tactrel::NoteRow> notes;
    tactrel::put_note_table(t->table, t->conv, tactrel::NoteColumns::standard, text, &notes);
    tactrel::TextDecoder decoder = tactrel::open_text_decoder(tactrel::decide_text_encoding(tactrel::text_pool(t->table)));
    std::int64_t end = 0;
    for (std::size_t r = 0; r < t->table.rows(); ++r) {
        if (t->table.type(r) == tactrel::RecordType::End_track) end = std::max(end, t->table.tick(r));
    }
    return tactrel::piano_roll_of(t->table, t->grid, t->beats, notes, tactrel::lyric_source(t->table), decoder, end,
                                  name);
}

std::vector<const PlacedLabel*> labels_of(const RollLayout& lay, LabelKind kind) {
    std::vector<const PlacedLabel*> out;
    for (const PlacedLabel& l : lay.labels) {
        if (l.kind == kind) out.push_back(&l);
    }
    return out;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

// Two bars of 4/4 at 480 ticks a quarter: C4 loud at the start, C5 soft a
// half note later, a marker at bar 2, a lyric on beat 3 of bar 1.
Bytes two_bars() {
    return smf(0, 480, {track({
                           ev(0, time_signature(4, 2)),   // 4/4
                           ev(0, note_on(0, 60, 127)),    // C4 at 1.1.0
                           ev(960, lyric("la")),          // at 1.3.0
                           ev(0, note_on(0, 72, 1)),      // C5 at 1.3.0, velocity 1
                           ev(960, marker("Verse")),      // at 2.1.0
                           ev(0, note_off(0, 60)),
                           ev(0, note_off(0, 72)),
                           ev(1920, end_of_track()),
                       })});
}

}  // namespace

TEST(RollLayout, PitchUpwardVelocityAsOpacity) {
    PianoRoll roll = roll_of(two_bars());
    RollLayout lay = tactrel::lay_out_piano_roll(roll);
    ASSERT_EQ(lay.pieces.size(), 2u);
    const auto& c4 = roll.notes[lay.unison[lay.pieces[0].first]].pitch == 60 ? lay.pieces[0] : lay.pieces[1];
    const auto& c5 = &c4 == &lay.pieces[0] ? lay.pieces[1] : lay.pieces[0];
    EXPECT_LT(c5.y, c4.y);
    EXPECT_DOUBLE_EQ(c4.y - c5.y, 12 * lay.row_px);
    EXPECT_DOUBLE_EQ(c4.opacity, 1.0);
    EXPECT_NEAR(c5.opacity, 0.25 + 0.75 / 127, 1e-9);
    // C5 starts half a 160-unit bar after C4.
    EXPECT_DOUBLE_EQ(c5.x0 - c4.x0, 80);
}

TEST(RollLayout, MarkerAndLyricWhereTheyHappen) {
    PianoRoll roll = roll_of(two_bars());
    RollLayout lay = tactrel::lay_out_piano_roll(roll);
    auto markers = labels_of(lay, LabelKind::marker), lyrics = labels_of(lay, LabelKind::lyric);
    ASSERT_EQ(markers.size(), 1u);
    ASSERT_EQ(lyrics.size(), 1u);
    ASSERT_EQ(lay.bars.size(), 2u);
    EXPECT_EQ(markers[0]->text, "Verse");
    EXPECT_DOUBLE_EQ(markers[0]->x, lay.bars[1].x);
    EXPECT_EQ(lyrics[0]->text, "la");
    EXPECT_DOUBLE_EQ(lyrics[0]->x, lay.bars[0].x + lay.bars[0].width / 2);
    // Markers on the row above the lyrics, both above the notes.
    EXPECT_LT(markers[0]->baseline, lyrics[0]->baseline);
    EXPECT_LT(lyrics[0]->baseline, lay.systems[0].roll_top);
}

TEST(RollLayout, KeysNamedFromTheirSignatureAndMode) {
    struct Case {
        const char* name;
        std::int8_t sharps;
        bool minor;
        const char* expected;
    };
    const Case cases[] = {
        // Spelled as the note table spells the notes under them.
        {"two sharps, major", 2, false, "D major"},   {"five flats, minor", -5, true, "Bb minor"},
        {"none, major", 0, false, "C major"},         {"none, minor", 0, true, "A minor"},
        {"seven sharps, major", 7, false, "C# major"}, {"six sharps, minor", 6, true, "D# minor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PianoRoll roll = roll_of(smf(0, 480, {track({
                                                 ev(0, key_signature(c.sharps, c.minor)),
                                                 ev(0, note_on(0, 60, 100)),
                                                 ev(480, note_off(0, 60)),
                                                 ev(0, end_of_track()),
                                             })}));
        RollLayout lay = tactrel::lay_out_piano_roll(roll);
        auto changes = labels_of(lay, LabelKind::change);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0]->text, std::string("4/4  ♩=120  ") + c.expected);
    }
    // Before the first key signature there is none.
    PianoRoll roll = roll_of(two_bars());
    ASSERT_FALSE(roll.changes.empty());
    EXPECT_EQ(roll.changes[0].text, "4/4  ♩=120  no key");
}

TEST(RollLayout, TitleIsTheFileNameThenTheSequenceName) {
    auto file = [](const char* first_track_name) {
        return smf(1, 480, {track({ev(0, track_name(first_track_name)), ev(0, track_name("second name")),
                                   ev(0, end_of_track())}),
                            track({ev(0, track_name("piano")), ev(0, note_on(0, 60, 100)), ev(480, note_off(0, 60)),
                                   ev(0, end_of_track())})});
    };
    EXPECT_EQ(roll_of(file("Für Elise"), "elise.mid").title, "elise.mid — Für Elise");
    EXPECT_EQ(roll_of(file(""), "elise.mid").title, "elise.mid");
    // A karaoke file's "@T" before its song's name is no part of it.
    EXPECT_EQ(roll_of(file("@TTwinkle, Twinkle, Little Star"), "twinkle.kar").title,
              "twinkle.kar — Twinkle, Twinkle, Little Star");
    EXPECT_EQ(roll_of(two_bars(), "two.mid").title, "two.mid");  // no name at all
    // A name in the second track only names that track, not the sequence.
    auto unnamed = smf(1, 480, {track({ev(0, tempo(500000)), ev(0, end_of_track())}),
                                track({ev(0, track_name("piano")), ev(0, note_on(0, 60, 100)), ev(480, note_off(0, 60)),
                                       ev(0, end_of_track())})});
    EXPECT_EQ(roll_of(unnamed, "two.mid").title, "two.mid");
}

// A note held over 20 bars of 4/4, eight bars a system: one piece in each of
// the three systems it spans, the first not continued.
TEST(RollLayout, LongNoteOnePieceEachSystemItSpans) {
    PianoRoll roll = roll_of(smf(0, 480, {track({
                                             ev(0, note_on(0, 60, 100)),
                                             ev(20 * 1920, note_off(0, 60)),
                                             ev(0, end_of_track()),
                                         })}));
    RollLayout lay = tactrel::lay_out_piano_roll(roll);
    ASSERT_EQ(lay.systems.size(), 3u);
    ASSERT_EQ(lay.pieces.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(lay.pieces[k].system, k);
        EXPECT_EQ(lay.pieces[k].continued, k > 0);
        EXPECT_DOUBLE_EQ(lay.pieces[k].x0, lay.systems[k].left + (k == 0 ? 0 : 0));
    }
    EXPECT_DOUBLE_EQ(lay.pieces[2].x1, lay.bars[19].x + lay.bars[19].width);
}

// 100 notes of a 32/4 meter held for 20,000 bars (a bar a system): drawn up
// to the bound, never past it, with the line that says where it stops.
TEST(RollLayout, HeldNotesOfAWideMeterStayWithinTheBound) {
    std::vector<At> events = {at(0, time_signature(32, 2))};
    for (int i = 0; i < 100; ++i) events.push_back(at(0, note_on(0, static_cast<std::uint8_t>(20 + i), 100)));
    for (int i = 0; i < 100; ++i) events.push_back(at(20000u * 32 * 480, note_off(0, static_cast<std::uint8_t>(20 + i))));
    events.push_back(at(20000u * 32 * 480, end_of_track()));
    PianoRoll roll = roll_of(smf(0, 480, {track_at(events)}));
    ASSERT_EQ(roll.notes.size(), 100u);
    struct Case {
        const char* name;
        tactrel::RollBounds bounds;
    };
    const Case cases[] = {{"the picture's bound", {}}, {"1 MB and 10,000 elements", {1 << 20, 10000}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RollLayout lay = tactrel::lay_out_piano_roll(roll, c.bounds);
        std::string svg = tactrel::write_piano_roll(lay);
        EXPECT_LE(svg.size(), c.bounds.bytes);
        EXPECT_LE(count(svg, "<"), c.bounds.elements);
        EXPECT_GT(lay.bars.size(), 10u);
        EXPECT_LT(lay.bars.size(), roll.bars.size());
        EXPECT_EQ(lay.pieces.size(), 100 * lay.systems.size());  // a piece a note a system, no more
        EXPECT_NE(lay.stopped.find("Drawn to the end of bar " + std::to_string(lay.bars.size()) + " of 20000"),
                  std::string::npos);
        EXPECT_EQ(count(svg, "<text class=\"status\""), 1u);
    }
}

// Two verses sung at the same ticks, words close together: every word in
// a row of its own or shortened with "…" before the next one in its row,
// never overlapping, and the whole word kept for its <title>.
TEST(RollLayout, LyricsNeverOverlap) {
    std::vector<At> events = {at(0, time_signature(4, 2))};
    const char* verse1[] = {"Schöne", "Götterfunken", "Tochter", "aus", "Elysium", "wir", "betreten"};
    const char* verse2[] = {"Deine", "Zauber", "binden", "wieder", "was", "die", "Mode"};
    for (int i = 0; i < 7; ++i) {
        events.push_back(at(static_cast<std::uint64_t>(i) * 120, lyric(verse1[i])));
        events.push_back(at(static_cast<std::uint64_t>(i) * 120, lyric(verse2[i])));
        events.push_back(at(static_cast<std::uint64_t>(i) * 120, lyric("und")));
    }
    events.push_back(at(3840, end_of_track()));
    PianoRoll roll = roll_of(smf(0, 480, {track_at(events)}));
    RollLayout lay = tactrel::lay_out_piano_roll(roll);
    auto lyrics = labels_of(lay, LabelKind::lyric);
    ASSERT_EQ(lyrics.size(), 21u);
    std::size_t shortened = 0;
    for (std::size_t i = 0; i < lyrics.size(); ++i) {
        const PlacedLabel& a = *lyrics[i];
        if (a.text != a.whole) {
            ++shortened;
            EXPECT_TRUE(a.text.empty() || a.text.ends_with("…")) << a.text;
            EXPECT_TRUE(a.whole.starts_with(a.text.substr(0, a.text.size() >= 3 ? a.text.size() - 3 : 0)));
        }
        for (std::size_t j = i + 1; j < lyrics.size(); ++j) {
            const PlacedLabel& b = *lyrics[j];
            if (a.baseline != b.baseline || a.text.empty() || b.text.empty()) continue;
            double a_end = a.text_x + tactrel::text_width(a.text, tactrel::Font::lyric);
            double b_end = b.text_x + tactrel::text_width(b.text, tactrel::Font::lyric);
            SCOPED_TRACE(a.whole + " / " + b.whole);
            EXPECT_TRUE(a_end <= b.text_x || b_end <= a.text_x);
        }
    }
    EXPECT_GT(shortened, 0u);
    std::vector<double> rows;
    for (const PlacedLabel* l : lyrics) rows.push_back(l->baseline);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(std::unique(rows.begin(), rows.end()) - rows.begin(), 3);
}

// A rubato tempo map, a change every 32nd note: one row of changes; those
// with no room are tick marks that keep their text for the <title>.
TEST(RollLayout, ChangesInOneRowTickMarksWhereNoRoom) {
    std::vector<At> events;
    for (std::uint64_t t = 0; t < 3840; t += 60) events.push_back(at(t, tempo(static_cast<std::uint32_t>(400000 + 100 * t))));
    events.push_back(at(3840, end_of_track()));
    PianoRoll roll = roll_of(smf(0, 480, {track_at(events)}));
    RollLayout lay = tactrel::lay_out_piano_roll(roll);
    auto changes = labels_of(lay, LabelKind::change);
    ASSERT_EQ(changes.size(), 64u);
    std::size_t ticks = 0;
    for (const PlacedLabel* l : changes) {
        EXPECT_EQ(l->baseline, changes[0]->baseline);
        EXPECT_FALSE(l->whole.empty());
        ticks += l->text.empty();
    }
    EXPECT_GT(ticks, 0u);
    EXPECT_LT(ticks, changes.size());
    std::string svg = tactrel::write_piano_roll(lay);
    EXPECT_EQ(count(svg, "class=\"change-tick\""), ticks);
    EXPECT_EQ(count(svg, "class=\"change\""), changes.size() - ticks);
}

// The same pitch struck twice at once (two tracks doubling a line): one
// rectangle, both notes in its <title>.
TEST(RollLayout, UnisonDrawnOnceWithBothInItsTitle) {
    PianoRoll roll = roll_of(smf(1, 480, {track({ev(0, note_on(0, 64, 100)), ev(480, note_off(0, 64)),
                                                 ev(0, end_of_track())}),
                                          track({ev(0, note_on(1, 64, 90)), ev(960, note_off(1, 64)),
                                                 ev(0, note_on(1, 65, 90)), ev(480, note_off(1, 65)),
                                                 ev(0, end_of_track())})}));
    RollLayout lay = tactrel::lay_out_piano_roll(roll);
    ASSERT_EQ(roll.notes.size(), 3u);
    ASSERT_EQ(lay.pieces.size(), 2u);
    EXPECT_EQ(lay.pieces[0].count + lay.pieces[1].count, 3u);
    std::string svg = tactrel::write_piano_roll(lay);
    EXPECT_NE(svg.find("<title>E4 at 1.1.0, 1 beat, velocity 100, track 1; E4 at 1.1.0, 2 beats, velocity 90, track 2</title>"),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("<title>F4 at 1.3.0, 1 beat, velocity 90, track 2</title>"), std::string::npos);
}

// Names at 9 px at least, where they fit; every note carries its <title>.
TEST(RollLayout, NamesLegibleAndEveryNoteTitled) {
    EXPECT_GE(tactrel::style_of(tactrel::Font::name).size, 9);
    PianoRoll roll = roll_of(two_bars());
    std::string svg = tactrel::write_piano_roll(tactrel::lay_out_piano_roll(roll));
    EXPECT_NE(svg.find(".name{font-size:9px"), std::string::npos);
    EXPECT_EQ(count(svg, "<rect class=\"note\""), 2u);
    EXPECT_EQ(count(svg, "\"><title>C"), 2u);
    EXPECT_NE(svg.find(">C4</text>"), std::string::npos);
    EXPECT_NE(svg.find(">C5</text>"), std::string::npos);
}

// A tempo as the beats-and-tempo table rounds it, without a point for a
// whole one.
TEST(RollLayout, TempoAsTheTableRoundsIt) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {625000, "♩=96"}, {867303, "♩=69.18"}, {461538, "♩=130"}, {768000, "♩=78.12"}, {153600, "♩=390.63"},
    };
    for (auto [us, expected] : cases) {
        SCOPED_TRACE(expected);
        PianoRoll roll = roll_of(smf(0, 480, {track({ev(0, tempo(us)), ev(0, key_signature(0, false)),
                                                     ev(0, note_on(0, 60, 100)), ev(480, note_off(0, 60)),
                                                     ev(0, end_of_track())})}));
        ASSERT_FALSE(roll.changes.empty());
        EXPECT_EQ(roll.changes[0].text, std::string("4/4  ") + expected + "  C major");
    }
}

// Karaoke syllables, eighth notes apart as in a song: drawn without their
// "/" and "\\" marks; each line's syllables on one row, a syllable that
// does not fit at its tick right after the one before it; a text at the
// tick of a syllable (a karaoke file's "DURATION") takes another row and
// leaves the line on its own.
TEST(RollLayout, KaraokeLinesOneRowEachWithoutTheirMarks) {
    const char* syllables[] = {"\\Sur ", "le ", "pont ", "d'A", "vi", "gnon, ",     // line 1
                               "/L'on ", "y ",  "dan",   "se, ", "l'on ", "y "};  // line 2
    std::vector<At> events = {
        at(0, time_signature(4, 2)),             // 4/4
        at(0, text("@KMIDI KARAOKE FILE")),      // a karaoke file: its Text_t syllables are the lyrics
        at(0, note_on(0, 60, 100)),
    };
    for (std::size_t i = 0; i < std::size(syllables); ++i) {
        events.push_back(at(240 * i, text(syllables[i])));
        if (i == 0) events.push_back(at(0, text("DURATION: 46")));
    }
    events.push_back(at(3840, note_off(0, 60)));
    events.push_back(at(3840, end_of_track()));
    PianoRoll roll = roll_of(smf(0, 480, {track_at(events)}), "avignon.kar");
    RollLayout lay = tactrel::lay_out_piano_roll(roll);
    auto lyrics = labels_of(lay, LabelKind::lyric);
    ASSERT_EQ(lyrics.size(), std::size(syllables) + 1);
    EXPECT_EQ(lyrics[1]->text, "DURATION: 46");
    EXPECT_NE(lyrics[1]->baseline, lyrics[0]->baseline);
    lyrics.erase(lyrics.begin() + 1);
    for (std::size_t i = 0; i < lyrics.size(); ++i) {
        SCOPED_TRACE(syllables[i]);
        const std::string& t = lyrics[i]->text;
        EXPECT_TRUE(t.empty() || (t[0] != '/' && t[0] != '\\')) << t;
        std::size_t first = i < 6 ? 0 : 6;
        EXPECT_EQ(lyrics[i]->baseline, lyrics[first]->baseline);
        if (i != first) {
            EXPECT_GE(lyrics[i]->text_x, lyrics[i - 1]->text_x);
        }
    }
    EXPECT_EQ(lyrics[0]->text, "Sur ");
    EXPECT_EQ(lyrics[6]->text, "L'on ");
}

// A note on the drums (channel 9) is never named: its pitch names an
// instrument, not a note. The same note on any other channel is.
TEST(RollLayout, DrumNotesAreNeverNamed) {
    for (std::uint8_t channel : std::vector<std::uint8_t>{0, 8, 9, 10, 15}) {
        SCOPED_TRACE(int{channel});
        PianoRoll roll = roll_of(smf(0, 480, {track({
                                                 ev(0, time_signature(4, 2)),    // 4/4
                                                 ev(0, note_on(channel, 38, 100)),  // D2, a whole bar
                                                 ev(1920, note_off(channel, 38)),
                                                 ev(0, end_of_track()),
                                             })}));
        RollLayout lay = tactrel::lay_out_piano_roll(roll);
        ASSERT_EQ(lay.pieces.size(), 1u);
        EXPECT_EQ(lay.pieces[0].named, channel != 9);
        std::string svg = tactrel::write_piano_roll(lay);
        EXPECT_EQ(svg.find(">D2</text>") != std::string::npos, channel != 9);
    }
}
