#include "views/piano_roll.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_tool.hpp"

using tactrel::PianoRoll;
using tactrel::piano_roll_svg;
using tactrel::RollBar;
using tactrel::RollNote;

namespace {

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

// `n` bars of one meter from tick 0, numbered from 1.
std::vector<RollBar> bars_of(std::int64_t n, int numerator, int denominator, std::int64_t tpq = 480) {
    std::vector<RollBar> bars;
    std::int64_t length = tpq * 4 * numerator / denominator;
    for (std::int64_t i = 0; i < n; ++i) bars.push_back({i + 1, i * length, length, numerator, denominator});
    return bars;
}

// A pickup of one quarter, then four bars of 4/4 at 480 ticks a quarter,
// notes on two channels and the drums, and texts of every kind.
PianoRoll small_piece() {
    PianoRoll r;
    r.title = "Sample & <test>";
    r.bars.push_back({0, 0, 480, 4, 4});  // the pickup
    for (RollBar b : bars_of(4, 4, 4)) {
        b.start += 480;
        r.bars.push_back(b);
    }
    r.notes = {
        {0, 480, 67, 0, 100, "G", 4, 1},      // the pickup's note
        {480, 1440, 63, 0, 80, "Eb", 4, 1},   // a half note
        {1440, 2400, 60, 0, 127, "C", 4, 1},
        {480, 2400, 48, 1, 40, "C", 3, 1},    // a whole bar low
        {2400, 2520, 36, 9, 90, "C", 2, 1},   // a drum
        {4320, 8160, 55, 1, 64, "G", 3, 1},   // the last two bars
    };
    r.changes = {{0, "4/4"}, {0, "♩=100"}, {0, "key -3 minor"}, {4320, "♩=90"}};
    r.markers = {{480, "Verse"}};
    r.lyrics = {{480, "R&B <3"}, {1440, "la"}};
    return r;
}

// 100 bars of 4/4, a note a bar, one of them across the first system break.
PianoRoll long_piece() {
    PianoRoll r;
    r.bars = bars_of(100, 4, 4);
    for (std::int64_t i = 0; i < 100; ++i) r.notes.push_back({i * 1920, i * 1920 + 960, 60 + int(i % 24), int(i % 16), 100, "C", 4, 1});
    r.notes.push_back({7 * 1920, 9 * 1920, 40, 2, 100, "E", 2, 1});  // bars 8 and 9
    return r;
}

struct Fixture {
    const char* name;
    PianoRoll roll;
};

std::vector<Fixture> fixtures() {
    PianoRoll hostile = small_piece();
    hostile.title = "\x01]]> --> <![CDATA[ \xff\xfe";
    hostile.lyrics = {{0, "\"quoted\" 'single' \t\r\n"}, {10, "\xed\xa0\x80 surrogate"}, {-5, "before the first bar"},
                      {99999, "after the end"}};
    hostile.notes.push_back({-100, 99999, 200, 25, 300, "<x>", 9, 1});  // every field out of its range
    return {{"small piece", small_piece()}, {"long piece", long_piece()}, {"nothing at all", PianoRoll{}},
            {"bars without notes", PianoRoll{bars_of(3, 3, 4), {}, {}, {}, {}, "", 0}},
            {"hostile texts and numbers", hostile}};
}

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Runs `command` with {in} the fixture's picture and {out} a file beside
// it; returns its exit status, its messages printed.
int run_on(const std::string& command, const PianoRoll& roll) {
    testing_support::TempDir dir;
    testing_support::write_file(dir.path + "/roll.svg", piano_roll_svg(roll));
    std::string line = command;
    for (auto [key, value] : {std::pair{std::string("{in}"), dir.path + "/roll.svg"},
                              std::pair{std::string("{out}"), dir.path + "/roll.png"}}) {
        for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + value.size())) {
            line.replace(at, key.size(), value);
        }
    }
    return std::system((line + " 2>&1").c_str());
}

}  // namespace

TEST(PianoRollSvg, WellFormedXmlForEveryFixture) {
    if (!have("xmllint")) GTEST_SKIP() << "xmllint is missing: install Debian's libxml2-utils";
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(run_on("xmllint --noout {in}", f.roll), 0);
    }
}

TEST(PianoRollSvg, RendersForEveryFixture) {
    if (!have("rsvg-convert")) GTEST_SKIP() << "rsvg-convert is missing: install Debian's librsvg2-bin";
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(run_on("rsvg-convert -o {out} {in}", f.roll), 0);
    }
}

// Headless Chromium (Debian's chromium) parses each picture as a browser
// opens it: the page it gives has no parser error in it.
TEST(PianoRollSvg, OpensInABrowserForEveryFixture) {
    if (!have("chromium")) GTEST_SKIP() << "chromium is missing: install Debian's chromium";
    testing_support::TempDir profile;
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(run_on("chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + profile.path +
                             " --dump-dom file://{in} >{out} 2>/dev/null && grep -q '<svg' {out} && "
                             "! grep -q parsererror {out}",
                         f.roll),
                  0);
    }
}

TEST(PianoRollSvg, HeaderBackgroundAndLegendOfTheChannelsUsed) {
    std::string svg = piano_roll_svg(small_piece());
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"", 0), 0u);
    EXPECT_NE(svg.find(" viewBox=\"0 0 "), std::string::npos);
    EXPECT_NE(svg.find("<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"), std::string::npos);
    EXPECT_NE(svg.find(">ch 1</text>"), std::string::npos);
    EXPECT_NE(svg.find(">ch 2</text>"), std::string::npos);
    EXPECT_NE(svg.find(">ch 10 drums</text>"), std::string::npos);
    EXPECT_EQ(count(svg, "class=\"legend\""), 3u);
}

