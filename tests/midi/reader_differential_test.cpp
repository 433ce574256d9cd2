// The reader's records against Debian's midicsv, line by line: on every real
// file beside the project and on a table of files built here.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "files/input_file.hpp"
#include "events/midicsv.hpp"
#include "midi/reader.hpp"
#include "support/run_tool.hpp"
#include "support/shared_files.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;
using testing_support::TempDir;

namespace {

// Runs midicsv on the file through a shell pipe and collects everything it prints to standard
// output, with its error output discarded. If the pipe cannot be opened the result is empty, which
// expect_like_midicsv reports as a failure.
std::string midicsv_output(const std::string& path) {
    std::string cmd = "midicsv '" + path + "' 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    // Reads in 64 KiB pieces until fread returns 0, so output of any length is appended whole
    // before the pipe is closed.
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// `command -v` exits with 0 only when midicsv is found on the PATH. std::system hands that status
// back, so any other value skips the tests.
bool have_midicsv() { return std::system("command -v midicsv >/dev/null 2>&1") == 0; }

// Compares line by line so that a failure names the first differing line.
void expect_same_records(const std::string& expected, const std::string& actual) {
    // `line` counts from 1 for the failure message. `a` and `b` are the offsets where the current
    // line starts in each text.
    std::size_t line = 1, a = 0, b = 0;
    // Keeps going while either text has bytes left. For "x\n" against "x\n" both offsets reach 2
    // and the loop ends after one line.
    while (a < expected.size() || b < actual.size()) {
        std::size_t ea = expected.find('\n', a), eb = actual.find('\n', b);
        // When no newline is left, substr with npos takes the rest of the text as the last line.
        std::string le = expected.substr(a, ea == std::string::npos ? std::string::npos : ea - a);
        std::string lb = actual.substr(b, eb == std::string::npos ? std::string::npos : eb - b);
        // An ASSERT in this void helper returns from it at the first differing line, so later
        // lines are not compared.
        ASSERT_EQ(le, lb) << "first difference at line " << line;
        if (ea == std::string::npos || eb == std::string::npos) {
            ASSERT_EQ(ea == std::string::npos, eb == std::string::npos) << "line count differs after line " << line;
            break;
        }
        // Steps past the newline to the next line's first byte.
        a = ea + 1;
        b = eb + 1;
        ++line;
    }
}

// Gives the same bytes to midicsv and to the project's reader, then compares the reader's rendered
// records with midicsv's text. An empty midicsv output would make the comparison meaningless, so
// it stops the check first.
void expect_like_midicsv(const std::string& path) {
    std::vector<std::uint8_t> bytes = tactrel::read_file(path);
    std::string expected = midicsv_output(path);
    ASSERT_FALSE(expected.empty()) << "midicsv gave nothing for " << path;
    expect_same_records(expected, tactrel::render_records(tactrel::midi_to_csv(bytes)));
}

// Byte values 0 to 255 in order, used as a text meta payload so that the output of every byte
// value is compared with midicsv's.
Bytes all_text_bytes() {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

// Seventeen maximal delta times: the last events lie past tick 2^32.
Bytes past_32_bits() {
    // 0x0FFFFFFF is the largest delta a four-byte variable-length number holds (2^28 - 1). After
    // sixteen deltas the tick is 4294967280, 16 short of 2^32. The seventeenth brings the last
    // note-off and the end of track to 4563402735.
    Bytes body = ev(0x0FFFFFFF, note_on(0, 60, 1));
    for (int i = 0; i < 16; ++i) append(body, ev(0x0FFFFFFF, note_off(0, 60, 0)));
    append(body, ev(0, end_of_track()));
    // Format 1, 480 ticks a quarter note, one track.
    return smf(1, 480, {track_of(body)});
}

}  // namespace

// Needs both the shared "midi" folder and midicsv. Expects exactly 25 files there, so adding or
// removing one fails the count.
TEST(ReaderDifferential, RealFilesGiveMidicsvRecords) {
    SKIP_WITHOUT_SHARED_FOLDER("midi");
    if (!have_midicsv()) GTEST_SKIP() << "midicsv is not installed (apt-get install midicsv)";
    auto files = testing_support::shared_midi_files("midi");
    ASSERT_EQ(files.size(), 25u);
    for (const std::string& f : files) {
        // Names the file in any failure from the comparison below.
        SCOPED_TRACE(f);
        expect_like_midicsv(f);
    }
}

// Uses only files built in memory, so it needs midicsv but not the shared folder.
TEST(ReaderDifferential, BuiltFilesGiveMidicsvRecords) {
    if (!have_midicsv()) GTEST_SKIP() << "midicsv is not installed (apt-get install midicsv)";
    Bytes long_text(1000, 'x');
    struct Case {
        const char* name;
        Bytes file;
    };
    std::vector<Case> cases = {
        {"every meta and channel record",
         smf(1, 480, {track({
                          ev(0, meta(0x00, {0x01, 0x02})),                 // sequence number 258
                          ev(0, text("Verse 1")),                          // Text_t
                          ev(0, meta_text(0x02, "(c) 2026")),              // Copyright_t
                          ev(0, track_name("Lead")),                       // Title_t
                          ev(0, meta_text(0x04, "Piano")),                 // Instrument_name_t
                          ev(0, meta_text(0x05, "la")),                    // Lyric_t
                          ev(0, marker("A")),                              // Marker_t
                          ev(0, meta_text(0x07, "cue")),                   // Cue_point_t
                          ev(0, meta(0x20, {5})),                          // Channel_prefix
                          ev(0, meta(0x21, {2})),                          // MIDI_port
                          ev(0, tempo(500000)),                            // Tempo
                          ev(0, meta(0x54, {0x61, 2, 3, 4, 5})),           // SMPTE_offset, hour byte as stored
                          ev(0, time_signature(6, 3, 36, 8)),              // Time_signature
                          ev(0, key_signature(-3, true)),                  // Key_signature minor
                          ev(0, key_signature(2, false)),                  // Key_signature major
                          ev(0, meta(0x7F, {0, 0, 0x41, 9})),              // Sequencer_specific
                          ev(0, meta(0x09, {1, 2})),                       // Unknown_meta_event
                          ev(10, note_on(0, 60, 100)),                     // Note_on_c
                          ev(10, note_off(0, 60, 0)),                      // Note_off_c
                          ev(0, {0xA1, 60, 30}),                           // Poly_aftertouch_c
                          ev(0, {0xB2, 7, 100}),                           // Control_c
                          ev(0, {0xC3, 5}),                                // Program_c
                          ev(0, {0xD4, 9}),                                // Channel_aftertouch_c
                          ev(0, {0xE5, 0x7F, 0x7F}),                       // Pitch_bend_c 16383
                          ev(0, end_of_track()),
                      })})},
        {"running status across meta and sysex",
         smf(0, 96, {track({
                        ev(0, note_on(1, 60, 90)),
                        ev(5, {62, 91}),                                  // running status
                        ev(0, text("between")),
                        ev(5, {64, 0}),                                   // survives a meta event
                        ev(0, sysex({0x7E, 0x7F, 0x09, 0x01, 0xF7})),
                        ev(5, {65, 0}),                                   // survives a sysex
                        ev(0, {0xF7, 0x02, 0x10, 0xF7}),                  // sysex packet
                        ev(0, end_of_track()),
                    })})},
        {"long texts and every byte value",
         smf(1, 480, {track({
                          ev(0, text(std::string(long_text.begin(), long_text.end()))),
                          ev(0, meta(0x01, all_text_bytes())),
                          ev(0, meta(0x06, {'a', '"', 'b', '\\', 'c', ',', ' ', 'd'})),
                          ev(0, end_of_track()),
                      })})},
        {"times past 32 bits", past_32_bits()},
        {"SMPTE division and several tracks",
         smf(1, -6360,  // 0xE728: 25 frames a second, 40 ticks a frame
             {track({ev(0, tempo(400000)), ev(0, end_of_track())}),
              track({ev(0, note_on(9, 36, 127)), ev(100, note_on(9, 36, 0)), ev(0, end_of_track())}),
              track({ev(7, end_of_track())})})},
        {"format 2 and an empty track", smf(2, 1, {track({ev(0, end_of_track())}), track({ev(3, end_of_track())})})},
    };
    // Every case is written to the same fixture.mid in one temporary folder, overwriting the last,
    // and midicsv reads it before the next case is written.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path + "/fixture.mid";
        testing_support::write_file(path, c.file);
        expect_like_midicsv(path);
    }
}
