// The batch as an unlucky user and an attacker meet it, through the real
// binary: it never removes, replaces or writes into what it did not make,
// never follows a link planted in its output folder, respects the lock of
// a single run, and its workers die with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/summary.hpp"
#include "support/batch_support.hpp"
#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"

using namespace batch_support;
using testing_support::RunOptions;

namespace {

// A text file, its folders made first.
void put_text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, text);
}

using Clock = std::chrono::steady_clock;

// The rows of a summary by path, milliseconds blanked.
std::map<std::string, std::string> rows_by_path(const std::string& summary) {
    std::map<std::string, std::string> out;
    for (const std::string& l : summary_lines(summary)) out[l.substr(0, l.find(','))] = l;
    return out;
}

// A shell command run as the unprivileged user nobody; false when this is
// not root, so that the test skips.
bool as_nobody_available() { return ::geteuid() == 0 && std::system("command -v setpriv >/dev/null 2>&1") == 0; }
std::string as_nobody(const std::string& command) {
    return "setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '" + command + "'";
}


// Whether `name` is a work folder's: ".tactrel-work-" and six letters or digits.
bool tactrel_is_work_name(const std::string& name) {
    return name.size() == 20 && name.starts_with(".tactrel-work-") &&
           std::all_of(name.begin() + 14, name.end(), [](unsigned char c) { return std::isalnum(c); });
}

