#include "events/table_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <vector>

#include "error.hpp"
#include "support/run_tool.hpp"

TEST(TableText, FieldsAreQuotedOnlyWhenTheyMustBe) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", "plain"},         {"", ""},
        {"a,b", "\"a,b\""},         {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""}, {"cr\r", "\"cr\r\""},
        {"\\012 stays", "\\012 stays"}, {"拍子位置", "拍子位置"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s;
        tactrel::put_field(s, c.in);
        EXPECT_EQ(s, c.out);
    }
}

TEST(TableText, WholeTables) {
    // Neither columns nor rows: one line holding two double quotes.
    tactrel::TableText empty;
    empty.header_numbered(0);
    EXPECT_EQ(empty.text(), "\"\"\n");

    // Columns without rows: the header line alone.
    tactrel::TableText header_only;
    header_only.header_numbered(3);
    EXPECT_EQ(header_only.text(), ",0,1,2\n");

    tactrel::TableText t;
    t.header_numbered(4);
    t.begin_row();
    t.cell(std::int64_t{-5});
    t.cell(120.0);
    t.cell(std::string_view("x,y"));
    t.absent();
    t.end_row();
    t.begin_row();
    t.cell(std::int64_t{0});
    t.cell(0.5);
    t.cell(std::string_view(""));
    t.cell(std::string_view("z"));
    t.end_row();
    EXPECT_EQ(t.text(), ",0,1,2,3\n0,-5,120.0,\"x,y\",\n1,0,0.5,,z\n");
}

// The lines of a table cut after their first fields, as a file of fewer
// columns than its rows have takes them: quoted commas and line breaks stay
// inside their field, each line keeps its own line break.
TEST(TableText, FirstFieldsOfEachLine) {
    const struct {
        const char* name;
        const char* lines;
        std::size_t fields;
        const char* out;
    } cases[] = {
        {"a header and rows", ",0,1,2,3\n0,5,6,7,8\n", 3, ",0,1\n0,5,6\n"},
        {"commas in quotes", "0,\"a,b\",c,d\n1,\"\"\"q\"\",\",z\n", 2, "0,\"a,b\"\n1,\"\"\"q\"\",\"\n"},
        {"a line break in quotes", "0,\"x\ny\",z\n", 2, "0,\"x\ny\"\n"},
        {"CR LF", "0,1,2\r\n1,3,4\r\n", 2, "0,1\r\n1,3\r\n"},
        {"fewer fields than taken", "0,1\n\"\"\n", 3, "0,1\n\"\"\n"},
        {"empty fields", ",,,\n", 2, ",\n"},
        {"a byte-order mark first", "\xEF\xBB\xBF,0,1\n", 2, "\xEF\xBB\xBF,0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "kept ";
        tactrel::put_first_fields(out, c.lines, c.fields);
        EXPECT_EQ(out, std::string("kept ") + c.out);
    }
}

namespace {
void take_text(void* context, std::string_view text) { static_cast<std::string*>(context)->append(text); }
}  // namespace

// A table whose file takes fewer fields than its rows have: the file has the
// first fields of every line, through every flush of the buffer, and the
// sink every field.
TEST(TableFile, FileOfTheFirstFieldsBesideASinkOfAll) {
    testing_support::TempDir dir;
    std::string path = dir.path + "/t.csv";
    std::string all, expected_all, expected_file = ",0,1\n";
    expected_all = ",0,1,2,3\n";
    const int rows = 40000;  // several flushes
    for (int r = 0; r < rows; ++r) {
        std::string n = std::to_string(r);
        expected_all += n + "," + n + ",\"a,b\",7,x\n";
        expected_file += n + "," + n + ",\"a,b\"\n";
    }
    tactrel::TextBuffer buffer;
    tactrel::write_table_with(path, tactrel::TextSink{take_text, &all}, buffer, [&](tactrel::TableText& t) {
        t.file_fields = 3;
        t.header_numbered(4);
        for (int r = 0; r < rows; ++r) {
            t.begin_row();
            t.cell(std::int64_t{r});
            t.cell(std::string_view("a,b"));
            t.cell(std::int64_t{7});
            t.cell(std::string_view("x"));
            t.end_row();
        }
    });
    ASSERT_GT(expected_all.size(), 2 * tactrel::TableText::flush_size);
    // Compared whole, not shown whole: the texts are megabytes.
    EXPECT_TRUE(testing_support::read_file_text(path) == expected_file);
    EXPECT_TRUE(all == expected_all);
}

TEST(TableFile, WriteReplacesTheFileAndLeavesNoTemporary) {
    testing_support::TempDir dir;
    std::string path = dir.path + "/t.csv";
    tactrel::write_output_file(path, "old\n");
    tactrel::write_output_file(path, "new\n");
    EXPECT_EQ(testing_support::read_file_text(path), "new\n");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(TableFile, FailedWriteKeepsTheOldContentAndSaysWhy) {
    testing_support::TempDir dir;
    // A folder standing where the file should be.
    std::filesystem::create_directory(dir.path + "/t.csv");
    EXPECT_THAT([&] { tactrel::write_output_file(dir.path + "/t.csv", "x\n"); },
                testing::ThrowsMessage<tactrel::Error>(testing::HasSubstr("t.csv: Is a directory")));
    // A missing folder.
    EXPECT_THAT([&] { tactrel::write_output_file(dir.path + "/none/t.csv", "x\n"); },
                testing::ThrowsMessage<tactrel::Error>(testing::HasSubstr("No such file or directory")));
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 1);
}
