// The reader on broken and odd files: what it refuses (with the track and
// byte offset of the fault), what it tolerates and how it renders that, and
// a truncation sweep over every prefix of a valid file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "events/midicsv.hpp"
#include "midi/reader.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;
using testing::HasSubstr;

namespace {

// A one-track file whose track body is `body`; the body starts at offset 0x16.
Bytes one_track(const Bytes& body) { return smf(1, 96, {track_of(body)}); }

// A one-line message that starts with its place: "[track N, ]offset 0x..: ".
bool names_its_place(const std::string& m) {
    // Reads the message from its start with `at` as the cursor. For "track 2, offset 0x22:
    // chunk…", the track number ends at 7, `at` becomes 9, "offset 0x" spans 9 to 17, the hex
    // digits end at 20, and ": " follows with text after it.
    std::size_t at = 0;
    // A starts-with test: the track part is optional, because faults in the header or in a chunk
    // that is no track carry no track number.
    if (m.rfind("track ", 0) == 0) {
        at = m.find_first_not_of("0123456789", 6);
        // `at == 6` means no digit came after "track ".
        if (at == 6 || m.compare(at, 2, ", ") != 0) return false;
        at += 2;
    }
    // Without a track part `at` is still 0, so the message must open with "offset 0x".
    if (m.compare(at, 9, "offset 0x") != 0) return false;
    // Only lowercase hex digits count, as in the reader's "0x1a".
    std::size_t digits_end = m.find_first_not_of("0123456789abcdef", at + 9);
    // At least one digit, then ": ", then some text, and no newline anywhere, so the message is
    // one line.
    return digits_end > at + 9 && m.compare(digits_end, 2, ": ") == 0 && m.size() > digits_end + 2 &&
           m.find('\n') == std::string::npos;
}

// Any Error from the reader propagates to the caller; the prefix sweep below relies on this to
// tell reads from refusals.
std::string records(const Bytes& file) { return tactrel::render_records(tactrel::midi_to_csv(file)); }

// The message of the Error the reader throws, or "no error".
std::string reader_error(const Bytes& file) {
    // Only tactrel::Error is caught, so any other exception escapes and fails the test instead of
    // being compared as a message.
    try {
        tactrel::render_records(tactrel::midi_to_csv(file));
    } catch (const tactrel::Error& e) {
        return e.what();
    }
    // No expected message equals this text, so a file the reader accepts fails its case with this
    // text shown.
    return "no error";
}

}  // namespace