// Every bar its line, every note its rectangle; a note across a system
// break is a second rectangle there, marked as continued.
TEST(PianoRollSvg, ABarLineEachBarAndARectangleEachNote) {
    struct Case {
        const char* name;
        PianoRoll roll;
        std::size_t bar_lines, notes, continued, systems;
    };
    const Case cases[] = {
        {"small piece", small_piece(), 5, 6, 0, 1},
        {"long piece", long_piece(), 100, 101, 1, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string svg = piano_roll_svg(c.roll);
        EXPECT_EQ(count(svg, "class=\"bar\""), c.bar_lines);
        EXPECT_EQ(count(svg, "class=\"note\""), c.notes);
        EXPECT_EQ(count(svg, "class=\"note continued\""), c.continued);
        EXPECT_EQ(count(svg, "class=\"system\""), c.systems);
    }
}

TEST(PianoRollSvg, PickupBarShadedAndNumberedAsGiven) {
    std::string svg = piano_roll_svg(small_piece());
    EXPECT_EQ(count(svg, "class=\"pickup\""), 1u);
    EXPECT_EQ(count(svg, "class=\"pickup-number\""), 1u);
    EXPECT_NE(svg.find("class=\"pickup-number\" x=\"42\" y=\""), std::string::npos);
    EXPECT_NE(svg.find(">0</text>"), std::string::npos);
    std::string without = piano_roll_svg(long_piece());
    EXPECT_EQ(count(without, "class=\"pickup\""), 0u);
}

// Systems of 1280 units: eight bars of 4/4, ten of 3/4; a bar longer than
// that fills one alone.
TEST(PianoRollSvg, LongPiecesWrapIntoSystems) {
    struct Case {
        const char* name;
        std::int64_t bars;
        int numerator, denominator;
        std::size_t systems;
    };
    const Case cases[] = {
        {"100 bars of 4/4", 100, 4, 4, 13}, {"100 bars of 3/4", 100, 3, 4, 10}, {"8 bars of 4/4", 8, 4, 4, 1},
        {"9 bars of 4/4", 9, 4, 4, 2},      {"2000 bars of 6/8", 2000, 6, 8, 200}, {"3 bars of 64/4", 3, 64, 4, 3},
        {"no bars", 0, 4, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PianoRoll r;
        r.bars = bars_of(c.bars, c.numerator, c.denominator);
        EXPECT_EQ(count(piano_roll_svg(r), "class=\"system\""), c.systems);
    }
}

TEST(PianoRollSvg, TextsEscapedForXmlAndControlCharactersDropped) {
    struct Case {
        const char* name;
        std::string text, shown;
    };
    const Case cases[] = {
        {"ampersand and less-than", "R&B <3", ">R&amp;B &lt;3</text>"},
        {"quotes and greater-than", "say \"hi\" -->", ">say &quot;hi&quot; --&gt;</text>"},
        {"control characters", "a\x01" "b\tc\r\n\x7f", ">abc</text>"},
        {"UTF-8 kept", "♩=100 さくら", ">♩=100 さくら</text>"},
        {"a broken sequence replaced", "a\xff" "b", ">a\xEF\xBF\xBD" "b</text>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PianoRoll r;
        r.bars = bars_of(1, 4, 4);
        r.lyrics = {{0, c.text}};
        r.title = c.text;
        std::string svg = piano_roll_svg(r);
        EXPECT_NE(svg.find("class=\"lyric\""), std::string::npos);
        EXPECT_EQ(count(svg, c.shown), 2u) << svg;  // the lyric and the title
    }
}

// Positions come from musical time: the same music at another tick
// resolution is the same picture, and the file grows with bars and notes.
TEST(PianoRollSvg, SizeFollowsBarsAndNotesNotTicks) {
    auto piece = [](std::int64_t tpq) {
        PianoRoll r;
        r.bars = bars_of(2000, 4, 4, tpq);
        for (std::int64_t i = 0; i < 8000; ++i) {
            r.notes.push_back({i * tpq, i * tpq + tpq / 2, 40 + int(i % 40), int(i % 3), 90, "D", 3, 1});
        }
        r.lyrics = {{0, "la"}, {tpq * 4000, "la"}};
        return r;
    };
    std::string coarse = piano_roll_svg(piece(96));
    EXPECT_EQ(coarse, piano_roll_svg(piece(96000)));
    EXPECT_LT(coarse.size(), 300u * (2000 + 8000));
}

// A tempo change on every 32nd note: the changes that have no room are tick
// marks; lyrics as dense are drawn each, as a word or, where not even "…"
// fits before the next, as a tick mark.
TEST(PianoRollSvg, DenseChangesAndLyricsEachDrawnAsTextOrTickMark) {
    PianoRoll r;
    r.bars = bars_of(2, 4, 4);
    for (std::int64_t t = 0; t < 3840; t += 60) {
        r.changes.push_back({t, "♩=" + std::to_string(60 + t / 60)});
        r.lyrics.push_back({t, "syllable" + std::to_string(t / 60)});
    }
    std::string svg = piano_roll_svg(r);
    std::size_t drawn = count(svg, "class=\"change\"");
    EXPECT_GT(drawn, 3u);
    EXPECT_LT(drawn, r.changes.size());
    EXPECT_EQ(count(svg, "class=\"change-line\""), drawn);
    EXPECT_EQ(drawn + count(svg, "class=\"change-tick\""), r.changes.size());
    EXPECT_EQ(count(svg, "class=\"lyric\"") + count(svg, "class=\"lyric-tick\""), r.lyrics.size());
}
