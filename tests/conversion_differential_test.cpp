// Whole runs on the real files beside the project against the tables each
// must give: the five table files, standard output and exit status.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_tool.hpp"
#include "support/shared_files.hpp"

using testing_support::read_file_text;
using testing_support::TempDir;

TEST(ConversionDifferential, RealFilesGiveTheExpectedTables) {
    SKIP_WITHOUT_SHARED_FOLDER("midi");
    auto files = testing_support::shared_midi_files("midi");
    ASSERT_EQ(files.size(), 25u);
    for (const std::string& f : files) {
        std::string name = std::filesystem::path(f).stem().string();
        SCOPED_TRACE(name);
        std::string expected = std::string(SHARED_DIR) + "/midi-expected/" + name + "/";
        TempDir dir;
        auto r = testing_support::run_tactrel({"-i", f}, dir.path);
        EXPECT_EQ(r.out, read_file_text(expected + "stdout.txt"));
        EXPECT_EQ(std::to_string(r.status) + "\n", read_file_text(expected + "exit_status.txt"));
        for (const char* table : {"all.csv", "beats_and_tempo.csv", "note.csv", "text.csv", "marker.csv"}) {
            SCOPED_TRACE(table);
            EXPECT_TRUE(read_file_text(dir.path + "/data/" + table) == read_file_text(expected + table))
                << table << " differs";
        }
    }
}
