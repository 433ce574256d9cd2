// The summary's fields as valid UTF-8 whatever a name holds, and read back
// as they were.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/summary.hpp"
#include "support/run_tool.hpp"

// A byte that starts no UTF-8 character is written \xNN: a stray
// continuation byte, a lead byte without its continuation, the lead bytes
// of overlong forms (C0, C1, and E0 or F0 followed by too small a byte), a
// surrogate, a value past U+10FFFF, the bytes no UTF-8 has. Valid
// characters of every length stay as they are. Each is read back as it was,
// from a summary's file too.
TEST(Summary, FieldsAreUtf8AndReadBackAsTheyWere) {
    struct Case {
        const char* name;
        std::string raw;
        std::string written;
    };
    const Case cases[] = {
        {"ASCII", "a.mid", "a.mid"},
        {"two bytes", "\xC3\xA9", "\xC3\xA9"},
        {"three bytes", "\xE6\x97\xA5", "\xE6\x97\xA5"},
        {"four bytes", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
        {"the last character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a stray continuation byte", "\x80", "\\x80"},
        {"a lead byte at the end", "a\xC3", "a\\xc3"},
        {"overlong slash, lead C0", "\xC0\xAF", "\\xc0\\xaf"},
        {"overlong, lead C1", "\xC1\xBF", "\\xc1\\xbf"},
        {"overlong of three bytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        {"overlong of four bytes", "\xF0\x80\x80\xAF", "\\xf0\\x80\\x80\\xaf"},
        {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a lead byte of five", "\xF8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
        {"no UTF-8 at all", "\xFF\xFE", "\\xff\\xfe"},
    };
    std::vector<tactrel::SummaryRow> rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tactrel::utf8_field(c.raw, true), c.written);
        EXPECT_EQ(tactrel::unescaped_field(c.written), c.raw);
        tactrel::SummaryRow& r = rows.emplace_back();
        r.path = "in/" + std::string(c.name) + "/" + c.raw + ".mid";
        r.tables = std::string(c.name) + "/" + c.raw;
        r.converted = true;
    }
    std::vector<const tactrel::SummaryRow*> pointers;
    for (const tactrel::SummaryRow& r : rows) pointers.push_back(&r);
    testing_support::TempDir dir;
    testing_support::write_file(dir.path + "/summary.csv", tactrel::summary_text(pointers));
    auto back = tactrel::read_summary(dir.path + "/summary.csv");
    ASSERT_EQ(back.size(), rows.size());
    for (const tactrel::SummaryRow& r : rows) {
        SCOPED_TRACE(r.tables);
        ASSERT_EQ(back.count(r.path), 1u);
        EXPECT_EQ(back.at(r.path).tables, r.tables);
    }
}