TEST(ReaderBrokenFiles, RefusesWithTrackAndOffset) {
    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    };
    const Bytes eot = ev(0, end_of_track());
    // Offsets follow from the 14-byte header and the 8-byte chunk header: a first track holding
    // only `eot` is 8 + 4 bytes, so the second chunk starts at 0x1a and its body at 0x22. Track
    // faults are placed at the field that fails, such as the data byte at 0x18 after delta 0x16
    // and status 0x17. A cut chunk header is placed at its own start. This is a vector because the
    // loop below appends to it.
    std::vector<Case> cases = {
        {"empty file", {}, "the file is empty"},
        {"gzip-compressed", cat({{0x1F, 0x8B, 0x08, 0x00}, smf(1, 96, {track({eot})})}),
         "the file is gzip-compressed; decompress it first (gunzip)"},
        {"a header of no tracks", smf(1, 96, {track({eot})}, 0), "the file has no tracks"},
        {"not MThd", cat({{'R', 'I', 'F', 'F'}, be32(6), be16(0), be16(1), be16(96)}),
         "offset 0x0: not a Standard MIDI File (it does not start with an MThd chunk)"},
        {"header shorter than 6 bytes", cat({{'M', 'T', 'h', 'd'}, be32(4), be16(0), be16(1)}),
         "offset 0x4: header chunk length 4 is shorter than 6 bytes"},
        {"header cut short", cat({{'M', 'T', 'h', 'd'}, be32(6), {0, 0, 1}}),
         "offset 0x8: header chunk length 6 runs past the end of the file (3 bytes left)"},
        {"track chunk past the end of the file", cat({smf(1, 96, {}, 1), {'M', 'T', 'r', 'k'}, be32(10), eot}),
         "track 1, offset 0x16: chunk length 10 runs past the end of the file (4 bytes left)"},
        {"second track chunk past the end of the file",
         cat({smf(1, 96, {track({eot})}, 2), {'M', 'T', 'r', 'k'}, be32(5), eot}),
         "track 2, offset 0x22: chunk length 5 runs past the end of the file (4 bytes left)"},
        {"other chunk past the end of the file", cat({smf(1, 96, {}, 1), {'X', 'F', 'I', 'L'}, be32(9), {1}}),
         "offset 0x16: chunk length 9 runs past the end of the file (1 byte left)"},
        {"chunk header cut short", cat({smf(1, 96, {track({eot})}, 2), {'M', 'T', 'r'}}),
         "offset 0x1a: chunk header runs past the end of the file (3 bytes left)"},
        {"channel message cut short", one_track({0x00, 0x90, 0x3C}),  // note-on with one data byte
         "track 1, offset 0x18: channel message data of length 2 runs past the end of the chunk (1 byte left)"},
        {"delta time cut short", one_track({0x00, 0x90, 0x3C, 0x40, 0x81}),  // a continued delta, then nothing
         "track 1, offset 0x1b: delta time runs past the end of the chunk (0 bytes left)"},
        {"meta type cut short", one_track({0x00, 0xFF}),
         "track 1, offset 0x18: meta event type runs past the end of the chunk (0 bytes left)"},
        {"meta length past the end of the chunk", one_track({0x00, 0xFF, 0x01, 0x05, 'a', 'b'}),
         "track 1, offset 0x1a: meta event length 5 runs past the end of the chunk (2 bytes left)"},
        {"meta length cut short", one_track({0x00, 0xFF, 0x01, 0x85}),
         "track 1, offset 0x1a: meta event length runs past the end of the chunk (0 bytes left)"},
        {"sysex length past the end of the chunk", one_track({0x00, 0xF0, 0x04, 0x7E}),
         "track 1, offset 0x19: sysex length 4 runs past the end of the chunk (1 byte left)"},
        {"sysex packet length past the end of the chunk", one_track({0x00, 0xF7, 0x03}),
         "track 1, offset 0x19: sysex length 3 runs past the end of the chunk (0 bytes left)"},
        {"delta time of five bytes", one_track({0x81, 0x81, 0x81, 0x81, 0x00, 0x90, 0x3C, 0x40}),
         "track 1, offset 0x16: delta time is a variable-length number of more than four bytes"},
        {"meta length of five bytes", one_track({0x00, 0xFF, 0x01, 0x80, 0x80, 0x80, 0x80, 0x01, 'a'}),
         "track 1, offset 0x19: meta event length is a variable-length number of more than four bytes"},
        {"data byte with no running status", one_track({0x00, 0x3C, 0x40}),
         "track 1, offset 0x17: data byte 0x3c with no running status in force"},
        {"a meta event sets no running status", one_track({0x00, 0xFF, 0x01, 0x00, 0x00, 0x3C, 0x40}),
         "track 1, offset 0x1b: data byte 0x3c with no running status in force"},
        {"running status ends with its track",
         smf(1, 96, {track({ev(0, note_on(0, 60, 1)), eot}), track_of({0x00, 0x3C, 0x40})}),
         "track 2, offset 0x27: data byte 0x3c with no running status in force"},
    };
    // System common and real-time status bytes cannot stand as events.
    for (int status : {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE}) {
        // "0x" plus two digits plus the terminator fit in the buffer.
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", status);
        // A note-on fills 0x16 to 0x19 and sets running status; the next delta is at 0x1a, so the
        // status byte under test is at 0x1b. The message therefore names the status byte itself,
        // not a data byte lacking status. 0xF0, 0xF7 and 0xFF are not in the list, as they begin
        // sysex and meta events.
        cases.push_back({"status byte", one_track({0x00, 0x90, 0x3C, 0x40, 0x00, static_cast<std::uint8_t>(status), 0x00, 0x00}),
                         std::string("track 1, offset 0x1b: status byte ") + hex + " cannot stand in a MIDI file"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader_error(c.file), c.message);
    }
}

