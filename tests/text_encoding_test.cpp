/*
 * Tests for tactrel's text encoding: choosing one encoding for a pool of a file's texts (ASCII,
 * UTF-8, a detected one, or WINDOWS-1252 as a fallback), accepting an encoding forced by name, and
 * decoding each text to UTF-8. Small wrappers turn byte literals into the spans, names and
 * decoders the library calls take. The last test reads the real shared MIDI files with its own
 * meta-event reader. It decodes every text in the chosen encoding and compares the result with the
 * text column of the expected text, lyric and marker tables, read by a small CSV splitter.
 */
#include "text_encoding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "support/shared_files.hpp"

namespace {

using tactrel::TextEncoding;
using Bytes = std::vector<std::uint8_t>;

// Only the view's bytes are taken, with no terminator, so escapes such as \x8F become single
// bytes.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The spans only view the vectors in `pool`, so the pool must outlive the call; each vector
// converts to a span in the range constructor.
TextEncoding decide(const std::vector<Bytes>& pool) {
    std::vector<std::span<const std::uint8_t>> texts(pool.begin(), pool.end());
    return tactrel::decide_text_encoding(texts);
}

// A fresh decoder on every call, so each text here starts from the converter's initial state.
std::string decoded(const TextEncoding& encoding, const Bytes& text) {
    tactrel::TextDecoder d = tactrel::open_text_decoder(encoding);
    return tactrel::decode_text(d, text);
}

// A refused name records a failure and gives a default TextEncoding, so a table of cases built
// with it still compiles and runs.
TextEncoding forced(std::string_view name) {
    std::optional<TextEncoding> e = tactrel::forced_text_encoding(name);
    if (!e) ADD_FAILURE() << "not accepted: " << name;
    return e.value_or(TextEncoding{});
}

// Texts in CP932, as a Japanese sequencer writes them.
// 秋の夕日に照る山紅葉
const std::string momiji = "\x8F\x48\x82\xCC\x97\x5B\x93\xFA\x82\xC9\x8F\xC6\x82\xE9\x8E\x52\x8D\x67\x97\x74";
// ①番: 0x87 0x40 is Windows' own, not Shift-JIS's
const std::string circled_one = "\x87\x40\x94\xD4";

// An empty pool counts as ASCII. None of these pools is a fallback case, so `fallback` must stay
// false in each.
TEST(TextEncoding, AsciiAndUtf8Pools) {
    struct Case {
        const char* name;
        std::vector<Bytes> pool;
        const char* expected;
    };
    const Case cases[] = {
        {"no texts at all", {}, "ASCII"},
        {"ASCII, an empty text among them", {b("Piano"), b(""), b("Verse 1")}, "ASCII"},
        {"UTF-8, a byte-order mark on one text",
         {
             b("\xEF\xBB\xBF" "鳩"),  // title with a mark
             b("ぽっぽっぽ"),         // lyric without
         },
         "UTF-8"},
        {"UTF-8 to its ends: U+D7FF, U+E000, U+10FFFF",
         {b("\xED\x9F\xBF"), b("\xEE\x80\x80"), b("\xF4\x8F\xBF\xBF")},
         "UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextEncoding e = decide(c.pool);
        EXPECT_EQ(e.name, c.expected);
        EXPECT_FALSE(e.fallback);
    }
}

// Each faulty text sits beside a plain "ok", and the test asserts only that UTF-8 is not chosen,
// not which encoding is.
TEST(TextEncoding, NotUtf8) {
    struct Case {
        const char* name;
        Bytes text;
    };
    const Case cases[] = {
        {"overlong slash", b("a\xC0\xAF")},
        {"overlong three bytes", b("\xE0\x80\xAF")},
        {"overlong four bytes", b("\xF0\x80\x80\xAF")},
        {"surrogate U+D800", b("\xED\xA0\x80")},
        {"past U+10FFFF", b("\xF4\x90\x80\x80")},
        {"cut short", b("\xE3\x81")},
        {"lone continuation byte", b("\x80")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(decide({b("ok"), c.text}).name, "UTF-8");
    }
    // Each text on its own: two halves of one character in two texts are two faults.
    EXPECT_NE(decide({b("\xE3\x81"), b("\x82")}).name, "UTF-8");
}

// `fallback` is true where WINDOWS-1252 was taken because the detector gave no answer, or gave one
// that some text of the pool would not decode from.
TEST(TextEncoding, DetectedOrFallback) {
    struct Case {
        const char* name;
        std::vector<Bytes> pool;
        const char* expected;
        bool fallback;
    };
    const Case cases[] = {
        {"Shift-JIS, decoded as CP932",
         {
             b(circled_one),  // marker
             b(momiji),       // lyric
         },
         "CP932", false},
        {"Latin-1", {b("Gr\xFC\xDF" "e aus K\xF6ln")}, "ISO-8859-1", false},
        {"one text does not decode from uchardet's answer",
         {
             b(momiji),  // lyric
             b("\x82"),  // a lead byte alone
         },
         "WINDOWS-1252", true},
        {"no answer from uchardet", {b("\x81\x8D\x8F\x90\x9D")}, "WINDOWS-1252", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextEncoding e = decide(c.pool);
        EXPECT_EQ(e.name, c.expected);
        EXPECT_EQ(e.fallback, c.fallback);
    }
}

// TextEncoding is built here as {name} or {name, fallback}; the fallback case keeps undefined
// WINDOWS-1252 bytes as their own code points instead of replacing them.
TEST(TextEncoding, Decoding) {
    struct Case {
        const char* name;
        TextEncoding encoding;
        Bytes text;
        std::string expected;
    };
    const Case cases[] = {
        {"ASCII: U+0000 removed", {"ASCII"}, Bytes{'a', 0, 'b', 0}, "ab"},
        {"UTF-8: one leading mark dropped, a second kept", {"UTF-8"}, b("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\uFEFFx"},
        {"UTF-8: a mark inside kept", {"UTF-8"}, b("x\xEF\xBB\xBF"), "x\uFEFF"},
        {"CP932: 0x5C is a backslash, also as a second byte", {"CP932"}, b("C:\x5C" "\x83\x5C"), "C:\\ソ"},
        {"CP932: Windows' own characters", {"CP932"}, b(circled_one), "①番"},
        {"CP932: U+0000 removed", {"CP932"}, Bytes{0x82, 0xA0, 0}, "あ"},
        {"WINDOWS-1252 fallback: undefined bytes as code points", {"WINDOWS-1252", true},
         b("\x80\x81\x8D\x8F\x90\x9D\x92"), "€\u0081\u008D\u008F\u0090\u009D’"},
        {"UTF-16 without a mark: big-endian, U+0000 removed", {"UTF-16"}, Bytes{0, 'A', 0, 0, 0, 'B'}, "AB"},
        {"UTF-16 little-endian mark", {"UTF-16"}, Bytes{0xFF, 0xFE, 'A', 0, 0x42, 0x30}, "Aあ"},
        {"UTF-16 big-endian mark", {"UTF-16"}, Bytes{0xFE, 0xFF, 0, 'A'}, "A"},
        {"UTF-32 little-endian mark", {"UTF-32"}, Bytes{0xFF, 0xFE, 0, 0, 'A', 0, 0, 0}, "A"},
        {"UTF-32 without a mark: big-endian", {"UTF-32"}, Bytes{0, 0, 0, 'A'}, "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(c.encoding, c.text), c.expected);
    }
}

// Spellings are matched regardless of case, hyphens and underscores, and aliases map to the name
// iconv is opened with. "auto", an empty name, unknown names and names with an iconv suffix such
// as //IGNORE are refused.
TEST(TextEncoding, ForcedNames) {
    struct Case {
        const char* given;
        const char* expected;  // nullptr: not an encoding iconv decodes
    };
    const Case cases[] = {
        {"shift_jis", "CP932"},
        {"Shift-JIS", "CP932"},
        {"SJIS", "CP932"},
        {"cp932", "CP932"},
        {"uhc", "CP949"},
        {"utf8", "UTF-8"},
        {"Windows_1251", "WINDOWS-1251"},
        {"windows1252", "WINDOWS-1252"},
        {"cp1252", "WINDOWS-1252"},
        {"euc_jp", "EUC-JP"},
        {"iso_8859_15", "ISO-8859-15"},
        {"koi8_u", "KOI8-U"},  // an iconv name outside the usual ones
        {"latin1", "LATIN1"},
        {"auto", nullptr},
        {"", nullptr},
        {"no-such-encoding", nullptr},
        {"UTF-8//IGNORE", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        std::optional<TextEncoding> e = tactrel::forced_text_encoding(c.given);
        if (c.expected) {
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->name, c.expected);
            EXPECT_FALSE(e->fallback);
        } else {
            EXPECT_FALSE(e.has_value());
        }
    }
}

// With a forced encoding, whatever does not decode becomes U+FFFD and decoding goes on after it.
// In UTF-8 that is one U+FFFD per byte, so "\xC0\xAF" gives two of them.
TEST(TextEncoding, ForcedDecodingReplacesWhatDoesNotDecode) {
    struct Case {
        const char* name;
        const char* encoding;
        Bytes text;
        std::string expected;
    };
    const Case cases[] = {
        {"WINDOWS-1252 plain: 0x81 does not decode", "windows-1252", b("\x81" "a\x80"), "\uFFFDa€"},
        {"UTF-8: one U+FFFD a byte", "utf-8", b("a\xC0\xAF" "b\xE3\x81"), "a\uFFFD\uFFFDb\uFFFD\uFFFD"},
        {"UTF-8: a leading mark dropped", "UTF-8", b("\xEF\xBB\xBF" "a"), "a"},
        {"ASCII: bytes from 0x80", "ascii", b("a\xE9"), "a\uFFFD"},
        {"CP932: a lead byte without its second", "sjis", b("\x82!\x82"), "\uFFFD!\uFFFD"},
        {"EUC-JP: on after a byte that does not decode", "euc-jp", b("\xA4\xA2\xFF\xA4\xA2"), "あ\uFFFDあ"},
        {"UTF-16: a byte left over", "utf16", Bytes{0, 'A', 0}, "A\uFFFD"},
        // glibc yields code points past U+10FFFF from UCS-4 as forms of four
        // to six bytes: each is one U+FFFD, and what follows decodes.
        {"UCS-4: past U+10FFFF", "UCS-4", Bytes{0, 0x11, 0, 0, 0, 0, 0, 'a', 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 'b'},
         "\uFFFDa\uFFFDb"},
        {"UCS-4: U+10FFFF kept", "UCS-4", Bytes{0, 0x10, 0xFF, 0xFF}, "\U0010FFFF"},
        {"UCS-4: U+FFFE and U+FFFF are scalar values, kept", "UCS-4", Bytes{0, 0, 0xFF, 0xFE, 0, 0, 0xFF, 0xFF},
         "\uFFFE\uFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(forced(c.encoding), c.text), c.expected);
    }
}

// Each byte that does not decode costs the same, however much text follows
// it: megabytes of them decode at once (bench/run.sh measures how fast).
TEST(TextEncoding, ManyBytesThatDoNotDecode) {
    struct Case {
        const char* name;
        TextEncoding encoding;
        std::uint8_t byte;
        const char* each;
    };
    const Case cases[] = {
        {"WINDOWS-1252 as the fallback: 0x81 as its code point", {"WINDOWS-1252", true}, 0x81, "\u0081"},
        {"WINDOWS-1252 forced", forced("windows-1252"), 0x81, "\uFFFD"},
        {"SHIFT_JIS forced: 0xFF", forced("SHIFT_JIS"), 0xFF, "\uFFFD"},
    };
    // 4 << 20 is 4,194,304 input bytes. U+0081 takes two bytes in UTF-8 and U+FFFD three, so the
    // outputs expected are 8 MiB and 12 MiB.
    const std::size_t n = std::size_t{4} << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = decoded(c.encoding, Bytes(n, c.byte));
        ASSERT_EQ(out.size(), n * std::strlen(c.each));
        // Comparing the last two repetitions catches a tail lost at the end of the input.
        EXPECT_EQ(out.substr(out.size() - 2 * std::strlen(c.each)), std::string(c.each) + c.each);
    }
    // Long texts go to iconv in parts: a character across the end of a part
    // decodes whole.
    Bytes text = b("a");
    std::string expected = "a";
    // The leading "a" shifts every two-byte character onto an odd offset, so a part that ends on
    // an even offset splits a character.
    for (int i = 0; i < 100000; ++i) {
        text.insert(text.end(), {0x82, 0xA0});
        expected += "あ";
    }
    EXPECT_EQ(decoded(forced("SHIFT_JIS"), text), expected);
}

TEST(TextEncoding, EveryTextStartsInTheInitialState) {
    // ISO-2022-JP shifts into JIS X 0208 with ESC $ B; the next text starts in ASCII again.
    tactrel::TextDecoder d = tactrel::open_text_decoder(forced("ISO-2022-JP"));
    // The same decoder `d` is used for both texts. After ESC $ B the pair "F|" is one JIS X 0208
    // character.
    EXPECT_EQ(tactrel::decode_text(d, b("\x1B$BF|")), "日");
    // Without the shift sequence the same two bytes stay ASCII, which shows the state was reset
    // between texts.
    EXPECT_EQ(tactrel::decode_text(d, b("F|")), "F|");
}

// HZ-GB-2312 stands for a name iconv cannot open; the exact message is checked, not only the error
// type.
TEST(TextEncoding, ConverterIconvCannotLoad) {
    EXPECT_THAT([] { tactrel::open_text_decoder(TextEncoding{"HZ-GB-2312"}); },
                testing::ThrowsMessage<tactrel::Error>(
                    testing::StrEq("cannot decode texts from HZ-GB-2312: iconv has no converter for it")));
}

// The texts of a Standard MIDI File, meta event type and data bytes, in
// file order; enough of a reader for well-formed files.
std::vector<std::pair<int, Bytes>> meta_texts(const Bytes& file) {
    std::vector<std::pair<int, Bytes>> out;
    // Reads a variable-length quantity at p and leaves p after it: seven bits a byte until one
    // below 0x80. file.at throws std::out_of_range when a quantity runs past the end.
    auto vlq = [&](std::size_t& p) {
        std::size_t v = 0;
        for (;;) {
            std::uint8_t c = file.at(p++);
            v = (v << 7) | (c & 0x7F);
            if (c < 0x80) return v;
        }
    };
    auto be32 = [&](std::size_t p) {
        return std::size_t{file.at(p)} << 24 | std::size_t{file.at(p + 1)} << 16 | std::size_t{file.at(p + 2)} << 8 |
               file.at(p + 3);
    };
    // 14 = "MThd" (4) + its length (4) + a six-byte header body, so a header of any other length
    // is not expected here.
    std::size_t p = 14;  // after MThd
    while (p + 8 <= file.size()) {
        bool is_track = std::memcmp(file.data() + p, "MTrk", 4) == 0;
        // A chunk that declares more bytes than the file holds is cut at the end of the file.
        std::size_t end = std::min(p + 8 + be32(p + 4), file.size());
        p += 8;
        std::uint8_t status = 0;
        // Chunks other than MTrk are skipped whole by the jump to `end` below.
        while (is_track && p < end) {
            // The delta time is read only to move past it.
            vlq(p);
            std::uint8_t c = file.at(p);
            if (c == 0xFF) {
                int type = file.at(p + 1);
                p += 2;
                std::size_t n = vlq(p);
                if (p + n > file.size()) throw std::runtime_error("meta event past the end");
                // Meta types 0x01 to 0x0F are the text events; other meta events are skipped by
                // length.
                if (type >= 0x01 && type <= 0x0F) out.emplace_back(type, Bytes(file.data() + p, file.data() + p + n));
                p += n;
            } else if (c == 0xF0 || c == 0xF7) {
                ++p;
                p += vlq(p);
            } else {
                // Running status: a data byte here reuses the last status, so only a status byte
                // advances p.
                if (c >= 0x80) {
                    status = c;
                    ++p;
                }
                // Program change (0xC_) and channel pressure (0xD_) carry one data byte, the other
                // channel messages two.
                p += (status >> 4) == 0xC || (status >> 4) == 0xD ? 1 : 2;
            }
        }
        // Resuming at the chunk's declared end keeps a misread inside one track from running into
        // the next.
        p = end;
    }
    return out;
}

// Column `column` of each row of a table file, quotes undone; none when the file is absent.
std::vector<std::string> table_column(const std::string& path, std::size_t column) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Parsing starts with one row of one empty field. An absent file reads as empty text, leaves
    // only this row, and the result is empty.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Inside quotes a doubled quote is one literal quote.
        if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            rows.back().back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == ',') {
            rows.back().emplace_back();
        } else if (!quoted && c == '\n') {
            // A newline outside quotes opens a new row, so the file's final newline leaves a last
            // row of one empty field, which is dropped below for any column above 0.
            rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    std::vector<std::string> out;
    // Row 0 is the header.
    for (std::size_t r = 1; r < rows.size(); ++r) {  // after the header
        if (rows[r].size() > column) out.push_back(rows[r][column]);
    }
    return out;
}

// Every text of the shared files, in the encoding decided for its file,
// reads as the expected text, marker and lyric tables show it.
TEST(TextEncoding, SharedFilesDecodeAsExpected) {
    SKIP_WITHOUT_SHARED_FOLDER("midi");
    SKIP_WITHOUT_SHARED_FOLDER("midi-text");
    // Expected encodings by file stem, for the files in midi-text only. Files from "midi" are
    // checked just for no fallback and for matching their tables.
    const std::map<std::string, std::string> encodings = {
        {"sjis_momiji", "CP932"},         {"eucjp_haru_no_ogawa", "EUC-JP"},  {"utf8_ja_zh", "UTF-8"},
        {"gb18030_zaofa", "GB18030"},     {"big5_xiangsi", "BIG5"},           {"uhc_doraji", "CP949"},
        {"cp1251_korobeiniki", "WINDOWS-1251"}, {"kar_cp1252_avignon", "WINDOWS-1252"},
    };
    // Column 5 is the text column, as in marker.csv's header
    // "row,tick,seconds,clock,position,text".
    const std::map<int, std::string> tables = {{0x01, "text.csv"}, {0x05, "lyric.csv"}, {0x06, "marker.csv"}};
    std::vector<std::string> files = testing_support::shared_midi_files("midi-text");
    // midi-text must hold exactly the files named above, no more and no fewer.
    ASSERT_EQ(files.size(), encodings.size());
    for (const std::string& f : testing_support::shared_midi_files("midi")) files.push_back(f);
    for (const std::string& f : files) {
        std::string name = std::filesystem::path(f).stem().string();
        SCOPED_TRACE(name);
        std::ifstream in(f, std::ios::binary);
        std::vector<std::pair<int, Bytes>> texts = meta_texts(Bytes(std::istreambuf_iterator<char>(in), {}));
        std::vector<std::span<const std::uint8_t>> pool;
        for (const auto& t : texts) pool.emplace_back(t.second);

        TextEncoding e = tactrel::decide_text_encoding(pool);
        // No real file should need the WINDOWS-1252 fallback.
        EXPECT_FALSE(e.fallback);
        if (encodings.count(name)) {
            EXPECT_EQ(e.name, encodings.at(name));
        }
        tactrel::TextDecoder d = tactrel::open_text_decoder(e);
        std::map<int, std::vector<std::string>> got;
        for (const auto& [type, bytes] : texts) got[type].push_back(tactrel::decode_text(d, bytes));
        for (const auto& [type, table] : tables) {
            SCOPED_TRACE(table);
            // The tables are in time order, the texts here in file order.
            std::vector<std::string> expected =
                table_column(std::string(SHARED_DIR) + "/midi-expected-v3/" + name + "/" + table, 5);
            // The tables are in time order and the texts in file order, so both lists are sorted
            // before they are compared.
            std::sort(expected.begin(), expected.end());
            std::sort(got[type].begin(), got[type].end());
            // A karaoke file with no lyric events but expected lyrics: its lyric table is taken
            // from text events, so the expected lyrics need only be among the sorted texts.
            if (type == 0x05 && got[0x05].empty() && !expected.empty()) {
                // A karaoke file's lyrics are some of its text events.
                std::sort(got[0x01].begin(), got[0x01].end());
                EXPECT_TRUE(std::includes(got[0x01].begin(), got[0x01].end(), expected.begin(), expected.end()));
                continue;
            }
            EXPECT_EQ(got[type], expected);
        }
    }
}

}  // namespace
