// The corpus database as a file handed on, through the real binary: a file
// is known by its resolved path, a table folder the batch put in place is
// its own whatever ends it, and merge finishes or leaves its output as it
// was.

#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/batch_support.hpp"
#include "support/run_tool.hpp"
#include "support/sqlite_rows.hpp"

using namespace batch_support;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;

// Every row of `sql`'s result, its cells as text joined by " | ". The
// connection may write (it never creates the database): as the last one to
// close, it removes SQLite's -wal and -shm, as a reader that cannot write
// would not.
std::vector<std::string> query(const std::string& path, const std::string& sql) {
    return testing_support::query_rows(path, sql);
}

// Runs `sql` on the database at `path` through a connection of its own.
void exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// All of a database in its main file, as a user copies it.
void whole(const std::string& path) { exec(path, "PRAGMA wal_checkpoint(TRUNCATE)"); }

// A piece of one quarter note of `pitch`: two of them differ in their
// tables, not in their size.
Bytes one_note(std::uint8_t pitch) {
    return smf(0, 480, {track_of(cat({
                           ev(0, note_on(0, pitch, 90)),  // the note
                           ev(480, note_off(0, pitch)),   // a quarter later
                           ev(0, end_of_track()),
                       }))});
}

void same_time(const std::vector<std::string>& paths) {
    auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const std::string& p : paths) fs::last_write_time(p, t);
}


// Waits for `ready` up to `bound`, looking again every few milliseconds.
bool wait_until(const std::function<bool()>& ready, std::chrono::seconds bound = std::chrono::seconds(60)) {
    for (auto start = Clock::now(); Clock::now() - start < bound;) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// Processes a test started, killed when it ends whatever its assertions did.
struct Killed {
    std::vector<pid_t> pids;
    ~Killed() {
        for (pid_t p : pids) {
            if (running(p)) ::kill(p, SIGKILL);
        }
    }
};

// A write lock on a database held by another connection, as another writer
// holds it while it commits.
struct HeldDatabase {
    sqlite3* db = nullptr;
    explicit HeldDatabase(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    ~HeldDatabase() { release(); }
    void release() {
        if (!db) return;
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        db = nullptr;
    }
};

std::string bytes_of(const std::string& path) { return read_file_text(path); }

// Table folders named NAME~N anywhere below `folder`.
std::vector<std::string> numbered_below(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        if (e.path().filename().string().find('~') != std::string::npos) out.push_back(e.path().string());
    }
    return out;
}

}  // namespace

// Two corpora converted from different folders, each in/x.mid (other
// notes, the same size and time), into one database: both stay, and
// --resume converts the second one instead of taking it for the first.
TEST(CorpusFile, TwoCorporaOfTheSameRelativeNamesKeepBoth) {
    TempDir dir;
    const std::string root = fs::canonical(dir.path).string();
    put(dir.path + "/a/in/x.mid", one_note(60));
    put(dir.path + "/b/in/x.mid", one_note(62));
    same_time({dir.path + "/a/in/x.mid", dir.path + "/b/in/x.mid"});
    auto r = run_tactrel({"batch", "in", "--database", "../corpus.sqlite", "--quiet"}, dir.path + "/a");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tactrel({"batch", "in", "--database", "../corpus.sqlite", "--resume", "--quiet"}, dir.path + "/b");
    EXPECT_EQ(r.out, "1 files: 1 converted, 0 failed; database: ../corpus.sqlite\n");
    // The first corpus again, without --resume: it replaces its own file only.
    r = run_tactrel({"batch", "in", "--database", "../corpus.sqlite", "--quiet"}, dir.path + "/a");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string db = dir.path + "/corpus.sqlite";
    EXPECT_THAT(query(db, "SELECT file_id, path, resolved_path FROM file ORDER BY file_id"),
                ElementsAre("2 | in/x.mid | " + root + "/b/in/x.mid", "3 | in/x.mid | " + root + "/a/in/x.mid"));
    EXPECT_THAT(query(db, "SELECT file.resolved_path, pitch FROM note JOIN file USING (file_id) ORDER BY file_id"),
                ElementsAre(root + "/b/in/x.mid | 62", root + "/a/in/x.mid | 60"));
}