TEST(ReaderBrokenFiles, ToleratedOdditiesAreRenderedByTheRules) {
    struct Case {
        const char* name;
        Bytes file;
        std::string records;
    };
    // A zero-delta end of track; a track of only this renders End_track at tick 0.
    const Bytes eot = ev(0, end_of_track());
    // The output of one track ending at tick 7; four of the cases below leave no trace of their
    // oddity, so each must render exactly this.
    const std::string plain_track = "0, 0, Header, 1, 1, 96\n1, 0, Start_track\n1, 7, End_track\n0, 0, End_of_file\n";
    // The Header record keeps the declared track count (3) even when one track is read. The delta
    // FF FF FF 7F is four groups of seven set bits, 2^28 − 1 = 268435455. An Unknown_meta_event
    // lists its type in decimal, its length and its bytes: the short tempo gives 81, 2, 7, 161.
    // The full tempo 07 A1 20 is 500000.
    std::vector<Case> cases = {
        {"longer header, extra bytes skipped",
         cat({{'M', 'T', 'h', 'd'}, be32(9), be16(1), be16(1), be16(96), {'x', 'y', 'z'}, track({ev(7, end_of_track())})}),
         plain_track},
        {"other chunk types skipped",
         cat({smf(1, 96, {}, 1), {'X', 'F', 'I', 'L'}, be32(3), {1, 2, 3}, track({ev(7, end_of_track())})}),
         plain_track},
        {"fewer tracks than declared, ending at a chunk boundary", smf(1, 96, {track({eot})}, 3),
         "0, 0, Header, 1, 3, 96\n1, 0, Start_track\n1, 0, End_track\n0, 0, End_of_file\n"},
        {"chunks after the declared tracks ignored",
         cat({smf(1, 96, {track({ev(7, end_of_track())})}, 1), {'M', 'T', 'r', 'k'}, be32(99), {0xF4}}),
         plain_track},
        {"no end of track: End_track at the last event",
         one_track(cat({ev(0, note_on(0, 60, 64)), ev(16, note_off(0, 60, 0))})),
         "0, 0, Header, 1, 1, 96\n1, 0, Start_track\n1, 0, Note_on_c, 0, 60, 64\n1, 16, Note_off_c, 0, 60, 0\n"
         "1, 16, End_track\n0, 0, End_of_file\n"},
        {"bytes after end of track ignored", one_track(cat({ev(5, end_of_track()), {0xFF, 0xF4, 0x3C}})),
         "0, 0, Header, 1, 1, 96\n1, 0, Start_track\n1, 5, End_track\n0, 0, End_of_file\n"},
        {"four-byte delta time", one_track(cat({{0xFF, 0xFF, 0xFF, 0x7F}, end_of_track()})),
         "0, 0, Header, 1, 1, 96\n1, 0, Start_track\n1, 268435455, End_track\n0, 0, End_of_file\n"},
        {"short known meta events become Unknown_meta_event",
         one_track(cat({
             ev(0, meta(0x00, {1})),           // sequence number needs 2
             ev(0, meta(0x20, {})),            // channel prefix needs 1
             ev(0, meta(0x21, {})),            // port needs 1
             ev(0, meta(0x51, {0x07, 0xA1})),  // tempo needs 3
             ev(0, meta(0x54, {1, 2, 3, 4})),  // SMPTE offset needs 5
             ev(0, meta(0x58, {4, 2, 24})),    // time signature needs 4
             ev(0, meta(0x59, {2})),           // key signature needs 2
             eot,
         })),
         "0, 0, Header, 1, 1, 96\n1, 0, Start_track\n"
         "1, 0, Unknown_meta_event, 0, 1, 1\n"
         "1, 0, Unknown_meta_event, 32, 0\n"
         "1, 0, Unknown_meta_event, 33, 0\n"
         "1, 0, Unknown_meta_event, 81, 2, 7, 161\n"
         "1, 0, Unknown_meta_event, 84, 4, 1, 2, 3, 4\n"
         "1, 0, Unknown_meta_event, 88, 3, 4, 2, 24\n"
         "1, 0, Unknown_meta_event, 89, 1, 2\n"
         "1, 0, End_track\n0, 0, End_of_file\n"},
        {"extra bytes of a longer known meta event ignored",
         one_track(cat({
             ev(0, meta(0x51, {0x07, 0xA1, 0x20, 0x99})),   // tempo 500000 and a stray byte
             ev(0, meta(0x58, {3, 3, 12, 8, 1, 1})),        // 3/8 and two stray bytes
             ev(0, meta(0x59, {0xFE, 1, 0})),               // two flats, minor, a stray byte
             eot,
         })),
         "0, 0, Header, 1, 1, 96\n1, 0, Start_track\n1, 0, Tempo, 500000\n1, 0, Time_signature, 3, 3, 12, 8\n"
         "1, 0, Key_signature, -2, \"minor\"\n1, 0, End_track\n0, 0, End_of_file\n"},
    };
    // `records` throws on a refusal, which fails the case with the exception instead of a
    // comparison.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(records(c.file), c.records);
    }
}

