// Whole runs on the real files beside the project, on the files whose texts
// are in many encodings and on the small files of the rules for keys, note
// ends, karaoke lyrics and RIFF MIDI files, against what each must give: the
// six table files (a table a run does not write must be absent), standard
// output and exit status.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_tool.hpp"
#include "support/shared_files.hpp"

using testing_support::file_exists;
using testing_support::read_file_text;
using testing_support::TempDir;

TEST(ConversionDifferential, FilesGiveTheExpectedTables) {
    SKIP_WITHOUT_SHARED_FOLDER("midi");
    SKIP_WITHOUT_SHARED_FOLDER("midi-text");
    SKIP_WITHOUT_SHARED_FOLDER("midi-rules");
    std::size_t files_seen = 0;
    for (const char* folder : {"midi", "midi-text", "midi-rules"}) {
        for (const std::string& f : testing_support::shared_midi_files(folder)) {
            ++files_seen;
            std::string name = std::filesystem::path(f).stem().string();
            SCOPED_TRACE(name);
            std::string expected = std::string(SHARED_DIR) + "/midi-expected-v3/" + name + "/";
            TempDir dir;
            auto r = testing_support::run_tactrel({"-i", f}, dir.path);
            EXPECT_EQ(r.out, read_file_text(expected + "stdout.txt"));
            EXPECT_EQ(std::to_string(r.status) + "\n", read_file_text(expected + "exit_status.txt"));
            for (const char* table :
                 {"all.csv", "beats_and_tempo.csv", "note.csv", "text.csv", "marker.csv", "lyric.csv"}) {
                SCOPED_TRACE(table);
                std::string got = dir.path + "/data/" + table;
                if (!file_exists(expected + table)) {
                    EXPECT_FALSE(file_exists(got)) << table << " should not be written";
                    continue;
                }
                EXPECT_TRUE(read_file_text(got) == read_file_text(expected + table)) << table << " differs";
            }
        }
    }
    EXPECT_EQ(files_seen, 37u);
}
