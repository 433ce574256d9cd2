// --version prints the project's version, wherever it stands on the command
// line, and converts nothing; the help lists it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_tool.hpp"

using testing_support::run_tactrel;
using testing_support::TempDir;

TEST(Version, PrintsTheVersionAndConvertsNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"alone", {"--version"}},
        {"after an input, which is not read", {"-i", "missing.mid", "--version"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto r = run_tactrel(c.args, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "tactrel " TACTREL_VERSION "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    }

    TempDir dir;
    auto help = run_tactrel({"--help"}, dir.path);
    EXPECT_NE(help.out.find("\n  --version  "), std::string::npos) << help.out;
}
