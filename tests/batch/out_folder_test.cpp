// The output folder without the binary: what the batch takes for a folder
// of its own tables, and the lock that keeps a second batch out.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "batch/out_folder.hpp"
#include "error.hpp"
#include "support/run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using tactrel::Place;
using testing::HasSubstr;
using testing_support::TempDir;
using testing_support::write_file;

}  // namespace

// A folder is the batch's own, to replace, only when every entry in it is
// a conversion file that is a regular file: a table's name taken by a
// link, a folder or anything else makes it a folder of someone else's.
TEST(OutputFolder, OnlyRegularConversionFilesMakeAFolderTheBatchs) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> fill;
        Place place;
    };
    const Case cases[] = {
        {"tables as files",
         [](const std::string& f) {
             write_file(f + "/all.csv", "x");
             write_file(f + "/note.csv", "x");
         },
         Place::conversion_only},
        {"a picture and a workbook besides", [](const std::string& f) {
             write_file(f + "/all.csv", "x");
             write_file(f + "/piano-roll.svg", "x");
             write_file(f + "/tables.xlsx", "x");
         },
         Place::conversion_only},
        {"a table that is a link to a file",
         [](const std::string& f) {
             write_file(f + "/note.csv", "x");
             fs::create_symlink("note.csv", f + "/all.csv");
         },
         Place::taken_folder},
        {"a table that is a link to nothing", [](const std::string& f) { fs::create_symlink("gone", f + "/all.csv"); },
         Place::taken_folder},
        {"a table that is a folder", [](const std::string& f) { fs::create_directory(f + "/note.csv"); },
         Place::taken_folder},
        {"a table that is a pipe", [](const std::string& f) { ASSERT_EQ(::mkfifo((f + "/note.csv").c_str(), 0600), 0); },
         Place::taken_folder},
        {"another file beside the tables",
         [](const std::string& f) {
             write_file(f + "/all.csv", "x");
             write_file(f + "/mine.txt", "x");
         },
         Place::taken_folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.path + "/pop/a");
        c.fill(dir.path + "/pop/a");
        int out_fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(out_fd, 0);
        EXPECT_EQ(tactrel::place_of(out_fd, "pop/a", nullptr), c.place);
        ::close(out_fd);
    }
}

// The output folder is locked for one batch: a second one is refused at
// once while the first holds it, and gets it once the first let it go.
// A folder that is a link is never opened.
TEST(OutputFolder, OneBatchAtATime) {
    TempDir dir;
    const std::string out = dir.path + "/out";
    int first_lock = -1;
    int first = tactrel::open_output_folder(out, false, false, first_lock);
    ASSERT_GE(first, 0);
    int second_lock = -1;
    EXPECT_THAT([&] { tactrel::open_output_folder(out, true, false, second_lock); },
                ThrowsMessage<tactrel::Error>(HasSubstr("another batch is converting into " + out)));
    ::close(first_lock);
    ::close(first);
    int third_lock = -1;
    int third = tactrel::open_output_folder(out, true, false, third_lock);
    EXPECT_GE(third, 0);
    ::close(third_lock);
    ::close(third);

    fs::create_symlink("out", dir.path + "/link");
    int link_lock = -1;
    EXPECT_THAT([&] { tactrel::open_output_folder(dir.path + "/link", true, true, link_lock); },
                ThrowsMessage<tactrel::Error>(HasSubstr("is a symbolic link")));
}
