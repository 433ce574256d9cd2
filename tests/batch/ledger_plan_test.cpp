// The batch's ledger and plan without the binary: the summary written in
// input order from the rows' lines in the journal, what --resume keeps of an
// earlier run, how often the summary is rewritten while the batch runs, a
// failing file's line; the files held compactly, the names of table folders;
// the earlier rows read a block at a time; a worker's word that it retires;
// how a worker's end is reported.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/inputs.hpp"
#include "batch/ledger.hpp"
#include "batch/plan.hpp"
#include "batch/scheduler.hpp"
#include "batch/summary.hpp"
#include "batch/worker.hpp"
#include "batch/worker_protocol.hpp"
#include "support/run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file_text;
using testing_support::TempDir;
using testing_support::write_file;

// The output folder of a test, open as the batch holds it.
struct OutFolder {
    std::string path;
    int fd = -1;
    explicit OutFolder(const std::string& p) : path(p) {
        fs::create_directories(path);
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~OutFolder() { ::close(fd); }
    OutFolder(const OutFolder&) = delete;
    OutFolder& operator=(const OutFolder&) = delete;
};

tactrel::BatchOptions options_into(const std::string& out) {
    tactrel::BatchOptions o;
    o.out = out;
    o.quiet = true;
    return o;
}

tactrel::BatchFile file_named(const std::string& path) {
    tactrel::BatchFile f;
    f.path = path;
    f.relative = path;
    f.resolved = "/in/" + path;
    f.tables = tactrel::table_folder_of(path);
    f.size = 100;
    f.mtime_ns = 7;
    return f;
}

tactrel::SummaryRow converted_row(int notes) {
    tactrel::SummaryRow r;
    r.converted = true;
    r.notes = static_cast<std::size_t>(notes);
    r.bars = 2;
    r.seconds = 1.5;
    r.text_encoding = "ASCII";
    r.figures = {"1", "480", "2", "C", "0", "0", "0", "4/4", "120", "0", "0", "0", "0"};
    return r;
}

// The row as the ledger completes it from its file.
std::string row_text(tactrel::SummaryRow r, const tactrel::BatchFile& f, const std::string& settings) {
    r.path = f.path;
    r.tables = r.converted ? f.tables : "";
    r.size = f.size;
    r.mtime_ns = f.mtime_ns;
    r.settings = settings;
    std::string out;
    tactrel::put_summary_row(out, r);
    return out;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// The summary comes in input order whatever order the files finish in; the
// rows of the files that finished come from their lines in the journal, the
// refused file's from memory; the journal has each in the order it finished.
TEST(Ledger, SummaryInInputOrderFromTheJournal) {
    TempDir dir;
    OutFolder out(dir.path + "/out");
    tactrel::BatchOptions o = options_into(out.path);
    const std::vector<tactrel::BatchFile> files = {file_named("a.mid"), file_named("b \"q\".mid"),
                                                   file_named("c,d.mid")};
    tactrel::SummaryRow refused;
    refused.message = "b \"q\".mid: not a regular file";
    {
        tactrel::Ledger ledger(o, "s1", files.size(), out.fd);
        ledger.open_journal({});
        ledger.record(2, files[2], converted_row(30), files[2].tables, "");
        ledger.put_refused(1, files[1], refused);
        ledger.note_placement(files[0].path, files[0].tables);
        ledger.record(0, files[0], converted_row(10), files[0].tables, "");
        ledger.write_final_summary();
        EXPECT_EQ(ledger.done, 3u);
        EXPECT_EQ(ledger.failed, 1u);
    }
    std::string expected = tactrel::summary_header + "\n" + row_text(converted_row(10), files[0], "") + "\n" +
                           row_text(refused, files[1], "") + "\n" + row_text(converted_row(30), files[2], "") + "\n";
    EXPECT_EQ(read_file_text(out.path + "/summary.csv"), expected);
    std::string journal = std::string(tactrel::journal_header) +
                          tactrel::journal_line(row_text(converted_row(30), files[2], ""), "s1") +
                          tactrel::journal_placement(files[0].path, files[0].tables) +
                          tactrel::journal_line(row_text(converted_row(10), files[0], ""), "s1");
    EXPECT_EQ(read_file_text(out.path + "/" + tactrel::journal_name), journal);
}

// While the batch runs, the summary is rewritten no more often than keeps
// all written into it under three times its final size.
TEST(Ledger, SummaryWhileRunningStaysUnderThreeTimesItsSize) {
    TempDir dir;
    OutFolder out(dir.path + "/out");
    tactrel::BatchOptions o = options_into(out.path);
    constexpr std::size_t count = 300;
    tactrel::Ledger ledger(o, "s1", count, out.fd);
    ledger.open_journal({});
    std::size_t written = 0, writes = 0;
    ino_t last = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Rows of one size: the final size is known from the first.
        tactrel::BatchFile f = file_named("f" + std::to_string(1000 + i) + ".mid");
        ledger.record(i, f, converted_row(static_cast<int>(1000 + i)), f.tables, "");
        ledger.write_summary_while_running();
        if (ino_t now = inode_of(out.path + "/summary.csv"); now != last) {
            last = now;
            ++writes;
            written += fs::file_size(out.path + "/summary.csv");
        }
    }
    ledger.write_final_summary();
    std::size_t final_size = fs::file_size(out.path + "/summary.csv");
    written += final_size;
    EXPECT_GT(writes, 1u);
    EXPECT_LE(written, 3 * final_size);
}

// A failed file is one line on standard error, its path once; the progress
// line, when shown, is cleared for it; --quiet says nothing.
TEST(Ledger, AFailedFileSaysOneLine) {
    struct Case {
        const char* name;
        bool quiet, progress;
        std::string message;
        std::string said;
    } cases[] = {
        {"a message that names the path", false, false, "x.mid: broken symbolic link to y",
         "tactrel: x.mid: broken symbolic link to y\n"},
        {"a message without it", false, false, "no MThd header", "tactrel: x.mid: no MThd header\n"},
        {"over the progress line", false, true, "no MThd header", "\r\x1b[Ktactrel: x.mid: no MThd header\n"},
        {"quiet", true, false, "no MThd header", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OutFolder out(dir.path + "/out");
        tactrel::BatchOptions o = options_into(out.path);
        o.quiet = c.quiet;
        tactrel::Ledger ledger(o, "s1", 1, out.fd);
        ledger.progress_shown = c.progress;
        tactrel::SummaryRow row;
        row.message = c.message;
        testing::internal::CaptureStderr();
        ledger.put_refused(0, file_named("x.mid"), row);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    }
}

namespace {

// An earlier run's output folder for the files of `in`: its summary and
// journal as given, a table folder for each file named in `folders`.
struct EarlierRun {
    TempDir dir;
    std::vector<tactrel::BatchFile> files;  // as this run finds them
    explicit EarlierRun(const std::vector<std::string>& names) {
        fs::create_directories(dir.path + "/in");
        fs::create_directories(dir.path + "/out");
        for (const std::string& n : names) write_file(dir.path + "/in/" + n, "MThd " + n);
        tactrel::BatchFiles found = tactrel::find_batch_files({{dir.path + "/in"}}, dir.path + "/out", 1 << 20);
        tactrel::assign_table_folders(found);
        for (std::size_t i = 0; i < found.size(); ++i) files.push_back(found[i]);
    }
    std::string out() const { return dir.path + "/out"; }
    const tactrel::BatchFile& file(const std::string& name) const {
        for (const tactrel::BatchFile& f : files) {
            if (f.relative == name) return f;
        }
        throw std::runtime_error("no file " + name);
    }
};

tactrel::BatchFiles files_of(const EarlierRun& run) {
    tactrel::BatchFiles files;
    for (const tactrel::BatchFile& f : run.files) files.push_back(f);
    return files;
}

tactrel::BatchOptions resume_options(const std::string& out) {
    tactrel::BatchOptions o = options_into(out);
    o.resume = true;
    return o;
}

// A --resume of an earlier run's files into its output folder, planned.
struct Resumed {
    tactrel::BatchOptions o;
    OutFolder out;
    tactrel::Ledger ledger;
    tactrel::NameSet names;
    tactrel::Plan plan;
    Resumed(const EarlierRun& run, const std::string& settings)
        : o(resume_options(run.out())),
          out(run.out()),
          ledger(o, settings, run.files.size(), out.fd),
          plan(tactrel::make_plan(o, files_of(run), {}, out.fd, ledger, names)) {}
};

}  // namespace

// What --resume keeps of an earlier run: a file converted from the same
// input (size, modification time) into a table folder that is there, with
// this run's settings or with none recorded; a journal's line takes the
// place of the summary's row of its file. The rest is converted again; the
// summary holds the kept rows as they were, and is not rewritten when it
// holds them already; the journal is not made anew when nothing was added.
TEST(Plan, ResumeKeepsWhatIsConvertedAlike) {
    EarlierRun run({"same.mid", "touched.mid", "grown.mid", "other.mid", "unrecorded.mid", "gone.mid",
                    "failed.mid", "later.mid", "placed.mid"});
    const std::string settings = "note-columns=standard";
    std::string summary = tactrel::summary_header + "\n";
    std::string journal = tactrel::journal_header;
    auto earlier = [&](const std::string& name, bool converted, std::int64_t size_change,
                       std::int64_t mtime_change) {
        tactrel::BatchFile f = run.file(name);
        f.size += size_change;
        f.mtime_ns += mtime_change;
        tactrel::SummaryRow r = converted ? converted_row(5) : tactrel::SummaryRow{};
        if (!converted) r.message = "no MThd header";
        fs::create_directories(run.out() + "/" + f.tables);
        return row_text(r, f, "");
    };
    std::string same = earlier("same.mid", true, 0, 0);
    summary += same + "\n";
    journal += tactrel::journal_line(same, settings);
    journal += tactrel::journal_line(earlier("touched.mid", true, 0, 1), settings);
    journal += tactrel::journal_line(earlier("grown.mid", true, 1, 0), settings);
    journal += tactrel::journal_line(earlier("other.mid", true, 0, 0), "note-columns=full");
    std::string unrecorded = earlier("unrecorded.mid", true, 0, 0);
    summary += unrecorded + "\n";
    std::string gone = earlier("gone.mid", true, 0, 0);
    fs::remove(run.out() + "/" + run.file("gone.mid").tables);
    journal += tactrel::journal_line(gone, settings);
    journal += tactrel::journal_line(earlier("failed.mid", false, 0, 0), settings);
    summary += earlier("later.mid", false, 0, 0) + "\n";
    std::string later = earlier("later.mid", true, 0, 0);
    journal += tactrel::journal_line(later, settings);
    journal += tactrel::journal_placement(run.file("placed.mid").path, "placed~2");
    write_file(run.out() + "/summary.csv", summary);
    write_file(run.out() + "/" + tactrel::journal_name, journal);
    const ino_t summary_inode = inode_of(run.out() + "/summary.csv");
    const ino_t journal_inode = inode_of(run.out() + "/" + tactrel::journal_name);

    Resumed resumed(run, settings);
    tactrel::Ledger& ledger = resumed.ledger;
    tactrel::Plan& plan = resumed.plan;

    std::vector<std::string> todo;
    for (std::size_t i : plan.todo) todo.push_back(plan.files[i].relative);
    EXPECT_THAT(todo, testing::UnorderedElementsAre("touched.mid", "grown.mid", "other.mid", "gone.mid",
                                                    "failed.mid", "placed.mid"));
    EXPECT_EQ(ledger.skipped, 3u);
    EXPECT_EQ(ledger.other_settings, 1u);
    EXPECT_EQ(plan.recorded_tables(run.file("placed.mid")), "placed~2");
    EXPECT_EQ(plan.recorded_tables(run.file("same.mid")), run.file("same.mid").tables);

    // Input order is sorted by path: later, same, unrecorded.
    ledger.write_final_summary();
    std::string expected = tactrel::summary_header + "\n" + later + "\n" + same + "\n" + unrecorded + "\n";
    EXPECT_EQ(read_file_text(run.out() + "/summary.csv"), expected);
    EXPECT_NE(inode_of(run.out() + "/summary.csv"), summary_inode);
    EXPECT_EQ(inode_of(run.out() + "/" + tactrel::journal_name), journal_inode);
    EXPECT_EQ(read_file_text(run.out() + "/" + tactrel::journal_name), journal);
}

// A summary that holds the rows already is left as it is, the same file;
// one that does not is written anew. After a run that added rows to an
// earlier journal, the journal is made anew: each converted row once, with
// its settings, in input order.
TEST(Plan, SummaryLeftAsItIsWhereItHoldsTheRows) {
    EarlierRun run({"a.mid", "b.mid"});
    const std::string settings = "note-columns=standard";
    std::string a = row_text(converted_row(1), run.file("a.mid"), "");
    fs::create_directories(run.out() + "/" + run.file("a.mid").tables);
    write_file(run.out() + "/summary.csv", tactrel::summary_header + "\n" + a + "\n");
    write_file(run.out() + "/" + tactrel::journal_name,
               std::string(tactrel::journal_header) + tactrel::journal_line(a, settings));
    for (bool add : {false, true}) {
        SCOPED_TRACE(add ? "b converted in this run" : "nothing to do but a");
        const ino_t summary_inode = inode_of(run.out() + "/summary.csv");
        Resumed resumed(run, settings);
        tactrel::Ledger& ledger = resumed.ledger;
        std::string b = row_text(converted_row(2), run.file("b.mid"), "");
        if (add) ledger.record(1, run.file("b.mid"), converted_row(2), run.file("b.mid").tables, "");
        ledger.write_final_summary();
        std::string summary = tactrel::summary_header + "\n" + a + "\n" + (add ? b + "\n" : "");
        EXPECT_EQ(read_file_text(run.out() + "/summary.csv"), summary);
        EXPECT_EQ(inode_of(run.out() + "/summary.csv") == summary_inode, !add);
        std::string journal = std::string(tactrel::journal_header) + tactrel::journal_line(a, settings);
        if (add) journal += tactrel::journal_line(b, settings);
        EXPECT_EQ(read_file_text(run.out() + "/" + tactrel::journal_name), journal);
    }
}

// The earlier summary and journal read a block at a time give each row and
// placement as the whole text does, with its line and its place, rows that
// straddle the blocks among them; a journal's last line cut short by a kill
// is no row.
TEST(Summary, ReadInBlocksAsWhole) {
    std::string summary = tactrel::summary_header + "\n";
    std::string journal = tactrel::journal_header;
    for (int i = 0; i < 9000; ++i) {
        tactrel::BatchFile f = file_named(std::string(i % 300 + 1, 'x') + "\n\"" + std::to_string(i) + ".mid");
        std::string row = row_text(converted_row(i), f, "");
        summary += row + "\n";
        journal += tactrel::journal_line(row, "s");
        if (i % 3 == 0) journal += tactrel::journal_placement(f.path, f.tables);
    }
    ASSERT_GT(summary.size(), std::size_t{2} << 20);  // past two blocks
    std::string cut = journal + tactrel::journal_line(row_text(converted_row(1), file_named("cut.mid"), ""), "s");
    cut.resize(cut.size() - 2);  // its settings and its line break: a row but for those
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        bool is_journal;
        std::size_t rows, placements;
    } cases[] = {{"summary", summary, false, 9000, 0},
                 {"journal", journal, true, 9000, 3000},
                 {"journal cut short", cut, true, 9000, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.path + "/text", c.text);
        int fd = ::open((dir.path + "/text").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::size_t rows = 0, placements = 0;
        auto row = [&](tactrel::SummaryRow& r, std::string_view line, std::uint64_t at) {
            ++rows;
            EXPECT_EQ(c.text.substr(at, line.size()), line);
            EXPECT_EQ(tactrel::row_of_record(line, c.is_journal)->path, r.path);
        };
        if (c.is_journal) {
            tactrel::each_journal_row_in(tactrel::blocks_of_file(fd), row, true,
                                         [&](const std::string& path, const std::string&, std::string_view line,
                                             std::uint64_t at) {
                                             ++placements;
                                             EXPECT_EQ(c.text.substr(at, line.size()), line);
                                             EXPECT_EQ(line, tactrel::journal_placement(path, tactrel::table_folder_of(path)));
                                         });
        } else {
            tactrel::each_summary_row_in(tactrel::blocks_of_file(fd), "text", row, true);
        }
        ::close(fd);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(placements, c.placements);
    }
}

// A file of a folder or a list held in its compact form comes back byte for
// byte; one that does not fit it is held whole and comes back so too.
TEST(BatchFiles, EachFileComesBackAsItWent) {
    struct Case {
        const char* name;
        std::string path, relative, resolved, tables, problem;
    } cases[] = {
        {"a file of a folder", "in/d1/f1.mid", "d1/f1.mid", "/data/in/d1/f1.mid", "d1/f1", ""},
        {"its table folder numbered", "in/d1/F1.mid", "d1/F1.mid", "/data/in/d1/F1.mid", "d1/F1~2", ""},
        {"no table folder yet", "in/d2/g.mid", "d2/g.mid", "/data/in/d2/g.mid", "", ""},
        {"in the root folder", "/x.mid", "x.mid", "/x.mid", "x", ""},
        {"a path its relative path does not end", "in//a.mid", "a/a.mid", "/data/in/a.mid", "a/a", ""},
        {"resolved elsewhere", "link.mid", "link.mid", "/data/target.midi", "link", ""},
        {"a problem row", "in/bad.mid", "bad.mid", "/data/in/bad.mid", "", "in/bad.mid: not a regular file"},
    };
    tactrel::BatchFiles files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        tactrel::BatchFile f;
        f.path = cases[i].path;
        f.relative = cases[i].relative;
        f.resolved = cases[i].resolved;
        f.tables = cases[i].tables;
        f.problem = cases[i].problem;
        f.size = static_cast<std::int64_t>(1000 + i);
        f.mtime_ns = static_cast<std::int64_t>(i) << 40;
        f.id = tactrel::FileId{static_cast<dev_t>(i + 1), static_cast<ino_t>(99 - i)};
        files.push_back(f);
    }
    ASSERT_EQ(files.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        tactrel::BatchFile f = files[i];
        EXPECT_EQ(f.path, c.path);
        EXPECT_EQ(f.relative, c.relative);
        EXPECT_EQ(f.resolved, c.resolved);
        EXPECT_EQ(f.tables, c.tables);
        EXPECT_EQ(f.problem, c.problem);
        EXPECT_EQ(f.size, static_cast<std::int64_t>(1000 + i));
        EXPECT_EQ(f.mtime_ns, static_cast<std::int64_t>(i) << 40);
        EXPECT_EQ(f.id, (tactrel::FileId{static_cast<dev_t>(i + 1), static_cast<ino_t>(99 - i)}));
    }
    // Sorted by relative path, and in the order of their identities.
    files.sort_from(0);
    std::vector<std::string> relatives;
    for (std::size_t i = 0; i < files.size(); ++i) relatives.push_back(files[i].relative);
    EXPECT_TRUE(std::is_sorted(relatives.begin(), relatives.end()));
    std::vector<std::uint32_t> by_id = files.by_identity();
    for (std::size_t k = 1; k < by_id.size(); ++k) {
        EXPECT_LT(files[by_id[k - 1]].id.dev, files[by_id[k]].id.dev);
    }
}

// Every name put into the set is held, through its growth, and no other.
TEST(NameSet, HoldsEveryNameItWasGivenAndNoOther) {
    tactrel::NameSet names = {"summary.csv"};
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(names.insert("d" + std::to_string(i)));
    names.reserve(20000);
    for (int i = 5000; i < 10000; ++i) EXPECT_TRUE(names.insert("d" + std::to_string(i)));
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(names.contains("d" + std::to_string(i))) << i;
        ASSERT_FALSE(names.insert("d" + std::to_string(i))) << i;
        ASSERT_FALSE(names.contains("e" + std::to_string(i))) << i;
    }
    EXPECT_TRUE(names.contains("summary.csv"));
    EXPECT_FALSE(tactrel::NameSet{}.contains("summary.csv"));
}