// One file named in several ways by single runs is one row, the last name
// as typed in `path`. A symbolic link as the file itself is the file as
// named: the folder entry the user gave, a row of its own.
TEST(CorpusFile, OneFileHoweverItsFolderIsNamed) {
    TempDir dir;
    const std::string root = fs::canonical(dir.path).string();
    put(dir.path + "/in/x.mid", one_note(60));
    fs::create_directory_symlink("in", dir.path + "/link");
    fs::create_symlink("in/x.mid", dir.path + "/y.mid");
    const std::vector<std::string> names = {"in/x.mid", "./in/x.mid", "in/../in/x.mid", "link/x.mid", root + "/in/x.mid"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        auto r = run_tactrel({"-i", names[i], "--data-dir", "data" + std::to_string(i), "--database", "c.sqlite"},
                             dir.path);
        EXPECT_EQ(r.out, "Converted.\n");
        EXPECT_THAT(query(dir.path + "/c.sqlite", "SELECT path, resolved_path, status FROM file"),
                    ElementsAre(names[i] + " | " + root + "/in/x.mid | converted"));
    }
    auto r = run_tactrel({"-i", "y.mid", "--data-dir", "data-y", "--database", "c.sqlite"}, dir.path);
    EXPECT_EQ(r.out, "Converted.\n");
    EXPECT_THAT(query(dir.path + "/c.sqlite", "SELECT path, resolved_path FROM file ORDER BY file_id"),
                ElementsAre(names.back() + " | " + root + "/in/x.mid", "y.mid | " + root + "/y.mid"));
}

// A --resume into a database alone compares each file's settings with the
// settings the database recorded for it: the same skip it, others convert
// it again, and the settings of the folder's summary (there is none) play
// no part.
TEST(CorpusFile, ResumeIntoADatabaseAloneByItsRecordedSettings) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(1));
    put(dir.path + "/in/b.mid", piece(2));
    ASSERT_EQ(run_tactrel({"batch", "in", "--database", "c.sqlite", "--quiet"}, dir.path).status, 0);
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* closing;
    } cases[] = {
        {"the same settings", {}, "2 files: 2 converted (2 of them before), 0 failed; database: c.sqlite\n"},
        {"a BOM", {"--bom"}, "2 files: 2 converted (2 again with other settings), 0 failed; database: c.sqlite\n"},
        {"a BOM again", {"--bom"}, "2 files: 2 converted (2 of them before), 0 failed; database: c.sqlite\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"batch", "in", "--database", "c.sqlite", "--resume"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = run_tactrel(args, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.closing);
    }
}

// A database of schema 1 knew its files by the path as typed: it is neither
// continued, nor added to, nor merged, and says how to go on.
TEST(CorpusFile, ADatabaseOfSchemaOneIsRefused) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(1));
    ASSERT_EQ(run_tactrel({"batch", "in", "--database", "old.sqlite", "--quiet"}, dir.path).status, 0);
    ASSERT_EQ(run_tactrel({"batch", "in", "--database", "new.sqlite", "--quiet"}, dir.path).status, 0);
    exec(dir.path + "/old.sqlite", "PRAGMA user_version = 1");
    whole(dir.path + "/old.sqlite");
    const std::string refusal =
        "old.sqlite was made by an earlier tactrel (schema 1): convert the files again into a new database";
    const std::string before = bytes_of(dir.path + "/old.sqlite");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"a batch", {"batch", "in", "--database", "old.sqlite", "--resume"}, 2},
        {"a single run", {"-i", "in/a.mid", "--data-dir", "data", "--database", "old.sqlite"}, 1},
        {"a shard", {"merge", "out.sqlite", "new.sqlite", "old.sqlite"}, 1},
        {"the output of a merge", {"merge", "old.sqlite", "new.sqlite"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_tactrel(c.args, dir.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.out + r.err, HasSubstr(refusal));
        EXPECT_EQ(bytes_of(dir.path + "/old.sqlite"), before);
    }
    EXPECT_FALSE(fs::exists(dir.path + "/out.sqlite"));
}