// Every prefix of a valid file either reads or is refused with the one error
// type, in one line naming the place; a prefix that ends at a chunk boundary
// reads as the tracks it holds. Run under the sanitizer build, this also
// shows that no prefix makes the reader touch a byte outside the file.
TEST(ReaderBrokenFiles, EveryPrefixReadsOrIsRefusedWithItsPlace) {
    // Covers each kind of event: text and the known metas, a sysex and an F7 packet. 0x0FFFFFFF is
    // the largest four-byte delta and 0x3FFF (14 set bits) the largest two-byte one. The event
    // after it uses running status.
    Bytes first = track({
        ev(0, track_name("Lead")),
        ev(0, time_signature(6, 3)),
        ev(0, tempo(500000)),
        ev(0, key_signature(-3, true)),
        ev(0, meta(0x54, {0x61, 2, 3, 4, 5})),
        ev(0, sysex({0x7E, 0x7F, 0x09, 0x01, 0xF7})),
        ev(0, {0xF7, 0x02, 0x10, 0xF7}),
        ev(0x0FFFFFFF, note_on(0, 60, 100)),
        ev(0x3FFF, {62, 91}),  // running status, two-byte delta
        ev(0, {0xC3, 5}),
        ev(0, {0xE5, 0x7F, 0x7F}),
        ev(10, note_off(0, 60)),
        ev(0, end_of_track()),
    });
    // Adds the channel-pressure and polyphonic-aftertouch forms, so cuts also land inside two- and
    // three-byte messages.
    Bytes second = track({ev(0, text("Verse")), ev(0, {0xD4, 9}), ev(0, {0xA1, 60, 30}), ev(3, end_of_track())});
    Bytes file = smf(1, 480, {first, second});
    // The length of the header plus the whole first track, i.e. where the second chunk begins.
    std::size_t boundary = file.size() - second.size();
    ASSERT_NE(records(file), "");
    // Starts at one byte: length 0 gets the "file is empty" message, which names no offset.
    for (std::size_t n = 1; n <= file.size(); ++n) {  // the empty file has its own message
        SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
        // The cast is there because iterator arithmetic takes a signed difference.
        Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        try {
            std::string out = records(prefix);
            // Only three lengths may read: 14, the header alone with fewer tracks than declared;
            // `boundary`, ending after the first track; and the whole file.
            EXPECT_TRUE(n == 14 || n == boundary || n == file.size()) << "read a prefix cut inside a chunk";
        } catch (const tactrel::Error& e) {
            // Any other exception type escapes the try and fails the test.
            EXPECT_TRUE(names_its_place(e.what())) << e.what();
        }
    }
}

// A RIFF file of form RMID is read through its data chunk; the offsets of
// the reader's messages count from the start of the MIDI file inside it.
TEST(ReaderBrokenFiles, RiffMidiFilesAreReadThroughTheirDataChunk) {
    Bytes inner = smf(1, 96, {track({ev(0, tempo(500000)), ev(0, note_on(0, 60, 90)), ev(96, note_off(0, 60)),
                                     ev(0, end_of_track())})});
    // Twelve bytes of "INFO", "INAM" and a little-endian length, plus 'x', make 13. With the RIFF
    // header's 12 bytes and this chunk's 8 + 13 + 1 pad byte, the data chunk sits at 12 + 22 =
    // 0x22.
    Bytes info = riff_chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 1, 0, 0, 0, 'x'});  // odd: padded
    // Offsets inside the data chunk aside, a wrapped file must read exactly like the bare one.
    EXPECT_EQ(records(riff_midi({info, riff_chunk("data", inner)})), records(inner));

    Bytes cut = riff_midi({info, riff_chunk("data", inner)});
    // Dropping three bytes leaves the data chunk short. The message counts the bytes left after
    // its 8-byte header, hence `cut.size() - 0x22 - 8`.
    cut.resize(cut.size() - 3);
    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    };
    // In "a chunk before it cut short", the LIST chunk at 0xc, right after the RIFF header,
    // declares 200 bytes but only "INFO" follows. A RIFF of form WAVE is not taken as RIFF MIDI
    // and falls to the plain MThd check at offset 0. A fault inside keeps the bare file's offset
    // 0x17 and says where it counts from.
    const Case cases[] = {
        {"no data chunk", riff_midi({info}), "a RIFF MIDI file without a data chunk"},
        {"no chunks at all", riff_midi({}), "a RIFF MIDI file without a data chunk"},
        {"data chunk cut short", cut,
         "a RIFF MIDI file whose data chunk of " + std::to_string(inner.size()) + " bytes at offset 0x22 runs past "
         "the end of the file (" + std::to_string(cut.size() - 0x22 - 8) + " bytes left)"},
        {"a chunk before it cut short", riff_midi({Bytes{'L', 'I', 'S', 'T', 200, 0, 0, 0, 'I', 'N', 'F', 'O'}}),
         "a RIFF MIDI file without a data chunk: its chunk \"LIST\" of 200 bytes at offset 0xc runs past the end of "
         "the file (4 bytes left)"},
        {"a fault inside the MIDI file", riff_midi({info, riff_chunk("data", one_track({0x00, 0x3C, 0x40}))}),
         "track 1, offset 0x17 (from the start of the MIDI file in the RIFF data chunk): data byte 0x3c with no "
         "running status in force"},
        {"not of form RMID", cat({{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}}),
         "offset 0x0: not a Standard MIDI File (it does not start with an MThd chunk)"},
    };
    // Each case must give its message exactly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader_error(c.file), c.message);
    }
}
