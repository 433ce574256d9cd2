// The corpus database as a file handed on, through the real binary: whole in
// its one file when the run ends by itself, never in the place of another
// output, its cells as their tables have them, the full note columns; and
// what a batch leaves in its output folder when it is refused, on a full
// disk, and when a job names folders it does not own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "batch/corpus_database.hpp"
#include "batch/worker_protocol.hpp"
#include "support/batch_support.hpp"
#include "support/run_tool.hpp"
#include "support/sqlite_rows.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;
using namespace batch_support;
using testing_support::RunOptions;

namespace {

// Every row of `sql` in the database at `path`, its cells as SQLite's type
// and value: "integer 5", "text 007", "null". `quiet`: a database that
// cannot be read yet gives no rows, and no failure.
std::vector<std::string> query(const std::string& path, const std::string& sql, bool quiet = false) {
    return testing_support::query_rows(path, sql, {.typed = true, .quiet = quiet});
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The database file `path` copied alone into a folder of its own, as one
// mails it or gathers shards: what that copy holds, the converted files and
// their notes.
std::string copy_alone_holds(const std::string& path, const std::string& folder) {
    fs::create_directories(folder);
    std::string copy = folder + "/" + fs::path(path).filename().string();
    fs::copy_file(path, copy);
    std::vector<std::string> files = query(copy, "SELECT count(*) FROM file WHERE status = 'converted'");
    std::vector<std::string> notes = query(copy, "SELECT count(*) FROM note");
    return (files.empty() ? "none" : files[0]) + " files, " + (notes.empty() ? "none" : notes[0]) + " notes";
}

// Neither a write-ahead log nor its index beside the database.
void expect_no_log_beside(const std::string& path) {
    EXPECT_FALSE(fs::exists(path + "-wal")) << path;
    EXPECT_FALSE(fs::exists(path + "-shm")) << path;
}

}  // namespace

// A batch (-j 2, with table folders or without, one whose worker was killed
// at its timeout with its connection open) and a merge of shards gathered by
// copying their .sqlite files leave no log beside the database: a copy of
// the .sqlite alone holds every file reported converted.
TEST(CorpusDatabaseRun, WholeInItsOneFileWhenTheRunEndsByItself) {
    TempDir dir;
    int notes = 0;
    for (int i = 1; i <= 6; ++i) {
        put(dir.path + "/in/p" + std::to_string(i) + ".mid", piece(i));
        notes += i;
    }
    put(dir.path + "/hang/fault-hang.mid", piece(1));
    const std::string all = "integer 6 files, integer " + std::to_string(notes) + " notes";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string binary;
        int status;
    };
    const Case cases[] = {
        {"into the database alone", {"batch", "in", "--database", "c.sqlite", "-j", "2", "--quiet"}, "", 0},
        {"with table folders", {"batch", "in", "--out", "out", "--database", "c.sqlite", "-j", "2", "--quiet"}, "", 0},
        // One worker converts the six files, then hangs on the last one with
        // its connection open, and is killed.
        {"a worker killed at its timeout",
         {"batch", "in", "hang", "--database", "c.sqlite", "-j", "1", "--timeout", "5", "--quiet"},
         TACTREL_FAULTS_BIN, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path + "/out");
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir.path + "/c.sqlite" + suffix);
        RunOptions options;
        options.binary = c.binary;
        auto r = run_tactrel(c.args, dir.path, options);
        ASSERT_EQ(r.status, c.status) << r.out << r.err;
        expect_no_log_beside(dir.path + "/c.sqlite");
        EXPECT_EQ(copy_alone_holds(dir.path + "/c.sqlite", dir.path + "/copy/" + c.name), all);
    }

    // Stopped by Ctrl-C while its worker hangs with its connection open: the
    // stopped worker writes nothing more, nor does the batch for its file.
    {
        SCOPED_TRACE("stopped by Ctrl-C");
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir.path + "/c.sqlite" + suffix);
        RunOptions faults;
        faults.binary = TACTREL_FAULTS_BIN;
        auto run = testing_support::start_tactrel(
            {"batch", "in", "hang", "--database", "c.sqlite", "-j", "1", "--timeout", "0", "--quiet"}, dir.path, faults);
        // The six files are in before the worker reaches the hanging one.
        bool six = false;
        for (int i = 0; i < 1200 && !six; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            six = fs::exists(dir.path + "/c.sqlite") &&
                  query(dir.path + "/c.sqlite", "SELECT count(*) FROM file", true) == std::vector<std::string>{"integer 6"};
        }
        ::kill(run.pid, SIGINT);
        auto r = testing_support::wait_for(run);
        ASSERT_TRUE(six);
        EXPECT_EQ(r.status, 130) << r.err;
        expect_no_log_beside(dir.path + "/c.sqlite");
        EXPECT_EQ(copy_alone_holds(dir.path + "/c.sqlite", dir.path + "/copy/stopped"), all);
    }

    // Shards gathered as a cluster user does (cp shard-*.sqlite head/), merged.
    fs::create_directory(dir.path + "/head");
    std::vector<std::string> merge = {"merge", "head/corpus.sqlite"};
    for (int k = 1; k <= 3; ++k) {
        std::string shard = "shard-" + std::to_string(k) + ".sqlite";
        auto r = run_tactrel({"batch", "in", "--database", shard, "--shard", std::to_string(k) + "/3", "--quiet"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_no_log_beside(dir.path + "/" + shard);
        fs::copy_file(dir.path + "/" + shard, dir.path + "/head/" + shard);
        merge.push_back("head/" + shard);
    }
    auto r = run_tactrel(merge, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Merged 3 databases into head/corpus.sqlite.\n");
    expect_no_log_beside(dir.path + "/head/corpus.sqlite");
    EXPECT_EQ(copy_alone_holds(dir.path + "/head/corpus.sqlite", dir.path + "/copy/merged"), all);
}

// --database where another output goes is a command-line error: exit 2,
// nothing converted, written or removed. A single run's input, picture,
// workbook, a table file or any file in its data folder; a batch's output
// folder or a file inside it, an input or a list. The same file by device
// and inode where it exists, by its resolved path where it does not.
TEST(CorpusDatabaseRun, DatabaseRefusedWhereAnotherOutputGoes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* error;
    };
    const Case single[] = {
        {"the input", {"--database", "piece.mid"}, "argument --database: \"piece.mid\" is the input file"},
        {"the input by another path", {"--database", "sub/../piece.mid"},
         "argument --database: \"sub/../piece.mid\" is the input file"},
        {"the picture", {"--picture", "roll.svg", "--database", "./roll.svg"},
         "arguments --picture and --database: \"./roll.svg\" is the target of both"},
        {"the workbook", {"--xlsx", "book.xlsx", "--database", "book.xlsx"},
         "arguments --xlsx and --database: \"book.xlsx\" is the target of both"},
        {"a table file", {"--database", "data/note.csv"},
         "argument --database: \"data/note.csv\" is the table file note.csv of this run"},
        {"a new file in the data folder", {"--database", "data/corpus.sqlite"},
         "argument --database: \"data/corpus.sqlite\" is in the data folder ./data of this run"},
        {"in the data folder through a link", {"--database", "link/corpus.sqlite"},
         "argument --database: \"link/corpus.sqlite\" is in the data folder ./data of this run"},
        {"in a data folder not made yet", {"--data-dir", "fresh", "--database", "fresh/../fresh/c.sqlite"},
         "argument --database: \"fresh/../fresh/c.sqlite\" is in the data folder fresh of this run"},
        {"a folder", {"--database", "sub"}, "argument --database: \"sub\" is a folder"},
    };
    TempDir dir;
    put(dir.path + "/piece.mid", piece(2));
    fs::create_directory(dir.path + "/sub");
    ASSERT_EQ(run_tactrel({"-i", "piece.mid"}, dir.path).out, "Converted.\n");
    fs::create_directory_symlink("data", dir.path + "/link");
    const std::map<std::string, std::string> before = tree(dir.path);
    for (const Case& c : single) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-i", "piece.mid"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_tactrel(args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(std::string("tactrel: error: ") + c.error + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(tree(dir.path), before);
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"data", "link", "piece.mid", "sub"}));
    }

    const Case batch[] = {
        {"inside a new --out", {"batch", "in", "--out", "out", "--database", "out/c.sqlite"},
         "argument --database: \"out/c.sqlite\" is inside the output folder out"},
        {"deep inside an existing --out", {"batch", "in", "--out", "there", "--force", "--database", "there/sub/x/c.sqlite"},
         "argument --database: \"there/sub/x/c.sqlite\" is inside the output folder there"},
        {"inside --out through a link", {"batch", "in", "--out", "there", "--database", "link/c.sqlite"},
         "argument --database: \"link/c.sqlite\" is inside the output folder there"},
        {"the output folder itself", {"batch", "in", "--out", "out", "--database", "./out"},
         "argument --database: \"./out\" is the output folder"},
        {"an input", {"batch", "in/a.mid", "--out", "out", "--database", "in/a.mid"},
         "argument --database: \"in/a.mid\" is the input in/a.mid"},
        {"the list", {"batch", "--files-from", "list", "--out", "out", "--database", "list"},
         "argument --database: \"list\" is the list list"},
    };
    TempDir bdir;
    put(bdir.path + "/in/a.mid", piece(1));
    write_file(bdir.path + "/list", std::string("in/a.mid\n"));
    fs::create_directories(bdir.path + "/there/sub");
    fs::create_directory_symlink("there", bdir.path + "/link");
    const std::map<std::string, std::string> batch_before = tree(bdir.path);
    for (const Case& c : batch) {
        SCOPED_TRACE(c.name);
        auto r = run_tactrel(c.args, bdir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: tactrel batch"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string("tactrel: error: ") + c.error + "\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(bdir.path + "/out"));
        EXPECT_EQ(names_in(bdir.path + "/there"), std::vector<std::string>{"sub"});
        EXPECT_EQ(names_in(bdir.path + "/there/sub"), std::vector<std::string>{});
        EXPECT_EQ(tree(bdir.path), batch_before);
    }
}