// kill -9 of a batch whose worker has put a file's table folder in place
// and waits for the database's lock to commit its rows (another connection
// holds it): the journal knows the folder as the batch's, and --resume
// converts the file into it again instead of taking the next free name.
TEST(CorpusFile, AFolderPutInPlaceBeforeItsRowsIsTheBatchsOwn) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(1));
    ASSERT_EQ(run_tactrel({"batch", "in", "--out", "out", "--database", "c.sqlite", "--quiet"}, dir.path).status, 0);
    put(dir.path + "/in/med.mid", piece(4));
    {
        HeldDatabase lock(dir.path + "/c.sqlite");
        Killed started;
        auto run = testing_support::start_tactrel(
            {"batch", "in", "--out", "out", "--database", "c.sqlite", "--resume", "-j", "1", "--quiet"}, dir.path);
        started.pids.push_back(run.pid);
        std::vector<pid_t> workers;
        // The worker has put med's tables in place; its rows wait for the lock.
        bool in_place = wait_until([&] {
            for (pid_t w : children_of(run.pid)) {
                if (std::find(workers.begin(), workers.end(), w) == workers.end()) workers.push_back(w);
            }
            return tree(dir.path + "/out/med").size() == table_names.size();
        });
        started.pids.insert(started.pids.end(), workers.begin(), workers.end());
        ASSERT_TRUE(in_place) << "the worker never put med's tables in place";
        ::kill(run.pid, SIGKILL);
        testing_support::wait_for(run);
        // Its worker dies with it, before the lock is let go.
        EXPECT_TRUE(wait_until([&] {
            return std::none_of(workers.begin(), workers.end(), [](pid_t w) { return running(w); });
        }));
    }
    EXPECT_THAT(query(dir.path + "/c.sqlite", "SELECT path FROM file"), ElementsAre("in/a.mid"));
    auto r = run_tactrel({"batch", "in", "--out", "out", "--database", "c.sqlite", "--resume"}, dir.path);
    EXPECT_EQ(r.out, "2 files: 2 converted (1 of them before), 0 failed; summary: out/summary.csv, database: c.sqlite\n");
    EXPECT_EQ(numbered_below(dir.path + "/out"), std::vector<std::string>{});
    EXPECT_EQ(tree(dir.path + "/out/med"), single_run_tables(dir.path + "/in/med.mid"));
    std::vector<std::string> lines = summary_lines(dir.path + "/out/summary.csv");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].starts_with("in/med.mid,med,converted,,4,")) << lines[2];
    EXPECT_THAT(query(dir.path + "/c.sqlite", "SELECT path, tables, status FROM file ORDER BY path"),
                ElementsAre("in/a.mid | a | converted", "in/med.mid | med | converted"));
}

