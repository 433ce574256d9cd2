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
