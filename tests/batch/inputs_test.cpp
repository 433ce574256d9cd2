// The batch's search of its input folders, without the binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch/inputs.hpp"
#include "support/run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

}  // namespace

// The search never follows a symbolic link to a folder, whether it leads
// out of the input or back into it; a link to a file is a file of the
// input as any other.
TEST(BatchInputs, LinksToFoldersAreNotFollowed) {
    TempDir dir;
    fs::create_directories(dir.path + "/in/sub");
    fs::create_directories(dir.path + "/outside");
    write_file(dir.path + "/in/a.mid", "MThd");
    write_file(dir.path + "/in/sub/b.mid", "MThd");
    write_file(dir.path + "/outside/c.mid", "MThd");
    write_file(dir.path + "/outside/d.mid", "MThd");
    fs::create_directory_symlink("../outside", dir.path + "/in/out-link");
    fs::create_directory_symlink("sub", dir.path + "/in/sub-link");
    fs::create_symlink("../outside/c.mid", dir.path + "/in/c-link.mid");
    tactrel::BatchFiles files = tactrel::find_batch_files({{dir.path + "/in"}}, "", 1 << 20, 1000);
    std::vector<std::string> found;
    for (std::size_t i = 0; i < files.size(); ++i) {
        tactrel::BatchFile f = files[i];
        EXPECT_EQ(f.problem, "") << f.path;
        found.push_back(f.relative);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"a.mid", "c-link.mid", "sub/b.mid"}));
}