// The database, or the summary and its journal, deleted: --resume converts
// the files they knew again into the folders the other one records as the
// batch's, never beside them under NAME~2.
TEST(CorpusFile, ResumeAfterTheDatabaseOrTheSummaryIsGone) {
    const struct {
        const char* name;
        std::vector<std::string> removed;
    } cases[] = {
        {"the database", {"c.sqlite", "c.sqlite-wal", "c.sqlite-shm"}},
        {"the summary and its journal", {"out/summary.csv", "out/summary.journal"}},
        {"the summary", {"out/summary.csv"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        put(dir.path + "/in/a.mid", piece(1));
        put(dir.path + "/in/sub/b.mid", piece(2));
        auto r = run_tactrel({"batch", "in", "--out", "out", "--database", "c.sqlite", "--quiet"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& f : c.removed) fs::remove(dir.path + "/" + f);
        r = run_tactrel({"batch", "in", "--out", "out", "--database", "c.sqlite", "--resume", "--quiet"}, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(numbered_below(dir.path + "/out"), std::vector<std::string>{});
        EXPECT_EQ(tree(dir.path + "/out/a"), single_run_tables(dir.path + "/in/a.mid"));
        EXPECT_EQ(tree(dir.path + "/out/sub/b"), single_run_tables(dir.path + "/in/sub/b.mid"));
        std::vector<std::string> lines = summary_lines(dir.path + "/out/summary.csv");
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(lines[1].starts_with("in/a.mid,a,converted,,")) << lines[1];
        EXPECT_TRUE(lines[2].starts_with("in/sub/b.mid,sub/b,converted,,")) << lines[2];
        EXPECT_THAT(query(dir.path + "/c.sqlite", "SELECT path, tables, status FROM file ORDER BY path"),
                    ElementsAre("in/a.mid | a | converted", "in/sub/b.mid | sub/b | converted"));
    }
}

// A merge checks every shard before it writes: a missing, a damaged, a
// wrong-version shard, one that is no database, or an input in two shards
// leaves the output as it was (a new one not made at all), and the rerun
// once the shard is right merges them all. A merge done before skips every
// shard, saying so.
TEST(CorpusFile, MergeIsAllOrNothing) {
    TempDir dir;
    for (int k = 0; k <= 3; ++k) {
        std::string name = "s" + std::to_string(k);
        put(dir.path + "/" + name + "/p.mid", piece(1 + k));
        ASSERT_EQ(run_tactrel({"batch", name, "--database", name + ".sqlite", "--quiet"}, dir.path).status, 0);
        whole(dir.path + "/" + name + ".sqlite");
    }
    const std::string s3 = dir.path + "/s3.sqlite";
    const std::string good = bytes_of(s3);
    auto query_of_good = [&](const std::string& sql) {
        write_file(s3, good);
        return query(s3, sql).at(0);
    };
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string message;
    };
    const Case cases[] = {
        {"missing", [&] { fs::remove(s3); }, "tactrel: error: s3.sqlite: no such file\n"},
        {"damaged",
         [&] {
             // Every page after the first (the schema's) overwritten.
             std::string spoilt = good.substr(0, 16384) + std::string(good.size() - 16384, '\x5a');
             write_file(s3, spoilt);
         },
         "tactrel: error: s3.sqlite is damaged: database disk image is malformed\n"},
        {"damaged in a table's last page",
         [&] {
             // The last page of a table (not of an index, which a copy never
             // reads), found only as its rows are copied, after the other
             // shards'.
             std::size_t page = std::stoul(query_of_good(
                 "SELECT max(pageno) FROM dbstat WHERE name IN (SELECT name FROM sqlite_schema WHERE type = 'table')"));
             std::string spoilt = good;
             spoilt.replace((page - 1) * 16384, 16384, std::string(16384, '\x5a'));
             write_file(s3, spoilt);
         },
         "tactrel: error: s3.sqlite is damaged: database disk image is malformed\n"},
        {"another version", [&] { exec(s3, "PRAGMA user_version = 7"); },
         "tactrel: error: s3.sqlite cannot be merged: its schema version is 7, not 2\n"},
        {"no database", [&] { write_file(s3, std::string("path,tables\n")); },
         "tactrel: error: s3.sqlite is no database of tactrel: file is not a database\n"},
        {"an input of another shard",
         [&] {
             fs::remove(s3);
             ASSERT_EQ(run_tactrel({"batch", "s1", "--database", "s3.sqlite", "--quiet"}, dir.path).status, 0);
             whole(s3);
         },
         "tactrel: error: the input " + fs::canonical(dir.path).string() + "/s1/p.mid is in both s1.sqlite and s3.sqlite\n"},
    };
    for (bool existing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", into a merged database" : ", into a new one"));
            fs::remove(dir.path + "/out.sqlite");
            if (existing) {
                ASSERT_EQ(run_tactrel({"merge", "out.sqlite", "s0.sqlite"}, dir.path).status, 0);
            }
            std::string before = existing ? bytes_of(dir.path + "/out.sqlite") : "";
            // The folder's entries but the spoilt shard's (SQLite's files of it included).
            auto entries = [&] {
                std::vector<std::string> out;
                for (const auto& e : fs::directory_iterator(dir.path)) {
                    std::string name = e.path().filename().string();
                    if (!name.starts_with("s3.sqlite")) out.push_back(name);
                }
                std::sort(out.begin(), out.end());
                return out;
            };
            std::vector<std::string> listing = entries();
            c.spoil();
            auto r = run_tactrel({"merge", "out.sqlite", "s1.sqlite", "s2.sqlite", "s3.sqlite"}, dir.path);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message);
            EXPECT_EQ(fs::exists(dir.path + "/out.sqlite"), existing);
            if (existing) {
                EXPECT_TRUE(bytes_of(dir.path + "/out.sqlite") == before);
            }
            EXPECT_EQ(entries(), listing);  // nothing made beside it
            // The shard put right: the rerun merges all of them.
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(s3 + suffix);
            write_file(s3, good);
            r = run_tactrel({"merge", "out.sqlite", "s1.sqlite", "s2.sqlite", "s3.sqlite"}, dir.path);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "Merged 3 databases into out.sqlite.\n");
            EXPECT_THAT(query(dir.path + "/out.sqlite", "SELECT count(*), max(file_id) FROM file"),
                        ElementsAre(existing ? "4 | 4" : "3 | 3"));
        }
    }
    // Done before: every shard skipped, the output as it was.
    std::string merged = bytes_of(dir.path + "/out.sqlite");
    auto r = run_tactrel({"merge", "out.sqlite", "s1.sqlite", "s2.sqlite", "s3.sqlite"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "s1.sqlite: merged into out.sqlite before; skipped.\n"
              "s2.sqlite: merged into out.sqlite before; skipped.\n"
              "s3.sqlite: merged into out.sqlite before; skipped.\n"
              "Merged 0 databases into out.sqlite.\n");
    EXPECT_TRUE(bytes_of(dir.path + "/out.sqlite") == merged);
    EXPECT_THAT(query(dir.path + "/out.sqlite", "SELECT count(*) FROM note"), ElementsAre("10"));
    EXPECT_FALSE(fs::exists(dir.path + "/out.sqlite-wal"));
}