// A field of all.csv is an INTEGER in the database only where its text is
// the way a 64-bit integer is written; the fields after field7 are in
// more_fields exactly as all.csv writes them. The fixture's text splits
// into the cells 1, 2, 007, -0, 12345678901234567890, "6,x", 7, q and an
// empty one.
TEST(CorpusDatabaseRun, CellsAsTheirTableHasThem) {
    TempDir dir;
    put(dir.path + "/piece.mid", smf(0, 480, {track({
                                                   ev(0, text("1, 2, 007, -0, 12345678901234567890, 6,x, 7, q, ")),
                                                   ev(0, key_signature(-3, false)),  // Eb major
                                                   ev(0, end_of_track()),
                                               })}));
    auto r = run_tactrel({"-i", "piece.mid", "--database", "c.sqlite"}, dir.path);
    ASSERT_EQ(r.out, "Converted.\n") << r.err;
    std::string all = read_file_text(dir.path + "/data/all.csv");
    EXPECT_NE(all.find(",1,0,Text_t,1,2,007,-0,12345678901234567890,\"6,x\",7,q,\n"), std::string::npos) << all;
    EXPECT_EQ(query(dir.path + "/c.sqlite",
                    "SELECT type, field3, field4, field5, field6, field7, more_fields FROM event "
                    "WHERE type IN ('Text_t', 'Key_signature') ORDER BY row"),
              (std::vector<std::string>{
                  "text Text_t | integer 1 | integer 2 | text 007 | text -0 | text 12345678901234567890 | "
                  "text \"6,x\",7,q,",
                  "text Key_signature | integer -3 | text major | null | null | null | text ,,,",
              }));
}

