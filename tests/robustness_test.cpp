// The run under attack and bad luck: inputs far larger than memory, an input
// that changes while it is read, a run killed while it writes, links planted
// where it writes, two runs over one folder, names with control characters,
// and a closing line that cannot be written.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;
using testing_support::read_file_text;
using testing_support::run_tactrel;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

namespace fs = std::filesystem;

namespace {

const std::set<std::string> table_names(testing_support::table_files.begin(), testing_support::table_files.end());

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

Bytes small_piece() {
    return smf(1, 480, {track({
                            ev(0, tempo(500000)),            // 120
                            ev(0, note_on(0, 60, 100)),      // C4 at 1.1.0
                            ev(480, note_off(0, 60)),
                            ev(0, end_of_track()),
                        })});
}

// One track of `notes` notes a tenth of a quarter apart, with running status:
// about 8 bytes a note, 60 of note.csv.
Bytes big_piece(int notes) {
    Bytes events = ev(0, note_on(0, 60, 100));
    events.reserve(static_cast<std::size_t>(notes) * 8 + 16);
    for (int i = 0; i < notes; ++i) {
        auto key = static_cast<std::uint8_t>(40 + i % 48);
        append(events, {0, key, 100});   // delta 0, running status note-on
        append(events, {48, key, 0});    // velocity 0 ends it 48 ticks on
    }
    append(events, ev(0, end_of_track()));
    return smf(0, 480, {track_of(events)});
}

// A file of `size` bytes, all of it a hole after the first bytes `head`.
void write_sparse(const std::string& path, const Bytes& head, off_t size) {
    write_file(path, head);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// Polls until `done()` holds, for up to two minutes: far more than a
// loaded machine needs.
template <class Done>
bool eventually(Done done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

bool one_message_then_closing_line(const std::string& out) {
    std::size_t end = out.find('\n');
    return end > 0 && end != std::string::npos && out.substr(end) == "\nError has occered.\n";
}

}  // namespace

// 2 GB files under a 200 MB address space: a file that is no MIDI file is
// refused on its first bytes with the reader's message; a valid header in
// front of the zeros is read as far as memory allows and refused by name.
TEST(Robustness, HugeInputsUnderAMemoryLimitEndInOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build reserves terabytes of address space: RLIMIT_AS cannot be set";
#endif
    const off_t two_gb = off_t{2} << 30;
    struct Case {
        const char* name;
        Bytes head;
        std::string out_prefix;
    };
    const Case cases[] = {
        {"zeros", {}, "offset 0x0: not a Standard MIDI File (it does not start with an MThd chunk)\n"},
        {"header then zeros",
         cat({{'M', 'T', 'h', 'd'}, be32(6), be16(1), be16(1), be16(480), {'M', 'T', 'r', 'k'}, be32(0xFFFFFFF0)}),
         "cannot read huge.mid: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_sparse(dir.path + "/huge.mid", c.head, two_gb);
        RunOptions limited;
        limited.address_space_limit = std::size_t{200} << 20;
        auto r = run_tactrel({"-i", "huge.mid"}, dir.path, limited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
        EXPECT_TRUE(one_message_then_closing_line(r.out)) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"huge.mid"});
    }
}

// A file of a few dozen bytes that rightly asks for 9,999,999 beats-and-tempo
// rows (bars of 1 tick up to the end of the grid) converts in
// memory of the order of its tempo changes, not of its rows: whole under a
// 200 MB address space, 534 MB of table written.
TEST(Robustness, TenMillionBarRowsUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build reserves terabytes of address space: RLIMIT_AS cannot be set";
#endif
    TempDir dir;
    Bytes file = smf(1, 1, {track({
                               ev(0, time_signature(1, 2)),    // 1/4 with 1 tick a quarter: bars of 1 tick
                               ev(0, tempo(500000)),           // its rows run to the end of the grid
                               ev(9999989, end_of_track()),    // which ten bars on ends at tick 9999999
                           })});
    ASSERT_LT(file.size(), 64u);
    write_file(dir.path + "/rows.mid", file);
    RunOptions limited;
    limited.address_space_limit = std::size_t{200} << 20;
    auto r = run_tactrel({"-i", "rows.mid"}, dir.path, limited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Converted.\n");
    EXPECT_EQ(fs::file_size(dir.path + "/data/beats_and_tempo.csv"), 534444504u);
    EXPECT_EQ(names_in(dir.path + "/data"), table_names);
}

// While the run reads its input, another process cuts the file to half its
// size and back again and again. Every run ends with its closing line, never
// by a signal (a mapped file cut short raises SIGBUS), and the change is
// noticed and named.
TEST(Robustness, InputChangingWhileReadEndsInOneLine) {
    TempDir dir;
    const std::string path = dir.path + "/piece.mid";
    const Bytes piece = big_piece(1000000);
    write_file(path, piece);
    pid_t cutter = ::fork();
    if (cutter == 0) {
        const auto full = static_cast<off_t>(piece.size());
        for (;;) {
            if (::truncate(path.c_str(), full / 2) != 0 || ::truncate(path.c_str(), full) != 0) ::_exit(1);
        }
    }
    ASSERT_GT(cutter, 0);
    int changed = 0;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto r = run_tactrel({"-i", "piece.mid"}, dir.path);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
        if (r.status == 1) {
            EXPECT_TRUE(one_message_then_closing_line(r.out)) << r.out;
            if (r.out == "cannot read piece.mid: the file changed while it was read\nError has occered.\n") ++changed;
        } else {
            EXPECT_EQ(r.out, "Converted.\n");
        }
    }
    ::kill(cutter, SIGKILL);
    ::waitpid(cutter, nullptr, 0);
    EXPECT_GT(changed, 0);
}

// A run ended by SIGTERM while it writes its tables leaves the tables it has
// finished and nothing else, and ends by that signal.
TEST(Robustness, SigtermWhileWritingLeavesNoTemporaryFile) {
    TempDir dir;
    write_file(dir.path + "/piece.mid", big_piece(1000000));
    auto run = testing_support::start_tactrel({"-i", "piece.mid"}, dir.path);
    // The beats-and-tempo table is in place: the note table, by far the
    // largest, is being written for a quarter of a second.
    bool started = eventually([&] { return fs::exists(dir.path + "/data/beats_and_tempo.csv"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(run.pid, SIGTERM);
    auto r = testing_support::wait_for(run);
    ASSERT_TRUE(started);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
    for (const std::string& name : names_in(dir.path + "/data")) EXPECT_TRUE(table_names.count(name)) << name;
}

// Links planted where a table is written, under the temporary names of the
// run's own process id and under a table's name, are never written through:
// the file they point to keeps its content.
TEST(Robustness, PlantedLinksAreNotFollowed) {
    TempDir dir;
    write_file(dir.path + "/piece.mid", small_piece());
    const std::string victim = dir.path + "/victim";
    write_file(victim, std::string("precious\n"));
    ::chmod(victim.c_str(), 0600);
    fs::create_directory(dir.path + "/data");
    RunOptions plant;
    plant.before_exec = [&] {
        const std::string pid = std::to_string(::getpid());
        for (const std::string& t : table_names) {
            if (::symlink(victim.c_str(), ("data/" + t + ".tmp" + pid).c_str()) != 0) ::_exit(126);
        }
        if (::symlink(victim.c_str(), "data/note.csv") != 0) ::_exit(126);
    };
    auto r = run_tactrel({"-i", "piece.mid"}, dir.path, plant);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Converted.\n");
    EXPECT_EQ(read_file_text(victim), "precious\n");
    for (const std::string& t : table_names) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path + "/data/" + t)));
    }
    // The tables and the planted links, nothing else.
    std::set<std::string> left = names_in(dir.path + "/data");
    EXPECT_EQ(left.size(), 2 * table_names.size());
    for (const std::string& name : left) {
        if (table_names.count(name)) continue;
        EXPECT_TRUE(fs::is_symlink(dir.path + "/data/" + name)) << name;
    }
}

// A run whose data folder is locked by another says so on standard error
// and writes nothing until the lock is let go; then it converts.
TEST(Robustness, RunWaitsWhileAnotherHoldsTheDataFolder) {
    TempDir dir;
    write_file(dir.path + "/piece.mid", small_piece());
    fs::create_directory(dir.path + "/data");
    int lock = ::open((dir.path + "/data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto run = testing_support::start_tactrel({"-i", "piece.mid"}, dir.path);
    const std::string waiting = "tactrel: waiting for another run in ./data to finish\n";
    bool waited = eventually([&] { return read_file_text(run.err_path) == waiting; });
    // Still waiting, nothing written.
    int wstatus = 0;
    EXPECT_EQ(::waitpid(run.pid, &wstatus, WNOHANG), 0);
    EXPECT_TRUE(names_in(dir.path + "/data").empty());
    ::close(lock);
    auto r = testing_support::wait_for(run);
    EXPECT_TRUE(waited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Converted.\n");
    EXPECT_EQ(r.err, waiting);
    EXPECT_EQ(names_in(dir.path + "/data"), table_names);
}

// Control characters quoted into a message are escaped, so that a failure
// is always one line and the closing line.
TEST(Robustness, ControlCharactersInMessagesAreEscaped) {
    struct Case {
        const char* name;
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {"line feed", "a\nb.mid", "cannot open a\\x0ab.mid"},
        {"carriage return and tab", "a\rb\tc.mid", "cannot open a\\x0db\\x09c.mid"},
        {"escape sequence", "\x1b[2Jx.mid", "cannot open \\x1b[2Jx.mid"},
        {"delete", "a\x7f.mid", "cannot open a\\x7f.mid"},
        {"UTF-8 stays", "\xe6\x9b\xb2.mid", "cannot open \xe6\x9b\xb2.mid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto r = run_tactrel({"-i", c.input}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.message + ": No such file or directory\nError has occered.\n");
    }
}

// A closing line that cannot be written fails the run with a line on
// standard error, whether the conversion worked or not.
TEST(Robustness, UnwritableClosingLineFailsTheRun) {
    struct Case {
        const char* name;
        bool converts;
        std::string stdout_path;
        bool close_stdout;
        std::string err;
    };
    const std::string full = "tactrel: cannot write the closing line: No space left on device\n";
    const std::string closed = "tactrel: cannot write the closing line: Bad file descriptor\n";
    const Case cases[] = {
        {"converted, full device", true, "/dev/full", false, full},
        {"failed, full device", false, "/dev/full", false, full},
        {"converted, standard output closed", true, "", true, closed},
        {"failed, standard output closed", false, "", true, closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.converts) write_file(dir.path + "/piece.mid", small_piece());
        RunOptions options;
        options.stdout_path = c.stdout_path;
        options.close_stdout = c.close_stdout;
        auto r = run_tactrel({"-i", "piece.mid"}, dir.path, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names_in(dir.path + "/data"), c.converts ? table_names : std::set<std::string>{});
    }
}

// A run killed while it writes its workbook leaves nothing in TMPDIR: the
// library's temporary files there lose their names as soon as they are made.
TEST(Robustness, RunKilledWhileWritingItsWorkbookLeavesNothingInTmpdir) {
    TempDir dir;
    write_file(dir.path + "/piece.mid", big_piece(200000));
    const std::string tmp = dir.path + "/tmp";
    fs::create_directory(tmp);
    RunOptions options;
    options.before_exec = [tmp] { ::setenv("TMPDIR", tmp.c_str(), 1); };
    testing_support::StartedRun run =
        testing_support::start_tactrel({"-i", "piece.mid", "--xlsx", "book.xlsx"}, dir.path, options);
    struct EndsRun {
        testing_support::StartedRun& run;
        ~EndsRun() {
            if (run.pid > 0) {
                ::kill(run.pid, SIGKILL);
                testing_support::wait_for(run);
            }
        }
    } ends{run};
    // 1. Until the workbook library is loaded: the tables are written and
    // the workbook is being written (a minute at most, however busy the
    // machine), or the run has ended.
    bool writing = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !writing && std::chrono::steady_clock::now() < until;) {
        std::ifstream maps("/proc/" + std::to_string(run.pid) + "/maps");
        std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        if (text.empty()) break;  // ended: a zombie maps nothing
        writing = text.find("libxlsxwriter") != std::string::npos;
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 2. Killed there.
    ::kill(run.pid, SIGKILL);
    testing_support::RunResult r = testing_support::wait_for(run);
    run.pid = -1;
    if (r.out.find("install") != std::string::npos) GTEST_SKIP() << r.out;  // no libxlsxwriter
    EXPECT_TRUE(writing) << "the run ended before it wrote its workbook: " << r.out;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
}