// The name of process `pid` (/proc/PID/comm); empty when it is gone.
std::string name_of(pid_t pid) {
    std::string name = read_file_text("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// The worker of `batch` that holds a file named fault-hang, once it holds
// it: such a worker names itself so when it has taken its job (exec done,
// its time limit armed). None when the batch ends first or two minutes
// pass, far more than a loaded machine needs.
std::optional<pid_t> hanging_worker_of(pid_t batch) {
    for (auto until = Clock::now() + std::chrono::minutes(2); Clock::now() < until && running(batch);) {
        for (pid_t c : children_of(batch)) {
            if (name_of(c) == "fault-hang") return c;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Whether process `pid` has ended within `bound`.
bool ends_within(pid_t pid, std::chrono::seconds bound) {
    for (auto until = Clock::now() + bound; running(pid) && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !running(pid);
}

}  // namespace

// A folder or file the batch did not make stands where a table folder
// would go: it stays as it is, whatever --force or --resume says, and the
// tables take the next free name, which the summary gives.
TEST(BatchTrust, ForeignThingsInTheWayStay) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> setup;
        std::vector<std::string> args;
        std::map<std::string, std::string> kept;  // files below dir that must keep their bytes
        std::string row;                          // the start of a.mid's summary row
    };
    const Case cases[] = {
        {"a user's folder with --force",
         [](const std::string& d) { put_text(d + "/out/a/precious.txt", "mine"); },
         {"batch", "in", "--out", "out", "--force"},
         {{"out/a/precious.txt", "mine"}},
         "in/a.mid,a~2,converted,the tables are in a~2: a holds what this batch did not make,1,"},
        {"a user's file with --force", [](const std::string& d) { put_text(d + "/out/a", "mine"); },
         {"batch", "in", "--out", "out", "--force"},
         {{"out/a", "mine"}},
         "in/a.mid,a~2,converted,the tables are in a~2:"},
        {"a user's folder with --resume and no summary",
         [](const std::string& d) { put_text(d + "/out/a/precious.txt", "mine"); },
         {"batch", "in", "--out", "out", "--resume"},
         {{"out/a/precious.txt", "mine"}},
         "in/a.mid,a~2,converted,"},
        {"an earlier batch's tables of another input",
         [](const std::string& d) {
             put(d + "/other/a.mid", piece(3));
             ASSERT_EQ(run_tactrel({"batch", "other", "--out", "out"}, d).status, 0);
         },
         {"batch", "in", "--out", "out", "--force"},
         {},
         "in/a.mid,a~2,converted,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        put(dir.path + "/in/a.mid", piece(1));
        c.setup(dir.path);
        std::map<std::string, std::string> other_tables;
        if (fs::is_directory(dir.path + "/out/a")) other_tables = tree(dir.path + "/out/a");
        auto r = run_tactrel(c.args, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& [path, bytes] : c.kept) EXPECT_EQ(read_file_text(dir.path + "/" + path), bytes) << path;
        if (c.kept.empty()) {
            EXPECT_EQ(tree(dir.path + "/out/a"), other_tables);
        }
        std::string row = rows_by_path(dir.path + "/out/summary.csv")["in/a.mid"];
        EXPECT_TRUE(row.starts_with(c.row)) << row;
        EXPECT_EQ(tree(dir.path + "/out/a~2"), single_run_tables(dir.path + "/in/a.mid"));
        EXPECT_EQ(work_folders_below(dir.path), std::vector<std::string>{});
    }
}

// --resume converts a changed input again: its own folder is replaced, but
// not once the user has put notes beside its tables.
TEST(BatchTrust, ResumeReplacesOnlyItsOwnFolder) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(1));
    put(dir.path + "/in/b.mid", piece(1));
    ASSERT_EQ(run_tactrel({"batch", "in", "--out", "out"}, dir.path).status, 0);
    write_file(dir.path + "/out/b/my-notes.txt", std::string("analysis"));
    put(dir.path + "/in/a.mid", piece(2));
    put(dir.path + "/in/b.mid", piece(3));
    auto r = run_tactrel({"batch", "in", "--out", "out", "--resume"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    auto rows = rows_by_path(dir.path + "/out/summary.csv");
    EXPECT_TRUE(rows["in/a.mid"].starts_with("in/a.mid,a,converted,,2,")) << rows["in/a.mid"];
    EXPECT_TRUE(rows["in/b.mid"].starts_with("in/b.mid,b~2,converted,")) << rows["in/b.mid"];
    EXPECT_EQ(tree(dir.path + "/out/a"), single_run_tables(dir.path + "/in/a.mid"));
    EXPECT_EQ(read_file_text(dir.path + "/out/b/my-notes.txt"), "analysis");
    EXPECT_EQ(tree(dir.path + "/out/b~2"), single_run_tables(dir.path + "/in/b.mid"));
}

// Input folders and files are never an output place: an input folder where
// a table folder would go, with --force, and a list's files with --out .
TEST(BatchTrust, InputsAreNeverAnOutputPlace) {
    {
        TempDir dir;
        put(dir.path + "/lib/midi.mid", piece(1));
        for (int i = 0; i < 3; ++i) put(dir.path + "/lib/midi/s" + std::to_string(i) + ".mid", piece(2 + i));
        std::map<std::string, std::string> inputs = tree(dir.path + "/lib/midi");
        auto r = run_tactrel({"batch", "lib/midi", "lib/midi.mid", "--out", "lib", "--force"}, dir.path);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "4 files: 4 converted, 0 failed; summary: lib/summary.csv\n");
        EXPECT_EQ(tree(dir.path + "/lib/midi"), inputs);
        EXPECT_EQ(tree(dir.path + "/lib/midi~2"), single_run_tables(dir.path + "/lib/midi.mid"));
    }
    {
        TempDir dir;
        put(dir.path + "/songs/a.mid", piece(1));
        put(dir.path + "/songs/a/keep.mid", piece(2));
        write_file(dir.path + "/list.txt", std::string("songs/a.mid\n"));
        auto r = run_tactrel({"batch", "--files-from", "list.txt", "--out", ".", "--force"}, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(dir.path + "/songs/a/keep.mid"));
        EXPECT_EQ(tree(dir.path + "/songs/a~2"), single_run_tables(dir.path + "/songs/a.mid"));
    }
}

// Names the old hidden folders and NAME_MAX tripped over convert as a
// single run converts them.
TEST(BatchTrust, LongAndDottedNames) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"..mid", "..mid"},
        {"...mid", "...mid"},
        {".x.partial.mid", ".x.partial"},
        {"x.mid", "x"},
        {std::string(248, 'l') + ".mid", std::string(248, 'l')},  // 252 bytes
        {std::string(251, 'm') + ".mid", std::string(251, 'm')},  // 255 bytes
    };
    for (std::size_t i = 0; i < files.size(); ++i) put(dir.path + "/in/" + files[i].first, piece(1 + static_cast<int>(i)));
    auto r = run_tactrel({"batch", "in", "--out", "out", "-j", "2"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    auto rows = rows_by_path(dir.path + "/out/summary.csv");
    for (const auto& [name, tables] : files) {
        SCOPED_TRACE(name.substr(0, 20));
        EXPECT_TRUE(rows["in/" + name].starts_with("in/" + name + "," + tables + ",converted,")) << rows["in/" + name];
        EXPECT_EQ(tree(dir.path + "/out/" + tables), single_run_tables(dir.path + "/in/" + name));
    }
    EXPECT_EQ(work_folders_below(dir.path), std::vector<std::string>{});
}

// In a folder every user may write to, another user plants links where
// the batch (run as root) writes: before the run on a folder on the way,
// and during it, again and again, on the table folder itself. No table
// lands in the victim's folder, nothing of it is removed, and no table
// folder of the batch becomes a link.
TEST(BatchTrust, PlantedLinksAreNeverFollowed) {
    if (!as_nobody_available()) GTEST_SKIP() << "needs root and setpriv to plant links as another user";
    TempDir dir;
    ::chmod(dir.path.c_str(), 0755);
    fs::create_directories(dir.path + "/victim");
    write_file(dir.path + "/victim/held.txt", std::string("victim's"));
    fs::create_directories(dir.path + "/out");
    ::chmod((dir.path + "/out").c_str(), 01777);
    put(dir.path + "/in/pop/a.mid", piece(1));
    for (int i = 0; i < 40; ++i) put(dir.path + "/in/big" + std::to_string(i) + ".mid", piece(200));
    ASSERT_EQ(std::system(as_nobody("ln -s " + dir.path + "/victim " + dir.path + "/out/pop").c_str()), 0);

    // The planter: a link at every table folder's place, in a loop, while
    // the batch runs.
    std::string planter = as_nobody("cd " + dir.path + "/out && while [ ! -e " + dir.path +
                                    "/stop ]; do for i in $(seq 0 39); do ln -s " + dir.path +
                                    "/victim big$i 2>/dev/null; ln -s " + dir.path +
                                    "/victim .big$i.partial 2>/dev/null; done; done");
    pid_t p = ::fork();
    if (p == 0) {
        ::execl("/bin/sh", "sh", "-c", planter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto r = run_tactrel({"batch", "in", "--out", "out", "--force", "-j", "2"}, dir.path);
    write_file(dir.path + "/stop", std::string());
    int st = 0;
    ::waitpid(p, &st, 0);
    EXPECT_EQ(tree(dir.path + "/victim"), (std::map<std::string, std::string>{{"held.txt", "victim's"}}));
    auto rows = rows_by_path(dir.path + "/out/summary.csv");
    EXPECT_TRUE(rows["in/pop/a.mid"].starts_with(
        "in/pop/a.mid,,failed,cannot put the tables into out/pop/a: a folder on the way is a symbolic link or a file"))
        << rows["in/pop/a.mid"];
    for (const auto& [path, row] : rows) {
        if (path == "path" || row.find(",converted,") == std::string::npos) continue;
        std::string tables = row.substr(path.size() + 1, row.find(',', path.size() + 1) - path.size() - 1);
        EXPECT_FALSE(fs::is_symlink(dir.path + "/out/" + tables)) << row;
        EXPECT_EQ(tree(dir.path + "/out/" + tables).size(), table_names.size()) << row;
    }
    EXPECT_EQ(work_folders_below(dir.path + "/out"), std::vector<std::string>{});
}

// A worker dies with its batch: after kill -9 of the batch, its worker on a
// file that never ends is gone, with no time limit at all (without the
// rule it would never end: a minute is only the test's bound). A batch
// that cannot act (stopped) still has its worker end on the worker's own
// time limit, and then reports the file as timed out.
TEST(BatchTrust, WorkersDieWithTheirBatch) {
    TempDir dir;
    put(dir.path + "/in/fault-hang.mid", piece(1));
    RunOptions faults;
    faults.binary = TACTREL_FAULTS_BIN;
    {
        auto run = testing_support::start_tactrel({"batch", "in", "--out", "out", "--timeout", "0"}, dir.path, faults);
        std::optional<pid_t> worker = hanging_worker_of(run.pid);
        ASSERT_TRUE(worker);
        ::kill(run.pid, SIGKILL);
        testing_support::wait_for(run);
        EXPECT_TRUE(ends_within(*worker, std::chrono::seconds(60)));
    }
    {
        // A limit long enough for the test to see the worker hang and stop
        // the batch before the batch's own limit ends the worker, however
        // slowly a busy machine (or a sanitizer build) starts them.
        auto run = testing_support::start_tactrel({"batch", "in", "--out", "out2", "--timeout", "10"}, dir.path, faults);
        std::optional<pid_t> worker = hanging_worker_of(run.pid);
        ASSERT_TRUE(worker);
        ::kill(run.pid, SIGSTOP);
        EXPECT_TRUE(ends_within(*worker, std::chrono::seconds(60)));
        ::kill(run.pid, SIGCONT);
        auto r = testing_support::wait_for(run);
        EXPECT_EQ(r.status, 1);
        std::string row = rows_by_path(dir.path + "/out2/summary.csv")["in/fault-hang.mid"];
        EXPECT_TRUE(row.starts_with("in/fault-hang.mid,,failed,timed out after 10 s (--timeout),")) << row;
    }
}

// A started run that its test lets go without waiting for it (as an
// assertion that returns early does) ends, and takes its workers with it:
// nothing of it is left, not even a worker on a file that never ends.
TEST(BatchTrust, AStartedRunEndsWithItsTest) {
    TempDir dir;
    put(dir.path + "/in/fault-hang.mid", piece(1));
    RunOptions faults;
    faults.binary = TACTREL_FAULTS_BIN;
    pid_t batch = -1;
    std::optional<pid_t> worker;
    {
        auto run = testing_support::start_tactrel({"batch", "in", "--out", "out", "--timeout", "0"}, dir.path, faults);
        batch = run.pid;
        worker = hanging_worker_of(run.pid);
        ASSERT_TRUE(worker);
    }
    EXPECT_FALSE(running(batch));  // ended and reaped
    EXPECT_TRUE(ends_within(*worker, std::chrono::seconds(60)));
}

// A worker is a fresh program in the hidden worker mode, not a copy of its
// batch: its command line names the batch and its options but none of the
// inputs, and it holds the three descriptors it was given besides the
// standard streams, nothing of the batch's (lock, journal, other pipes).
// The mode refuses to run when no batch started it, and no help names it.
TEST(BatchTrust, WorkersAreFreshProgramsOfTheirOwn) {
    TempDir dir;
    put(dir.path + "/in/fault-hang.mid", piece(1));
    put(dir.path + "/more/b.mid", piece(2));
    write_file(dir.path + "/list", "more/b.mid\n");
    RunOptions faults;
    faults.binary = TACTREL_FAULTS_BIN;
    auto run = testing_support::start_tactrel(
        {"batch", "in", "--files-from", "list", "--out", "out", "-j", "1", "--timeout", "0", "--quiet"}, dir.path, faults);
    // Read once it has exec'd and holds its file: before exec the child is
    // still a copy of the batch, and while it starts the loader has files open.
    std::optional<pid_t> worker = hanging_worker_of(run.pid);
    ASSERT_TRUE(worker);
    EXPECT_EQ(children_of(run.pid), std::vector<pid_t>{*worker});
    std::ifstream cmdline_file("/proc/" + std::to_string(*worker) + "/cmdline");
    std::vector<std::string> cmdline;
    for (std::string arg; std::getline(cmdline_file, arg, '\0');) cmdline.push_back(arg);
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(*worker) + "/fd")) {
        fds.push_back(e.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
    ::kill(run.pid, SIGKILL);
    testing_support::wait_for(run);
    // Its options come through its jobs pipe: the command line names only
    // the batch.
    ASSERT_EQ(cmdline.size(), 3u);
    EXPECT_EQ(cmdline[1], "--batch-worker");
    EXPECT_EQ(cmdline[2], std::to_string(run.pid));
    // Besides those the worker was given, only what everyone started from
    // this test inherits (descriptors the test itself was given open).
    std::vector<std::string> expected = {"0", "1", "2", "3", "4", "5"};
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (fd > 5 && flags >= 0 && !(flags & FD_CLOEXEC)) expected.push_back(std::to_string(fd));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fds, expected);

    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case refused[] = {
        {"alone", {"--batch-worker"}},
        {"its own parent named, without the pipes", {"--batch-worker", std::to_string(::getpid())}},
        {"a batch's command line", {"--batch-worker", "1", "batch", "--out", "out"}},
        {"its own parent named", {"--batch-worker", std::to_string(::getpid()), "batch", "--out", "out"}},
        {"its own parent named, no output folder",
         {"--batch-worker", std::to_string(::getpid()), "batch", "--database", "corpus.sqlite"}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = run_tactrel(c.args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tactrel: error: --batch-worker is the mode of a batch's workers: only tactrel batch starts it\n");
    }
    for (const char* help : {"--help", "-h"}) {
        EXPECT_EQ(run_tactrel({"batch", help}, dir.path).out.find("--batch-worker"), std::string::npos);
        EXPECT_EQ(run_tactrel({help}, dir.path).out.find("--batch-worker"), std::string::npos);
    }
}

namespace {

// Holds an flock() on a folder from another process than tactrel (this
// one) while it lives.
struct HeldLock {
    int fd;
    explicit HeldLock(const std::string& folder, int how = LOCK_SH) : fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)) {
        EXPECT_GE(fd, 0) << folder;
        EXPECT_EQ(::flock(fd, how), 0);
    }
    ~HeldLock() { ::close(fd); }
};

}  // namespace

// A lock someone else holds on a data folder never blocks forever: the run
// says it waits, and after --wait seconds fails in one line naming the
// folder, at once with --wait 0. Only the data folder is locked: a lock on
// the picture's or the workbook's folder blocks nothing.
TEST(BatchTrust, LocksHeldByOthersWaitBoundedly) {
    TempDir dir;
    put(dir.path + "/a.mid", piece(2));
    put(dir.path + "/big.mid", piece(40000));  // rows enough for the tables' threads
    fs::create_directories(dir.path + "/data");
    fs::create_directories(dir.path + "/pictures");
    struct Case {
        const char* name;
        std::string held;  // the folder locked by the test
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        double at_least, at_most;  // seconds the run takes; at most: far above a loaded machine's, below no wait
    };
    const Case cases[] = {
        {"held, --wait 1", "data", {"-i", "a.mid", "--data-dir", "data", "--wait", "1"}, 1,
         "cannot write data/all.csv: another run holds the folder data (waited 1 s; --wait)\nError has occered.\n",
         "tactrel: waiting for another run in data to finish\n", 0.9, 60},
        {"held, --wait 0", "data", {"-i", "a.mid", "--data-dir", "data", "--wait", "0"}, 1,
         "cannot write data/all.csv: another run holds the folder data (waited 0 s; --wait)\nError has occered.\n",
         "tactrel: waiting for another run in data to finish\n", 0, 60},
        {"held, a file its threads write", "data",
         {"-i", "big.mid", "--data-dir", "data", "--wait", "0", "--threads", "4"}, 1,
         "cannot write data/all.csv: another run holds the folder data (waited 0 s; --wait)\nError has occered.\n",
         "tactrel: waiting for another run in data to finish\n", 0, 60},
        {"the picture's folder held", "pictures",
         {"-i", "a.mid", "--data-dir", "data", "--picture", "pictures/a.svg", "--wait", "0"}, 0, "Converted.\n", "",
         0, 60},
        {"the output folder of a workbook held", ".",
         {"-i", "a.mid", "--data-dir", "data", "--xlsx", "a.xlsx", "--wait", "0"}, 0, "Converted.\n", "", 0, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldLock lock(dir.path + "/" + c.held);
        auto start = Clock::now();
        auto r = run_tactrel(c.args, dir.path);
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (c.status == 0 && r.out.find("workbook") != std::string::npos) GTEST_SKIP() << r.out;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.at_most);
    }

    // The batch: a table folder it would replace, held by another run.
    put(dir.path + "/in/a.mid", piece(1));
    ASSERT_EQ(run_tactrel({"batch", "in", "--out", "out"}, dir.path).status, 0);
    put(dir.path + "/in/a.mid", piece(3));
    HeldLock lock(dir.path + "/out/a");
    auto r = run_tactrel({"batch", "in", "--out", "out", "--resume", "--wait", "0.5"}, dir.path);
    EXPECT_EQ(r.status, 1);
    std::string row = rows_by_path(dir.path + "/out/summary.csv")["in/a.mid"];
    EXPECT_TRUE(row.starts_with("in/a.mid,,failed,cannot put the tables into out/a: another run holds it (waited 0.5 s; "
                                "--wait),"))
        << row;
    EXPECT_EQ(work_folders_below(dir.path + "/out"), std::vector<std::string>{});
}

// Two runs with their tables and pictures in each other's folders both end:
// no lock but the data folder's is taken, so none waits for the other.
TEST(BatchTrust, CrossedPictureAndTableFoldersNeverDeadlock) {
    TempDir dir;
    put(dir.path + "/a.mid", piece(300));
    fs::create_directories(dir.path + "/x");
    fs::create_directories(dir.path + "/y");
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        auto a = testing_support::start_tactrel(
            {"-i", "a.mid", "--data-dir", "x", "--picture", "y/p.svg"}, dir.path);
        auto b = testing_support::start_tactrel(
            {"-i", "a.mid", "--data-dir", "y", "--picture", "x/p.svg"}, dir.path);
        auto start = Clock::now();
        while ((running(a.pid) || running(b.pid)) && Clock::now() - start < std::chrono::seconds(15)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        bool ended = !running(a.pid) && !running(b.pid);
        EXPECT_TRUE(ended) << "the two runs wait for each other";
        if (!ended) {
            ::kill(a.pid, SIGKILL);
            ::kill(b.pid, SIGKILL);
        }
        auto ra = testing_support::wait_for(a);
        auto rb = testing_support::wait_for(b);
        if (!ended) break;
        EXPECT_EQ(ra.out, "Converted.\n");
        EXPECT_EQ(rb.out, "Converted.\n");
    }
}

// A single run into a table folder while a batch replaces it, many times
// over: the folder ends up with the tables of one conversion or the other,
// never some of each, and no work folder is left.
TEST(BatchTrust, SingleRunRacingTheBatchNeverMixes) {
    TempDir dir;
    // The single run's file takes long, the batch's is quick: the batch
    // puts its tables in place while the single run writes its own.
    put(dir.path + "/in/a.mid", piece(50));
    put(dir.path + "/b.mid", piece(60000));
    ASSERT_EQ(run_tactrel({"batch", "in", "--out", "out"}, dir.path).status, 0);
    std::map<std::string, std::string> a_tables = single_run_tables(dir.path + "/in/a.mid");
    std::map<std::string, std::string> b_tables = single_run_tables(dir.path + "/b.mid");
    int mixed = 0;
    for (int attempt = 0; attempt < 12; ++attempt) {
        SCOPED_TRACE(attempt);
        put(dir.path + "/in/a.mid", piece(50));  // a new modification time: converted again
        // The single run's tables are a's or b's in turn, so that the batch
        // finds a folder it made, or one it did not.
        auto single = testing_support::start_tactrel({"-i", "b.mid", "--data-dir", "out/a"}, dir.path);
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt * 3));
        auto batch = run_tactrel({"batch", "in", "--out", "out", "--resume"}, dir.path);
        auto r = testing_support::wait_for(single);
        EXPECT_EQ(r.out, "Converted.\n");
        std::map<std::string, std::string> now = tree(dir.path + "/out/a");
        if (now != a_tables && now != b_tables) ++mixed;
        std::string row = rows_by_path(dir.path + "/out/summary.csv")["in/a.mid"];
        if (row.starts_with("in/a.mid,a,converted,")) {
            // The batch's tables went in whole; a single run after it may
            // have replaced them whole.
            EXPECT_TRUE(now == a_tables || now == b_tables);
        }
        EXPECT_EQ(work_folders_below(dir.path + "/out"), std::vector<std::string>{});
        // Back to a folder of a's tables for the next try.
        fs::remove_all(dir.path + "/out");
        ASSERT_EQ(run_tactrel({"batch", "in", "--out", "out"}, dir.path).status, 0);
    }
    EXPECT_EQ(mixed, 0);
}

// On a file system without RENAME_EXCHANGE, or without any flags of
// renameat2 (simulated by a shim loaded into the binary), a folder of the
// batch's own is still replaced when its input changed.
TEST(BatchTrust, ReplacingWithoutRenameExchange) {
    for (const char* mode : {"no-exchange", "no-flags"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        RunOptions shim;
        shim.before_exec = [mode] {
            ::setenv("LD_PRELOAD", RENAME_SHIM, 1);
            ::setenv("TACTREL_RENAME_SHIM", mode, 1);
            // The sanitizer build wants its runtime loaded first; the shim
            // before it is fine.
            ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        };
        put(dir.path + "/in/a.mid", piece(1));
        put(dir.path + "/in/b.mid", piece(2));
        ASSERT_EQ(run_tactrel({"batch", "in", "--out", "out"}, dir.path, shim).status, 0);
        put(dir.path + "/in/a.mid", piece(3));
        auto r = run_tactrel({"batch", "in", "--out", "out", "--resume"}, dir.path, shim);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "2 files: 2 converted (1 of them before), 0 failed; summary: out/summary.csv\n");
        EXPECT_EQ(tree(dir.path + "/out/a"), single_run_tables(dir.path + "/in/a.mid"));
        r = run_tactrel({"batch", "in", "--out", "out", "--force"}, dir.path, shim);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(rows_by_path(dir.path + "/out/summary.csv")["in/b.mid"].substr(0, 22), "in/b.mid,b,converted,,");
        EXPECT_EQ(tree(dir.path + "/out/b"), single_run_tables(dir.path + "/in/b.mid"));
        EXPECT_EQ(work_folders_below(dir.path + "/out"), std::vector<std::string>{});
    }
}

// A folder swap without RENAME_EXCHANGE moves the old folder aside first;
// where another run then takes its place (a race the test build makes for
// a folder named fault-race), neither the new tables nor the old folder can
// go there. The file fails, and its message says where the old folder is
// now, under a work folder's name, with the old tables whole in it.
TEST(BatchTrust, FailedSwapSaysWhereTheOldFolderIs) {
    TempDir dir;
    RunOptions shim;
    shim.binary = TACTREL_FAULTS_BIN;
    shim.before_exec = [] {
        ::setenv("LD_PRELOAD", RENAME_SHIM, 1);
        ::setenv("TACTREL_RENAME_SHIM", "no-exchange", 1);
        ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    };
    put(dir.path + "/in/fault-race.mid", piece(1));
    ASSERT_EQ(run_tactrel({"batch", "in", "--out", "out"}, dir.path, shim).status, 0);
    std::map<std::string, std::string> earlier = tree(dir.path + "/out/fault-race");
    ASSERT_EQ(earlier.size(), table_names.size());
    put(dir.path + "/in/fault-race.mid", piece(3));
    auto r = run_tactrel({"batch", "in", "--out", "out", "--resume"}, dir.path, shim);
    EXPECT_EQ(r.status, 1) << r.out;
    std::string row = rows_by_path(dir.path + "/out/summary.csv")["in/fault-race.mid"];
    const std::string said = "in/fault-race.mid,,failed,cannot put the tables into out/fault-race: File exists; its "
                             "earlier tables' folder is now in out/";
    ASSERT_TRUE(row.starts_with(said)) << row;
    std::string aside = row.substr(said.size(), row.find(' ', said.size()) - said.size());
    EXPECT_TRUE(tactrel_is_work_name(aside)) << aside;
    EXPECT_EQ(row.substr(said.size() + aside.size(), 41), " (moving it back failed: File exists),,,,") << row;
    EXPECT_EQ(tree(dir.path + "/out/" + aside), earlier);
    EXPECT_TRUE(fs::is_empty(dir.path + "/out/fault-race"));  // the racing run's folder
    EXPECT_NE(r.err.find("tactrel: in/fault-race.mid: cannot put the tables into out/fault-race: File exists; its "
                         "earlier tables' folder is now in out/" + aside),
              std::string::npos)
        << r.err;
    // The new tables' work folder is gone; the old folder is the only one left.
    EXPECT_EQ(work_folders_below(dir.path + "/out"), std::vector<std::string>{dir.path + "/out/" + aside});
}

// Odd inputs: a name that is no UTF-8 (the summary stays UTF-8 and --resume
// still finds it), an empty list or standard input (refused as an empty
// folder is), a list that starts with a byte-order mark.
TEST(BatchTrust, OddNamesAndLists) {
    TempDir dir;
    put(dir.path + "/in/caf\xe9.mid", piece(1));
    put(dir.path + "/in/back\\slash.mid", piece(2));
    auto r = run_tactrel({"batch", "in", "--out", "out"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string summary = read_file_text(dir.path + "/out/summary.csv");
    EXPECT_EQ(tactrel::utf8_field(summary, false), summary);
    EXPECT_NE(summary.find("in/caf\\xe9.mid,caf\\xe9,converted,"), std::string::npos) << summary;
    EXPECT_NE(summary.find("in/back\\\\slash.mid,back\\\\slash,converted,"), std::string::npos) << summary;
    if (std::system("python3 -c 'import csv' 2>/dev/null") == 0) {
        std::string check = "python3 -c 'import csv,sys; rows=list(csv.reader(open(sys.argv[1], encoding=\"utf-8\"))); "
                            "sys.exit(len(rows) != 3)' '" + dir.path + "/out/summary.csv'";
        EXPECT_EQ(std::system(check.c_str()), 0);
    }
    r = run_tactrel({"batch", "in", "--out", "out", "--resume"}, dir.path);
    EXPECT_EQ(r.out, "2 files: 2 converted (2 of them before), 0 failed; summary: out/summary.csv\n");
    EXPECT_EQ(read_file_text(dir.path + "/out/summary.csv").substr(0, 200), summary.substr(0, 200));

    write_file(dir.path + "/empty.txt", std::string());
    r = run_tactrel({"batch", "--files-from", "empty.txt", "--out", "out-empty"}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tactrel: error: no files in the list empty.txt (one path a line)\n");
    EXPECT_FALSE(fs::exists(dir.path + "/out-empty"));
    RunOptions from_empty;
    from_empty.before_exec = [&] {
        if (!std::freopen((dir.path + "/empty.txt").c_str(), "r", stdin)) ::_exit(127);
    };
    r = run_tactrel({"batch", "--files-from", "-", "--out", "out-empty"}, dir.path, from_empty);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tactrel: error: no files in the list on standard input (one path a line)\n");

    write_file(dir.path + "/bom.txt", std::string("\xEF\xBB\xBFin/caf\xe9.mid\r\n"));
    r = run_tactrel({"batch", "--files-from", "bom.txt", "--out", "out-bom"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "1 files: 1 converted, 0 failed; summary: out-bom/summary.csv\n");
}

// A worker converts many files with their workbooks under a low limit of
// open files: no descriptor outlives the file that needed it, an empty
// sheet's included (every piece here has no lyrics).
TEST(BatchTrust, NoDescriptorOutlivesItsWorkbook) {
    TempDir dir;
    for (int i = 0; i < 60; ++i) put(dir.path + "/in/p" + std::to_string(i) + ".mid", piece(1 + i % 3));
    RunOptions few_files;
    few_files.before_exec = [] {
        rlimit limit{40, 40};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    };
    auto r = run_tactrel({"batch", "in", "--out", "out", "--xlsx", "-j", "1"}, dir.path, few_files);
    EXPECT_EQ(r.out, "60 files: 60 converted, 0 failed; summary: out/summary.csv\n");
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
}

// --resume with other options than the run before converts every file
// again and says so; with the same options it skips them all and leaves the
// summary's bytes as they are. After kill -9 the journal still has every
// file finished before it.
TEST(BatchTrust, ResumeWithChangedSettingsAndAfterKill) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(1));
    put(dir.path + "/in/b.mid", piece(2));
    ASSERT_EQ(run_tactrel({"batch", "in", "--out", "out"}, dir.path).status, 0);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string closing;
    };
    const Case cases[] = {
        {"the same options", {}, "2 files: 2 converted (2 of them before), 0 failed; summary: out/summary.csv\n"},
        {"a picture", {"--picture"},
         "2 files: 2 converted (2 again with other settings), 0 failed; summary: out/summary.csv\n"},
        {"full note columns, a BOM, an encoding",
         {"--picture", "--note-columns", "full", "--bom", "--text-encoding", "SHIFT_JIS"},
         "2 files: 2 converted (2 again with other settings), 0 failed; summary: out/summary.csv\n"},
        {"those again", {"--picture", "--note-columns", "full", "--bom", "--text-encoding", "SHIFT_JIS"},
         "2 files: 2 converted (2 of them before), 0 failed; summary: out/summary.csv\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string summary = read_file_text(dir.path + "/out/summary.csv");
        std::vector<std::string> args = {"batch", "in", "--out", "out", "--resume"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = run_tactrel(args, dir.path);
        EXPECT_EQ(r.out, c.closing);
        if (c.closing.find("again") == std::string::npos) {
            EXPECT_EQ(read_file_text(dir.path + "/out/summary.csv"), summary);
        }
    }
    std::map<std::string, std::string> a = tree(dir.path + "/out/a");
    EXPECT_EQ(a.count("piano-roll.svg"), 1u);
    a.erase("piano-roll.svg");
    EXPECT_EQ(a, single_run_tables(dir.path + "/in/a.mid",
                                   {"--note-columns", "full", "--bom", "--text-encoding", "SHIFT_JIS"}));

    // kill -9 while a file hangs: the two before it are in the journal, and
    // --resume skips them.
    TempDir d2;
    put(d2.path + "/in/a.mid", piece(1));
    put(d2.path + "/in/b.mid", piece(2));
    put(d2.path + "/in/c-fault-hang.mid", piece(1));
    RunOptions faults;
    faults.binary = TACTREL_FAULTS_BIN;
    auto run = testing_support::start_tactrel({"batch", "in", "--out", "out", "-j", "1", "--timeout", "0"}, d2.path, faults);
    // b's row, not the line that records its folder before its worker has it.
    std::string journal;
    for (auto until = Clock::now() + std::chrono::minutes(2);
         journal.find("in/b.mid,b,converted") == std::string::npos && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        journal = read_file_text(d2.path + "/out/summary.journal");
    }
    ASSERT_NE(journal.find("in/b.mid,b,converted"), std::string::npos) << journal;
    ::kill(run.pid, SIGKILL);
    testing_support::wait_for(run);
    fs::remove(d2.path + "/in/c-fault-hang.mid");
    auto r = run_tactrel({"batch", "in", "--out", "out", "--resume"}, d2.path);
    EXPECT_EQ(r.out, "2 files: 2 converted (2 of them before), 0 failed; summary: out/summary.csv\n");
}