// The database's note table has velocity, track, channel and program
// whatever --note-columns gives note.csv, whose bytes stay those of a run
// without the database, under each header and with a byte-order mark.
TEST(CorpusDatabaseRun, NoteTableHasEveryColumnWhateverNoteCsvHas) {
    const Bytes file = smf(0, 480, {track({
                                       ev(0, program_change(0, 5)),
                                       ev(0, note_on(0, 60, 90)),   // C4, program 5
                                       ev(240, note_on(9, 42, 70)),  // a hi-hat, no program on the drums
                                       ev(240, note_off(0, 60)),
                                       ev(0, note_off(9, 42)),
                                       ev(0, end_of_track()),
                                   })});
    const std::vector<std::string> full_columns = {"integer 90 | integer 1 | integer 0 | integer 5",
                                                   "integer 70 | integer 1 | integer 9 | integer -1"};
    const std::vector<std::vector<std::string>> settings = {{}, {"--header", "names", "--bom"}, {"--note-columns", "standard"}};
    for (const std::vector<std::string>& flags : settings) {
        std::string shown;
        for (const std::string& f : flags) shown += f + " ";
        SCOPED_TRACE(shown.empty() ? "defaults" : shown);
        TempDir dir;
        put(dir.path + "/in/piece.mid", file);
        const std::map<std::string, std::string> tables = single_run_tables(dir.path + "/in/piece.mid", flags);

        std::vector<std::string> args = {"-i", "in/piece.mid", "--data-dir", "single", "--database", "single.sqlite"};
        args.insert(args.end(), flags.begin(), flags.end());
        ASSERT_EQ(run_tactrel(args, dir.path).out, "Converted.\n");
        args = {"batch", "in", "--out", "out", "--database", "batch.sqlite", "--quiet"};
        args.insert(args.end(), flags.begin(), flags.end());
        ASSERT_EQ(run_tactrel(args, dir.path).status, 0);

        EXPECT_EQ(tree(dir.path + "/single"), tables);
        std::map<std::string, std::string> batch = tree(dir.path + "/out/piece");
        EXPECT_EQ(batch, tables);
        for (const char* db : {"/single.sqlite", "/batch.sqlite"}) {
            SCOPED_TRACE(db);
            EXPECT_EQ(query(dir.path + db, "SELECT velocity, track, channel, program FROM note ORDER BY row"),
                      full_columns);
        }
    }
    // The same as note.csv gives them with --note-columns full.
    TempDir dir;
    put(dir.path + "/piece.mid", file);
    std::string full = single_run_tables(dir.path + "/piece.mid", {"--note-columns", "full"}).at("note.csv");
    EXPECT_NE(full.find(",90,1,0,5\n"), std::string::npos) << full;
    EXPECT_NE(full.find(",70,1,9,-1\n"), std::string::npos) << full;
}

