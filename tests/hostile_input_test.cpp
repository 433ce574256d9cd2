// Broken and hostile files end the run with one clear line: the edge-case
// files beside the project, and small files that ask for far more memory or
// work than their size.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/hostile_files.hpp"
#include "support/run_tool.hpp"
#include "support/shared_files.hpp"

using testing_support::run_tactrel;
using testing_support::TempDir;
using testing_support::write_file;

// Each converts, or fails with exactly one message line and the closing line;
// nothing on standard error, where a crash or a sanitizer report would show.
TEST(HostileInput, EdgeCaseFilesConvertOrFailInOneLine) {
    SKIP_WITHOUT_SHARED_FOLDER("midi-edge");
    auto files = testing_support::shared_midi_files("midi-edge");
    ASSERT_EQ(files.size(), 72u);
    const std::string closing = "\nError has occered.\n";
    int failed = 0;
    for (const std::string& f : files) {
        SCOPED_TRACE(std::filesystem::path(f).filename().string());
        TempDir dir;
        auto r = run_tactrel({"-i", f}, dir.path);
        EXPECT_EQ(r.err, "");
        if (r.status == 0) {
            EXPECT_EQ(r.out, "Converted.\n");
        } else {
            ++failed;
            EXPECT_EQ(r.status, 1);
            std::size_t line_end = r.out.find('\n');
            EXPECT_TRUE(line_end > 0 && line_end != std::string::npos && r.out.substr(line_end) == closing)
                << r.out;
        }
    }
    // The not-MIDI, the empty, the cut-short and the 14 illegal-message files.
    EXPECT_EQ(failed, 17);
}

TEST(HostileInput, SmallFilesAskingForHugeWorkEndWithTheirMessage) {
    for (const auto& h : testing_support::hostile_files()) {
        SCOPED_TRACE(h.name);
        EXPECT_LT(h.file.size(), 100u);
        TempDir dir;
        write_file(dir.path + "/hostile.mid", h.file);
        auto r = run_tactrel({"-i", "hostile.mid"}, dir.path);
        bool converts = std::string_view(h.message) == "Converted.";
        EXPECT_EQ(r.status, converts ? 0 : 1);
        EXPECT_EQ(r.out, std::string(h.message) + (converts ? "\n" : "\nError has occered.\n"));
        EXPECT_EQ(r.err, "");
    }
}