// --database-tables: only the tables named get rows, for a single run and a
// batch; the `file` row's settings record the list (and a run of every table
// records them as it did before the option); --resume converts again a file
// recorded with another list, or with none recorded; merge refuses shards of
// different lists.
TEST(CorpusFile, DatabaseTablesChooseTheRowsAndAreRecorded) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(1));
    put(dir.path + "/in/b.mid", piece(2));
    const std::string rows_sql = "SELECT (SELECT count(*) FROM event), (SELECT count(*) FROM note), "
                                 "(SELECT count(*) FROM track), (SELECT count(*) FROM beats_and_tempo) > 0";
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* settings;
        const char* rows;  // event, note, track, beats_and_tempo rows or not
    } runs[] = {
        {"a batch of every table", {"batch", "in", "--database", "c.sqlite", "--quiet"},
         "note-columns=standard;text-encoding=auto", "22 | 3 | 2 | 1"},
        {"a batch of two", {"batch", "in", "--database", "c.sqlite", "--quiet", "--database-tables", "track,note,track"},
         "note-columns=standard;text-encoding=auto;database-tables=note,track", "0 | 3 | 2 | 0"},
        {"a batch naming every table",
         {"batch", "in", "--database", "c.sqlite", "--quiet", "--database-tables",
          "control,event,beats_and_tempo,note,text,marker,lyric,track"},
         "note-columns=standard;text-encoding=auto", "22 | 3 | 2 | 1"},
        {"a single run of every table", {"-i", "in/a.mid", "--data-dir", "d", "--database", "c.sqlite"}, "", "10 | 1 | 1 | 1"},
        {"a single run of one", {"-i", "in/a.mid", "--data-dir", "d", "--database", "c.sqlite", "--database-tables=event"},
         "database-tables=event", "10 | 0 | 0 | 0"},
    };
    for (const auto& c : runs) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.path + "/c.sqlite");
        auto r = run_tactrel(c.args, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(query(dir.path + "/c.sqlite", "SELECT DISTINCT coalesce(settings, '') FROM file"), ElementsAre(c.settings));
        EXPECT_THAT(query(dir.path + "/c.sqlite", rows_sql), ElementsAre(c.rows));
    }

    // --resume: a file recorded with another list, or with none recorded (a
    // single run's), is converted again; one of this run's list is not.
    fs::remove(dir.path + "/c.sqlite");
    ASSERT_EQ(run_tactrel({"-i", "in/a.mid", "--data-dir", "d", "--database", "c.sqlite"}, dir.path).status, 0);
    ASSERT_EQ(run_tactrel({"batch", "in", "--database", "c.sqlite", "--quiet"}, dir.path).status, 0);
    ASSERT_EQ(run_tactrel({"-i", "in/a.mid", "--data-dir", "d", "--database", "c.sqlite"}, dir.path).status, 0);
    const struct {
        const char* name;
        std::vector<std::string> tables;
        const char* closing;
        const char* rows;
    } resumed[] = {
        {"note alone", {"--database-tables", "note"},
         "2 files: 2 converted (2 again with other settings), 0 failed; database: c.sqlite\n", "0 | 3 | 0 | 0"},
        {"note alone again", {"--database-tables", "note"},
         "2 files: 2 converted (2 of them before), 0 failed; database: c.sqlite\n", "0 | 3 | 0 | 0"},
        {"every table", {}, "2 files: 2 converted (2 again with other settings), 0 failed; database: c.sqlite\n",
         "22 | 3 | 2 | 1"},
    };
    for (const auto& c : resumed) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"batch", "in", "--database", "c.sqlite", "--resume"};
        args.insert(args.end(), c.tables.begin(), c.tables.end());
        auto r = run_tactrel(args, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.closing);
        EXPECT_THAT(query(dir.path + "/c.sqlite", rows_sql), ElementsAre(c.rows));
    }

    // Merge: shards of one list merge; a shard of another list is refused,
    // naming both, and the output stays as it was.
    put(dir.path + "/more/c.mid", piece(3));
    ASSERT_EQ(run_tactrel({"batch", "in", "--database", "notes-1.sqlite", "--database-tables", "note", "--quiet"}, dir.path).status, 0);
    ASSERT_EQ(run_tactrel({"batch", "more", "--database", "notes-2.sqlite", "--database-tables", "note", "--quiet"}, dir.path).status, 0);
    ASSERT_EQ(run_tactrel({"batch", "more", "--database", "every.sqlite", "--quiet"}, dir.path).status, 0);
    auto r = run_tactrel({"merge", "out.sqlite", "notes-1.sqlite", "every.sqlite"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tactrel: error: every.sqlite cannot be merged with notes-1.sqlite: its files have rows in every "
                     "table, those of notes-1.sqlite in the tables note\n");
    EXPECT_FALSE(fs::exists(dir.path + "/out.sqlite"));
    r = run_tactrel({"merge", "out.sqlite", "notes-1.sqlite", "notes-2.sqlite"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(query(dir.path + "/out.sqlite", rows_sql), ElementsAre("0 | 6 | 0 | 0"));
    // Into that output, a shard of every table is refused as well.
    r = run_tactrel({"merge", "out.sqlite", "every.sqlite"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tactrel: error: every.sqlite cannot be merged with out.sqlite: its files have rows in every "
                     "table, those of out.sqlite in the tables note\n");
}

// An unknown name, an empty list, or the option without a database: a
// command-line error of one line that lists the names.
TEST(CorpusFile, DatabaseTablesOfUnknownNamesAreRefused) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(1));
    const std::string names = " (choose from event, beats_and_tempo, note, text, marker, lyric, track, control)\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"single run, unknown", {"-i", "in/a.mid", "--database", "c.sqlite", "--database-tables", "note,all"},
         "tactrel: error: argument --database-tables: unknown table \"all\"" + names},
        {"batch, unknown", {"batch", "in", "--database", "c.sqlite", "--database-tables", "notes"},
         "tactrel: error: argument --database-tables: unknown table \"notes\"" + names},
        {"batch, empty", {"batch", "in", "--database", "c.sqlite", "--database-tables="},
         "tactrel: error: argument --database-tables: expected a table's name, got an empty one" + names},
        {"batch, a name left empty", {"batch", "in", "--database", "c.sqlite", "--database-tables", "note,"},
         "tactrel: error: argument --database-tables: expected a table's name, got an empty one" + names},
        {"single run without a database", {"-i", "in/a.mid", "--database-tables", "note"},
         "tactrel: error: argument --database-tables: needs --database\n"},
        {"batch without a database", {"batch", "in", "--out", "o", "--database-tables", "note"},
         "tactrel: error: argument --database-tables: needs --database\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_tactrel(c.args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        // The usage, then the one line of the error.
        EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), c.error);
        EXPECT_FALSE(fs::exists(dir.path + "/c.sqlite"));
    }
}