// A batch refused before its first file (a --database that is no database
// of this program) leaves nothing in --out, whether the folder was there or
// the batch made it: the corrected command then runs.
TEST(CorpusDatabaseRun, RefusedBatchLeavesNothingInItsOutputFolder) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> setup;
        const char* error;
    };
    auto other_version = [](const std::string& dir) {
        sqlite3* db = nullptr;
        sqlite3_open((dir + "/c.sqlite").c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE t (x); PRAGMA user_version = 7", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    const Case cases[] = {
        {"no database", [](const std::string& dir) { write_file(dir + "/c.sqlite", std::string("0,1,2\n")); },
         "cannot open database c.sqlite: file is not a database"},
        {"a database of another version", other_version, "its schema version is 7"},
    };
    for (const Case& c : cases) {
        for (bool out_there : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (out_there ? ", into an empty folder" : ", into a new folder"));
            TempDir dir;
            put(dir.path + "/in/a.mid", piece(1));
            c.setup(dir.path);
            if (out_there) fs::create_directory(dir.path + "/out");
            auto r = run_tactrel({"batch", "in", "--out", "out", "--database", "c.sqlite", "--quiet"}, dir.path);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
            EXPECT_EQ(names_in(dir.path + "/out"), std::vector<std::string>{});
            r = run_tactrel({"batch", "in", "--out", "out", "--database", "good.sqlite", "--quiet"}, dir.path);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "1 files: 1 converted, 0 failed; summary: out/summary.csv, database: good.sqlite\n");
        }
    }
}

// On a full disk the journal's line says "No space left on device", the
// error of the write that failed, also when a write before it took part of
// the line. The output folder is on a tmpfs of its own (a mount namespace
// of the run alone) whose last page of room the journal half fills.
TEST(CorpusDatabaseRun, FullDiskNamedByTheWriteThatFailed) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(3));
    const std::string disk = dir.path + "/disk";
    fs::create_directory(disk);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The journal of an earlier run: its header, then lines that are no
    // rows, to 10 bytes short of a page.
    std::string journal = "tactrel batch journal 1: summary rows, then the settings of each file\n";
    while (journal.size() < page - 10) journal += std::string(std::min<std::size_t>(60, page - 10 - journal.size()) - 1, '#') + "\n";
    ASSERT_EQ(journal.size(), page - 10);
    const std::string out = disk + "/out", journal_path = out + "/summary.journal", filler = disk + "/filler";
    const std::string chunk(page, 'f');
    RunOptions options;
    options.before_exec = [&] {
        // Only system calls here: this is the child before exec.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0 || ::mkdir(out.c_str(), 0777) != 0) {
            ::_exit(77);
        }
        int j = ::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (j < 0 || ::write(j, journal.data(), journal.size()) != static_cast<ssize_t>(journal.size())) ::_exit(78);
        ::close(j);
        int f = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        while (f >= 0 && ::write(f, chunk.data(), chunk.size()) > 0) {
        }
        if (f < 0 || errno != ENOSPC) ::_exit(78);
        ::close(f);
    };
    auto r = run_tactrel({"batch", "in", "--out", out, "--resume", "-j", "1", "--quiet"}, dir.path, options);
    if (r.status == 77) GTEST_SKIP() << "no tmpfs of its own can be mounted here (needs CAP_SYS_ADMIN)";
    ASSERT_NE(r.status, 78);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tactrel: cannot write " + out + "/summary.journal: No space left on device\n"), std::string::npos)
        << r.err;
    // Every write that failed says so, none an error of another call.
    for (std::size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = r.err.substr(at, nl - at);
        if (line.find("cannot write") != std::string::npos) {
            EXPECT_TRUE(line.ends_with(": No space left on device")) << line;
        }
    }
}

