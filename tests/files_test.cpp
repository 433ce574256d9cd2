// The input is read whole when it is a MIDI file and no further than its
// header when it is not; table files are put in place whole or not at all,
// through temporary files that a signal does not leave behind.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "files/input_file.hpp"
#include "files/output_file.hpp"
#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"

using testing_support::read_file_text;
using testing_support::TempDir;
using testing_support::write_file;

namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

TEST(InputFile, ReadsMidiWholeAndNoMidiNoFurtherThanItsHeader) {
    using namespace smfw;
    const Bytes piece = smf(0, 480, {track({
                                        ev(0, note_on(0, 60, 100)),  // C4
                                        ev(480, note_off(0, 60)),
                                        ev(0, end_of_track()),
                                    })});
    const Bytes megabyte(std::size_t{1} << 20, 0);
    struct Case {
        const char* name;
        Bytes file;
        std::size_t read;  // bytes read from its start
    };
    const Case cases[] = {
        {"a MIDI file", piece, piece.size()},
        {"a MIDI file of more than its first capacity", cat({piece, megabyte}), piece.size() + megabyte.size()},
        {"zeros", megabyte, 14},
        {"a header length under 6", cat({{'M', 'T', 'h', 'd'}, be32(5), megabyte}), 14},
        {"shorter than a header", {'M', 'T', 'h', 'd'}, 4},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path + "/f.mid", c.file);
        tactrel::FileBytes f = tactrel::read_file_bytes(dir.path + "/f.mid");
        ASSERT_EQ(f.size, c.read);
        EXPECT_TRUE(std::equal(f.data, f.data + f.size, c.file.begin()));
    }
}

// Both kinds of temporary file: a committed file replaces the old one with
// the usual permissions, an uncommitted one leaves the old one, and neither
// leaves anything else in the folder.
TEST(OutputFile, ReplacesWholeOrNotAtAll) {
    mode_t old_mask = ::umask(022);
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
        TempDir dir;
        const std::string path = dir.path + "/t.csv";
        write_file(path, std::string("old\n"));
        {
            tactrel::OutputFile f(path, named);
            f.write("half a ta");
        }
        EXPECT_EQ(read_file_text(path), "old\n");
        {
            tactrel::OutputFile f(path, named);
            f.write("new\n");
            f.commit();
        }
        EXPECT_EQ(read_file_text(path), "new\n");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"t.csv"});
    }
    ::umask(old_mask);
}

// A named temporary file is removed when SIGINT, SIGTERM or SIGHUP ends the
// process, and the process still ends by that signal.
TEST(OutputFile, NamedTemporaryGoesWithTheSignal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        const std::string path = dir.path + "/t.csv";
        write_file(path, std::string("old\n"));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        if (child == 0) {
            tactrel::OutputFile f(path, true);
            f.write("half a ta");
            if (::write(ready[1], "x", 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ASSERT_GT(child, 0);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        EXPECT_EQ(names_in(dir.path).size(), 2u);  // the temporary file is there
        ::kill(child, sig);
        int wstatus = 0;
        ::waitpid(child, &wstatus, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << wstatus;
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"t.csv"});
        EXPECT_EQ(read_file_text(path), "old\n");
    }
}
