// The input is read whole when it is a MIDI file and no further than its
// header when it is not; table files are put in place whole or not at all,
// through temporary files that a signal does not leave behind.

#include <fcntl.h>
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

// A write of the whole text goes on after a write that took only part of
// it, and says the error of the write that failed, never one left over from
// an earlier call: a full disk, a pipe that takes no more.
TEST(OutputFile, WholeWriteSaysWhyItStopped) {
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    errno = ENOENT;
    EXPECT_EQ(tactrel::write_whole(full, "a journal line\n"), ENOSPC);
    ::close(full);

    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    const auto room = static_cast<std::size_t>(::fcntl(p[1], F_GETPIPE_SZ));
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_GT(room, 2 * page);
    EXPECT_EQ(tactrel::write_whole(p[1], std::string(room - page, 'x')), 0);
    // A page of room for two: the first write takes one, the next one fails.
    errno = ENOENT;
    EXPECT_EQ(tactrel::write_whole(p[1], std::string(2 * page, 'y')), EAGAIN);
    std::string back(room + page, '\0');
    EXPECT_EQ(::read(p[0], back.data(), back.size()), static_cast<ssize_t>(room));
    EXPECT_EQ(back.substr(room - page, page), std::string(page, 'y'));
    ::close(p[0]);
    ::close(p[1]);
}

// One file by two paths, and a path inside a folder: by device and inode
// where they exist (a link, a bind of the same folder), by the resolved
// path where they do not.
TEST(OutputFile, SameFileAndInsideAFolder) {
    TempDir dir;
    const std::string d = dir.path;
    fs::create_directories(d + "/out/sub");
    write_file(d + "/a.mid", std::string("x"));
    fs::create_directory_symlink("out", d + "/link");
    const struct {
        std::string a, b;
        bool same;
    } same[] = {
        {d + "/a.mid", d + "/out/../a.mid", true},
        {d + "/a.mid", d + "/out/sub/../../a.mid", true},
        {d + "/new.sqlite", d + "/out/../new.sqlite", true},
        {d + "/new.sqlite", d + "/link/../new.sqlite", true},  // ".." after a link: above where it leads
        {d + "/link/x", d + "/out/x", true},
        {d + "/link/x/", d + "/out/x", true},
        {d + "/a.mid", d + "/b.mid", false},
        {d + "/a.mid", d + "/out/a.mid", false},
    };
    for (const auto& c : same) {
        SCOPED_TRACE(c.a + " and " + c.b);
        EXPECT_EQ(tactrel::same_file(c.a, c.b), c.same);
    }
    const struct {
        std::string path, folder;
        bool inside;
    } inside[] = {
        {d + "/out/c.sqlite", d + "/out", true},
        {d + "/out/sub/deeper/c.sqlite", d + "/out", true},
        {d + "/link/c.sqlite", d + "/out", true},
        {d + "/out/c.sqlite", d + "/link", true},
        {d + "/out/sub/../c.sqlite", d + "/out", true},
        {d + "/out/../c.sqlite", d + "/out", false},
        {d + "/outer/c.sqlite", d + "/out", false},
        {d + "/c.sqlite", d + "/out", false},
        {d + "/fresh/x/c.sqlite", d + "/fresh", true},  // neither there
        {d + "/fresh/../c.sqlite", d + "/fresh", false},
        {d + "/freshly/c.sqlite", d + "/fresh", false},
    };
    for (const auto& c : inside) {
        SCOPED_TRACE(c.path + " in " + c.folder);
        EXPECT_EQ(tactrel::is_inside_folder(c.path, c.folder), c.inside);
    }
}