namespace {

// A worker started by this process as its batch, in `cwd`, with the
// options `args` after "batch", its jobs, reports and the output folder
// `out` on the descriptors the worker mode takes. Ended whatever happens.
struct TestWorker {
    pid_t pid = -1;
    int jobs = -1;
    int reports = -1;

    std::string options;  // its options frame, sent before the job

    TestWorker(const std::string& cwd, const std::string& out, const tactrel::WorkerOptions& worker_options)
        : options(tactrel::options_frame(worker_options)) {
        int j[2], r[2];
        EXPECT_EQ(::pipe2(j, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(r, O_CLOEXEC), 0);
        int out_fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(out_fd, 0);
        std::vector<std::string> words = {TACTREL_BIN, "--batch-worker", std::to_string(::getpid())};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            // Above the worker's numbers first, so that no dup2 closes one still to come.
            int high[3] = {::fcntl(j[0], F_DUPFD_CLOEXEC, 10), ::fcntl(r[1], F_DUPFD_CLOEXEC, 10),
                           ::fcntl(out_fd, F_DUPFD_CLOEXEC, 10)};
            for (int k = 0; k < 3; ++k) {
                if (high[k] < 0 || ::dup2(high[k], 3 + k) < 0) ::_exit(127);
            }
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(j[0]);
        ::close(r[1]);
        ::close(out_fd);
        jobs = j[1];
        reports = r[0];
    }
    ~TestWorker() {
        if (jobs >= 0) ::close(jobs);
        if (reports >= 0) ::close(reports);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Hands it `job` and takes its report: none when it ended without one
    // (or sent nothing within a minute).
    std::optional<tactrel::WorkerReport> convert(const tactrel::Job& job) {
        std::string frame = options + tactrel::job_frame(job);
        EXPECT_EQ(::write(jobs, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        ::close(jobs);
        jobs = -1;
        std::string received;
        std::vector<std::string> fields;
        while (!tactrel::take_frame(received, fields)) {
            pollfd p{reports, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = ::read(reports, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            received.append(buf, static_cast<std::size_t>(n));
        }
        return tactrel::report_of(fields);
    }

    // Hands it `job`, closes its jobs, and takes every frame it sends until
    // it ends (or sends nothing within a minute), the bytes after a rows
    // frame kept apart: the frames' fields, and those bytes.
    std::vector<std::vector<std::string>> frames_of(const tactrel::Job& job, std::string& carried) {
        std::string frame = options + tactrel::job_frame(job);
        EXPECT_EQ(::write(jobs, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        ::close(jobs);
        jobs = -1;
        std::string received;
        for (;;) {
            pollfd p{reports, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) break;
            char buf[4096];
            ssize_t n = ::read(reports, buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
        std::vector<std::vector<std::string>> out;
        std::vector<std::string> fields;
        while (tactrel::take_frame(received, fields)) {
            out.push_back(fields);
            std::vector<std::size_t> sizes;
            std::uint64_t bytes = 0;
            if (fields[0] == "rows" && tactrel::rows_of(fields, sizes, bytes)) {
                carried.append(received.substr(0, bytes));
                received.erase(0, bytes);
            }
        }
        return out;
    }
};

}  // namespace

// The worker mode takes no job whose table folder is no plain path below
// the output folder (a ".." part, absolute) or whose work folder is not one
// at the output folder's top: the file fails, and nothing is written or
// moved outside the output folder.
TEST(CorpusDatabaseRun, WorkerRefusesFoldersItsJobDoesNotOwn) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(2));
    fs::create_directories(dir.path + "/out/.tactrel-work-abc123");
    fs::create_directory(dir.path + "/outside");
    auto id_of = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
    };
    struct Case {
        const char* name;
        std::string tables;
        std::string work;     // its name as the job gives it
        std::string work_at;  // where that folder is
        const char* message;
    };
    const std::string own = ".tactrel-work-abc123";
    const Case cases[] = {
        {"a table folder above the output folder", "../escape", own, "out/" + own,
         "the job's table folder \"../escape\" is no plain path below out"},
        {"an absolute table folder", dir.path + "/abs", own, "out/" + own,
         "is no plain path below out"},
        {"a work folder outside the output folder", "a", "../outside", "outside",
         "the job's work folder \"../outside\" is no work folder at the top of out"},
        {"an absolute work folder", "a", dir.path + "/outside", "outside", "is no work folder at the top of out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tactrel::WorkerOptions options;
        options.out = "out";
        options.max_file_bytes = tactrel::default_max_file_bytes;
        TestWorker worker(dir.path, dir.path + "/out", options);
        tactrel::Job job;
        job.path = dir.path + "/in/a.mid";
        job.tables = c.tables;
        job.work_name = c.work;
        std::tie(job.work_dev, job.work_ino) = id_of(dir.path + "/" + c.work_at);
        std::optional<tactrel::WorkerReport> report = worker.convert(job);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->outcome, tactrel::Outcome::failed);
        EXPECT_NE(report->message.find(c.message), std::string::npos) << report->message;
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in", "out", "outside"}));
        EXPECT_EQ(names_in(dir.path + "/out"), std::vector<std::string>{own});
        EXPECT_EQ(names_in(dir.path + "/out/" + own), std::vector<std::string>{});
        EXPECT_EQ(names_in(dir.path + "/outside"), std::vector<std::string>{});
    }
}

namespace {

// Whether process `pid` has a thread named `name` (its /proc comm).
bool has_thread_named(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm = testing_support::read_file_text(task.path().string() + "/comm");
        if (comm == name + "\n") return true;
    }
    return false;
}

}  // namespace

// A batch killed with kill -9 while its writer holds a transaction open
// (after five files) leaves whole files only in the database, each with
// every note it has; --resume converts again the files that are not there,
// and the database then holds every file whole, once.
TEST(CorpusDatabaseRun, KilledMidTransactionLeavesWholeFilesAndResumeConvertsTheRest) {
    TempDir dir;
    for (int i = 1; i <= 8; ++i) put(dir.path + "/in/p" + std::to_string(i) + ".mid", piece(i));
    const std::string db = dir.path + "/c.sqlite";
    std::size_t kept = 0;
    {
        RunOptions faults;
        faults.binary = TACTREL_FAULTS_BIN;
        faults.before_exec = [] { ::setenv("TACTREL_WRITER_HOLD", "5", 1); };
        auto run = testing_support::start_tactrel({"batch", "in", "--database", "c.sqlite", "-j", "2", "--quiet"},
                                                  dir.path, faults);
        bool holds = false;
        for (int i = 0; i < 6000 && !holds; ++i) {
            holds = has_thread_named(run.pid, "writer-holds");
            if (!holds) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(holds);
        ::kill(run.pid, SIGKILL);
        auto r = testing_support::wait_for(run);
        EXPECT_EQ(r.status, 128 + SIGKILL);
    }
    // 1. Whole files only: every note has its file, every file all its notes.
    EXPECT_EQ(query(db, "SELECT count(*) FROM note WHERE file_id NOT IN (SELECT file_id FROM file)"),
              std::vector<std::string>{"integer 0"});
    for (const std::string& row :
         query(db, "SELECT path, (SELECT count(*) FROM note n WHERE n.file_id = f.file_id) FROM file f")) {
        SCOPED_TRACE(row);
        std::string n(1, row[row.find(".mid") - 1]);
        EXPECT_EQ(row, "text in/p" + n + ".mid | integer " + n);
        ++kept;
    }
    EXPECT_LT(kept, 5u);
    // 2. Resumed: the rest converted again, every file whole once.
    auto r = run_tactrel({"batch", "in", "--database", "c.sqlite", "--resume", "-j", "2", "--quiet"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "8 files: 8 converted" + (kept ? " (" + std::to_string(kept) + " of them before)" : std::string()) +
                         ", 0 failed; database: c.sqlite\n");
    EXPECT_EQ(query(db, "SELECT path, count(*) FROM file JOIN note USING (file_id) GROUP BY path ORDER BY path"),
              (std::vector<std::string>{"text in/p1.mid | integer 1", "text in/p2.mid | integer 2",
                                        "text in/p3.mid | integer 3", "text in/p4.mid | integer 4",
                                        "text in/p5.mid | integer 5", "text in/p6.mid | integer 6",
                                        "text in/p7.mid | integer 7", "text in/p8.mid | integer 8"}));
    expect_no_log_beside(db);
}

// A worker whose rows are no typed rows of the tables broke the protocol:
// the batch refuses them before they reach the database, kills the worker,
// and the file fails with that named; the files around it convert.
TEST(CorpusDatabaseRun, RowsThatAreNoRowsAreAProtocolFault) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(2));
    put(dir.path + "/in/b-fault-rows.mid", piece(3));
    put(dir.path + "/in/c.mid", piece(4));
    RunOptions faults;
    faults.binary = TACTREL_FAULTS_BIN;
    auto r = run_tactrel({"batch", "in", "--database", "c.sqlite", "-j", "1"}, dir.path, faults);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("tactrel: in/b-fault-rows.mid: the worker broke the batch's protocol: a worker's rows are no "
                         "rows: the rows of table 0: a cell of unknown kind 9"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(query(dir.path + "/c.sqlite",
                    "SELECT path, status, (SELECT count(*) FROM note n WHERE n.file_id = f.file_id) FROM file f ORDER BY path"),
              (std::vector<std::string>{"text in/a.mid | text converted | integer 2",
                                        "text in/b-fault-rows.mid | text failed | integer 0",
                                        "text in/c.mid | text converted | integer 4"}));
}

// A database worker makes the typed rows of the tables its settings list
// (--database-tables) and of no other, and its file's settings are the
// list's, as the database records them; with no list, every table's.
TEST(CorpusDatabaseRun, WorkerMakesTheRowsOfTheListedTablesAlone) {
    struct Case {
        std::string name;
        std::string list;                   // --database-tables
        std::vector<std::string> expected;  // the tables the rows come in, by their names in the database
    };
    const std::vector<std::string> every = {"event", "beats_and_tempo", "note", "text",
                                            "marker", "lyric", "track", "control"};
    const std::vector<Case> cases = {
        {"every table", "", every},
        {"no event", "beats_and_tempo,note,text,marker,lyric,track,control",
         {"beats_and_tempo", "note", "text", "marker", "lyric", "track", "control"}},
        {"note alone (its count is the file's all the same)", "note", {"note"}},
        {"track without note (it counts the notes)", "track", {"track"}},
    };
    ASSERT_EQ(tactrel::database_table_names(), "event, beats_and_tempo, note, text, marker, lyric, track, control");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        put(dir.path + "/in/p.mid", piece(3));
        tactrel::WorkerOptions o;
        o.database = dir.path + "/c.sqlite";
        o.max_file_bytes = 1 << 20;
        o.settings_text = tactrel::with_database_tables("note-columns=standard", c.list);
        tactrel::Job job;
        job.path = dir.path + "/in/p.mid";
        job.resolved = job.path;
        fs::create_directories(dir.path + "/out");
        TestWorker w(dir.path, dir.path + "/out", o);
        std::string bytes;
        auto frames = w.frames_of(job, bytes);
        ASSERT_EQ(frames.size(), 2u);
        std::vector<std::size_t> sizes;
        std::uint64_t carried = 0;
        std::optional<tactrel::FileRows> rows = tactrel::rows_of(frames[0], sizes, carried);
        ASSERT_TRUE(rows);
        EXPECT_EQ(tactrel::fill_rows(*rows, sizes, bytes, every.size()), "");
        std::vector<std::string> made;
        for (const tactrel::TableRows& t : rows->tables) made.push_back(every.at(t.table));
        EXPECT_EQ(made, c.expected);
        // Its settings, last of the file's values, and its notes, whichever tables are made.
        ASSERT_FALSE(rows->values.empty());
        EXPECT_EQ(rows->values.back(), o.settings_text);
        std::optional<tactrel::WorkerReport> r = tactrel::report_of(frames[1]);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->outcome, tactrel::Outcome::converted) << r->message;
        EXPECT_EQ(r->notes, 3u);
    }
}

// The file handed to a worker ahead of its turn is never lost and never
// converted twice: where the worker crashes on the file before it, or
// retires after its last (256 files) with the next one in its pipe, that
// one goes to the next worker, which converts it once; with table folders,
// no work folder of it is left behind. A --resume after it has nothing
// left to do.
TEST(CorpusDatabaseRun, FileHandedAheadGoesToTheNextWorkerOnce) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // below in/
        std::size_t failed;
        std::size_t workers;  // the batch starts
    };
    std::vector<std::string> many;
    for (std::size_t i = 0; i < tactrel::files_a_worker + 6; ++i) many.push_back("m" + std::to_string(1000 + i) + ".mid");
    const std::vector<Case> cases = {
        {"a crash before it", {"a.mid", "b-fault-crash.mid", "c.mid", "d.mid"}, 1, 2},
        {"two crashes in a row", {"a-fault-crash.mid", "b-fault-crash.mid", "c.mid"}, 2, 3},
        {"the worker retires before it", many, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (std::size_t i = 0; i < c.files.size(); ++i) put(dir.path + "/in/" + c.files[i], piece(static_cast<int>(1 + i % 5)));
        RunOptions faults;
        faults.binary = TACTREL_FAULTS_BIN;
        const std::string pids = dir.path + "/workers";
        faults.before_exec = [&] { ::setenv("TACTREL_WORKER_PIDS", pids.c_str(), 1); };
        std::vector<std::string> args = {"batch", "in", "--database", "c.sqlite", "--out", "out", "-j", "1", "--quiet"};
        auto r = run_tactrel(args, dir.path, faults);
        std::string started = testing_support::read_file_text(pids);
        EXPECT_EQ(static_cast<std::size_t>(std::count(started.begin(), started.end(), '\n')), c.workers);
        EXPECT_EQ(r.status, c.failed ? 1 : 0) << r.err;
        std::string converted = std::to_string(c.files.size() - c.failed) + " converted";
        EXPECT_EQ(r.out, std::to_string(c.files.size()) + " files: " + converted + ", " + std::to_string(c.failed) +
                             " failed; summary: out/summary.csv, database: c.sqlite\n");
        // Each file once in the database, converted or failed as it is.
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            bool crash = c.files[i].find("fault-crash") != std::string::npos;
            expected.push_back("text in/" + c.files[i] + " | text " + (crash ? "failed" : "converted") +
                               " | integer " + (crash ? "0" : std::to_string(1 + i % 5)));
        }
        EXPECT_EQ(query(dir.path + "/c.sqlite",
                        "SELECT path, status, (SELECT count(*) FROM note n WHERE n.file_id = f.file_id) FROM file f "
                        "ORDER BY path"),
                  expected);
        // The output folder: the table folders and the summary, no work folder.
        std::vector<std::string> names = names_in(dir.path + "/out");
        std::size_t hidden = std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; });
        EXPECT_EQ(hidden, 0u) << ::testing::PrintToString(names);
        EXPECT_EQ(names.size(), c.files.size() - c.failed + 2) << ::testing::PrintToString(names);
        args.push_back("--resume");
        auto again = run_tactrel(args, dir.path, faults);
        EXPECT_EQ(again.status, c.failed ? 1 : 0) << again.err;
        EXPECT_EQ(again.out, std::to_string(c.files.size()) + " files: " + converted + " (" +
                                 std::to_string(c.files.size() - c.failed) + " of them before), " +
                                 std::to_string(c.failed) + " failed; summary: out/summary.csv, database: c.sqlite\n");
        EXPECT_EQ(query(dir.path + "/c.sqlite", "SELECT count(*) FROM file"),
                  std::vector<std::string>{"integer " + std::to_string(c.files.size())});
    }
}

// A worker killed for the rows it sent may have gone on to the file handed
// to it ahead, and even put its tables in place: that file goes to the next
// worker all the same, which converts it into the same folder.
TEST(CorpusDatabaseRun, FileHandedAheadOfAWorkerKilledForItsRowsConvertsOnce) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(2));
    put(dir.path + "/in/b-fault-rows.mid", piece(3));
    put(dir.path + "/in/c.mid", piece(4));
    RunOptions faults;
    faults.binary = TACTREL_FAULTS_BIN;
    auto r = run_tactrel({"batch", "in", "--database", "c.sqlite", "--out", "out", "-j", "1", "--quiet"}, dir.path,
                         faults);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "3 files: 2 converted, 1 failed; summary: out/summary.csv, database: c.sqlite\n") << r.err;
    // The failed file's folder too: its tables were in place before its rows were sent.
    EXPECT_EQ(names_in(dir.path + "/out"),
              (std::vector<std::string>{"a", "b-fault-rows", "c", "summary.csv", "summary.journal"}));
    EXPECT_EQ(query(dir.path + "/c.sqlite",
                    "SELECT path, status, (SELECT count(*) FROM note n WHERE n.file_id = f.file_id) FROM file f ORDER BY path"),
              (std::vector<std::string>{"text in/a.mid | text converted | integer 2",
                                        "text in/b-fault-rows.mid | text failed | integer 0",
                                        "text in/c.mid | text converted | integer 4"}));
}
