// The one CSV reader: records split by the quoting rule the tables and the
// summary are written with, from a text and from a file.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "events/csv_rows.hpp"
#include "support/run_tool.hpp"

namespace {

struct Case {
    const char* name;
    std::string text;
    std::vector<std::vector<std::string>> records;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"plain fields", "a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
        {"no line break at the end", "a,b", {{"a", "b"}}},
        {"empty fields", ",,\n,x,\n", {{"", "", ""}, {"", "x", ""}}},
        {"an empty line is one empty field", "a\n\nb\n", {{"a"}, {""}, {"b"}}},
        {"CR LF", "a,b\r\nc\r\n", {{"a", "b"}, {"c"}}},
        {"a lone CR ends a record", "a\rb\n", {{"a"}, {"b"}}},
        {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
        {"doubled quotes", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
        {"a field of one quote", "\"\"\"\"\n", {{"\""}}},
        {"an empty quoted field", "\"\",a\n", {{"", "a"}}},
        {"line breaks inside quotes", "\"a\nb\r\nc\",d\n", {{"a\nb\r\nc", "d"}}},
        {"text after the closing quote", "\"a\"b,c\n", {{"ab", "c"}}},
        {"an unclosed quote runs to the end", "\"a,b\nc", {{"a,b\nc"}}},
    };
    return all;
}

}  // namespace

TEST(CsvRecord, SplitsByTheTablesQuotingRule) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::string>> records;
        tactrel::CsvRecord record;
        for (std::size_t at = 0; tactrel::next_csv_record(c.text, at, record);) {
            records.emplace_back(record.fields.begin(), record.fields.end());
        }
        EXPECT_EQ(records, c.records);
    }
}

// The same records from a file, with a byte-order mark before them, and a
// quoted field longer than the reader's buffer whose CR LF falls on the
// buffer's edge.
TEST(CsvRecord, FileRowsAreTheTextsRecords) {
    testing_support::TempDir dir;
    std::vector<Case> all = cases();
    std::string longer(65535, 'x');
    all.push_back({"longer than the buffer", "\"" + longer + "\r\n" + longer + "\"\r\nend\r\n",
                   {{longer + "\r\n" + longer}, {"end"}}});
    all.push_back({"CR LF on the buffer's edge", std::string(65534, 'y') + "\r\nz\n",
                   {{std::string(65534, 'y')}, {"z"}}});
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        for (bool bom : {false, true}) {
            SCOPED_TRACE(bom ? "with a byte-order mark" : "without one");
            std::string path = dir.path + "/t.csv";
            std::ofstream(path, std::ios::binary) << (bom ? "\xEF\xBB\xBF" : "") << c.text;
            tactrel::CsvRows rows(path);
            std::vector<std::vector<std::string>> records;
            while (rows.next()) records.emplace_back(rows.fields.begin(), rows.fields.begin() + rows.count);
            EXPECT_EQ(records, c.records);
        }
    }
}