namespace {

// A worker of this test's own, in a child process, on two pipes; ended
// (killed if need be) and waited for whatever the test's assertions do.
struct WorkerChild {
    pid_t pid = -1;
    int jobs = -1, reports = -1;
    explicit WorkerChild(const tactrel::WorkerOptions& o) {
        int j[2], r[2];
        if (::pipe2(j, O_CLOEXEC) != 0 || ::pipe2(r, O_CLOEXEC) != 0) return;
        pid_t batch = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            ::close(j[1]);
            ::close(r[0]);
            tactrel::run_worker(o, -1, batch, j[0], r[1], "");
        }
        ::close(j[0]);
        ::close(r[1]);
        jobs = j[1];
        reports = r[0];
    }
    ~WorkerChild() {
        if (jobs >= 0) ::close(jobs);
        if (reports >= 0) ::close(reports);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    WorkerChild(const WorkerChild&) = delete;
    WorkerChild& operator=(const WorkerChild&) = delete;
};

}  // namespace

// The worker says in its report when it takes no more files: after its
// last file, and not before; then it ends by itself.
TEST(Worker, SaysWhenItRetires) {
    TempDir dir;
    tactrel::WorkerOptions o;
    o.max_file_bytes = tactrel::default_max_file_bytes;
    WorkerChild worker(o);
    ASSERT_GT(worker.pid, 0);
    // Files that are not there: each a clean refusal, which keeps a worker.
    std::string jobs;
    for (std::size_t i = 0; i < tactrel::files_a_worker + 5; ++i) {
        jobs += tactrel::job_frame({dir.path + "/missing" + std::to_string(i) + ".mid", "", false, "", 0, 0});
    }
    // Written while the worker reads: more than a pipe holds. The jobs
    // past its last file find the pipe closed, which only ends the write.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t sent = 0;
    while (sent < jobs.size()) {
        ssize_t n = ::write(worker.jobs, jobs.data() + sent, jobs.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // No more jobs: a worker that went on past its last file would end
    // here, not wait for more.
    ::close(worker.jobs);
    worker.jobs = -1;
    std::string buffer;
    std::vector<std::string> fields;
    std::vector<bool> retires;
    char chunk[4096];
    for (ssize_t n; (n = ::read(worker.reports, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        buffer.append(chunk, static_cast<std::size_t>(n));
        while (tactrel::take_frame(buffer, fields)) {
            std::optional<tactrel::WorkerReport> r = tactrel::report_of(fields);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->outcome, tactrel::Outcome::failed);
            retires.push_back(r->retires);
        }
    }
    ASSERT_EQ(retires.size(), tactrel::files_a_worker);
    EXPECT_TRUE(retires.back());
    EXPECT_EQ(std::count(retires.begin(), retires.end(), true), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(worker.pid, &status, 0), worker.pid);
    worker.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// How a worker that ended before its report is reported: by the batch's
// own timeout, by the time limit's signal, by a crash, by a stop of the
// batch (no row: the file is left for a --resume) and by a kill during one.
TEST(Scheduler, OutcomeOfAnEnd) {
    struct Case {
        const char* name;
        bool timed_out, stopping;
        int wstatus;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"the batch's timeout", true, false, SIGKILL, "timed out after 2.5 s (--timeout)"},
        {"the time limit's alarm", false, false, SIGALRM, "timed out after 2.5 s (--timeout)"},
        {"a crash", false, false, SIGSEGV, "crashed: Segmentation fault (signal 11)"},
        {"a stop of the batch", false, true, SIGTERM, std::nullopt},
        {"a hangup of the batch", false, true, SIGHUP, std::nullopt},
        {"killed while stopping", false, true, SIGKILL,
         "killed: Killed (signal 9); the system may have run out of memory"},
        {"a clean end while stopping", false, true, 0, "the worker ended with status 0 and no report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tactrel::Worker w;
        w.started = tactrel::Clock::now();
        w.timed_out = c.timed_out;
        std::optional<tactrel::SummaryRow> row = tactrel::outcome_of_end(w, c.wstatus, 2.5, c.stopping);
        ASSERT_EQ(row.has_value(), c.message.has_value());
        if (row) {
            EXPECT_EQ(row->message, *c.message);
            EXPECT_FALSE(row->converted);
        }
    }
}
