// Archives through the real binary, as a corpus's packer and an attacker
// make them (Python's tarfile): an archive of very many members costs the
// batch a few hundred bytes a member, one past --max-members fails its own
// row, a refused member keeps its worker, and members named twice, hard
// links, symbolic links, devices and FIFOs each get the row tar x implies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/batch_support.hpp"
#include "support/run_tool.hpp"
#include "support/sqlite_rows.hpp"

using namespace batch_support;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::RunOptions;

namespace {

// Runs a Python script in `dir`; the test fails where it does.
void python(const std::string& dir, const std::string& script) {
    write_file(dir + "/make.py", script);
    std::string cmd = "cd '" + dir + "' && python3 make.py";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
}

// The summary's rows in order, each as "PATH STATUS" and ",MESSAGE" when
// it has one. A small CSV reader: quoted fields, doubled quotes.
std::vector<std::string> outcomes(const std::string& summary) {
    std::string text = read_file_text(summary);
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ',' || c == '\n')) {
            rows.back().push_back(std::move(field));
            field.clear();
            if (c == '\n') rows.emplace_back();
        } else {
            field += c;
        }
    }
    std::vector<std::string> out;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].size() < 4) continue;
        out.push_back(rows[i][0] + " " + rows[i][2] + (rows[i][3].empty() ? "" : "," + rows[i][3]));
    }
    return out;
}

// The answer of a query of one text column, row by row.
std::vector<std::string> query(const std::string& database, const std::string& sql) {
    return testing_support::query_rows(database, sql, {.read_only = true});
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// 100,000 empty members: the batch's peak memory over that of a batch of one
// member, a member, stays a few hundred bytes (a thousand and more before
// the listing was made compact), the summary's row of each included. The
// sanitizer build keeps freed memory in quarantine: its figure means nothing.
TEST(BatchArchives, ManyMembersCostFewBytesEach) {
    TempDir dir;
    python(dir.path, R"(
import io, tarfile
for name, n in [('one.tgz', 1), ('many.tgz', 100000)]:
    with tarfile.open(name, 'w:gz') as t:
        for k in range(n):
            i = tarfile.TarInfo('m/%06d.mid' % k); t.addfile(i, io.BytesIO(b''))
)");
    auto one = run_tactrel({"batch", "one.tgz", "--out", "one", "-j", "2", "--quiet"}, dir.path);
    auto many = run_tactrel({"batch", "many.tgz", "--out", "many", "-j", "2", "--quiet"}, dir.path);
    ASSERT_EQ(many.status, 1) << many.err;
    EXPECT_EQ(many.out, "100000 files: 0 converted, 100000 failed; summary: many/summary.csv\n");
    std::vector<std::string> rows = outcomes(dir.path + "/many/summary.csv");
    ASSERT_EQ(rows.size(), 100000u);
    EXPECT_EQ(rows[99999], "many.tgz/m/099999.mid failed,the file is empty");
    double per_member = static_cast<double>(many.max_rss_kb - one.max_rss_kb) * 1024 / 100000;
    RecordProperty("bytes_a_member", std::to_string(per_member));
    EXPECT_LT(per_member, 400.0) << "peak " << many.max_rss_kb << " kB against " << one.max_rss_kb << " kB";
}
#endif

// An archive of more entries than --max-members is listed no further: its
// first members are converted, its own row fails with the bound; another
// archive of the batch is listed whole. The bound is a whole number from 1.
TEST(BatchArchives, MemberBoundFailsTheArchivesOwnRow) {
    TempDir dir;
    put(dir.path + "/piece.mid", piece(2));
    python(dir.path, R"(
import tarfile
piece = open('piece.mid', 'rb').read()
for name, n in [('big.tar', 5), ('small.tar', 3)]:
    with tarfile.open(name, 'w') as t:
        for k in range(n):
            t.add('piece.mid', 'p%d.mid' % k)
)");
    auto r = run_tactrel({"batch", "big.tar", "small.tar", "--out", "out", "--max-members", "3", "-j", "1"}, dir.path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(outcomes(dir.path + "/out/summary.csv"),
              (std::vector<std::string>{
                  "big.tar/p0.mid converted", "big.tar/p1.mid converted", "big.tar/p2.mid converted",
                  "big.tar failed,cannot read big.tar past p2.mid: it holds more than 3 members (the bound of "
                  "--max-members)",
                  "small.tar/p0.mid converted", "small.tar/p1.mid converted", "small.tar/p2.mid converted"}));
    for (const char* bad : {"0", "-1", "x", ""}) {
        SCOPED_TRACE(bad);
        auto u = run_tactrel({"batch", "big.tar", "--out", "no", "--max-members", bad}, dir.path);
        EXPECT_EQ(u.status, 2);
        EXPECT_THAT(u.err, HasSubstr("argument --max-members: invalid value"));
    }
}

// A member the conversion refuses (a parse error) keeps its worker: one
// worker converts a whole archive of broken members and the good ones among
// them, through the database too; a crash, or an exception that is no
// refusal of the file, still ends the worker it happened in. The test build writes each worker's process id to TACTREL_WORKER_PIDS.
TEST(BatchArchives, RefusedMembersKeepTheirWorker) {
    TempDir dir;
    put(dir.path + "/piece.mid", piece(1));
    python(dir.path, R"(
import io, tarfile
piece = open('piece.mid', 'rb').read()
def tar(name, fault):
    with tarfile.open(name, 'w') as t:
        for k in range(40):
            b = piece if k % 10 == 0 else b'MThd broken %d' % k
            n = 'm%02d%s.mid' % (k, fault if k == 20 else '')
            i = tarfile.TarInfo(n); i.size = len(b); t.addfile(i, io.BytesIO(b))
tar('broken.tar', '')
tar('crash.tar', '-fault-crash')
tar('throw.tar', '-fault-throw')
)");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::size_t workers;
        std::size_t converted;
    } cases[] = {
        {"refusals only", {"batch", "broken.tar", "--out", "a", "-j", "1"}, 1, 4},
        {"refusals into the database", {"batch", "broken.tar", "--database", "b.sqlite", "-j", "1"}, 1, 4},
        {"a crash among them", {"batch", "crash.tar", "--out", "c", "-j", "1"}, 2, 3},
        {"a fault that is no refusal among them", {"batch", "throw.tar", "--out", "d", "-j", "1"}, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = dir.path + "/" + c.args[3] + ".pids";
        RunOptions faults;
        faults.binary = TACTREL_FAULTS_BIN;
        faults.before_exec = [&] { ::setenv("TACTREL_WORKER_PIDS", log.c_str(), 1); };
        auto r = run_tactrel(c.args, dir.path, faults);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_THAT(r.out, StartsWith("40 files: " + std::to_string(c.converted) + " converted, " +
                                      std::to_string(40 - c.converted) + " failed"));
        std::set<std::string> pids;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) pids.insert(line);
        EXPECT_EQ(pids.size(), c.workers);
    }
    EXPECT_EQ(query(dir.path + "/b.sqlite", "SELECT count(*) FROM file WHERE status = 'failed'"),
              std::vector<std::string>{"36"});
}

// A tar updated with tar -rf holds a.mid twice: the last copy is converted,
// as tar x extracts it, and the first gets a row saying so (in the summary;
// the database's one row of the path is the converted copy's, and stays so
// through --resume). A hard link is read as the copy it links to; a
// symbolic link, a device and a FIFO are rows saying why they were skipped.
TEST(BatchArchives, DoubledLinkedAndSpecialMembers) {
    TempDir dir;
    put(dir.path + "/one.mid", piece(1));
    put(dir.path + "/three.mid", piece(3));
    python(dir.path, R"(
import tarfile
with tarfile.open('c.tar', 'w') as t:
    t.add('one.mid', 'a.mid')
    i = tarfile.TarInfo('hard.mid'); i.type = tarfile.LNKTYPE; i.linkname = 'a.mid'; t.addfile(i)
    i = tarfile.TarInfo('soft.mid'); i.type = tarfile.SYMTYPE; i.linkname = 'a.mid'; t.addfile(i)
    i = tarfile.TarInfo('pipe.mid'); i.type = tarfile.FIFOTYPE; t.addfile(i)
    i = tarfile.TarInfo('tty.mid'); i.type = tarfile.CHRTYPE; i.devmajor = 5; t.addfile(i)
with tarfile.open('c.tar', 'a') as t:  # as tar -rf appends
    t.add('three.mid', 'a.mid')
)");
    const std::vector<std::string> expected = {
        "c.tar/a.mid failed,c.tar/a.mid: replaced by a later member of the same name (the last copy is read, as tar "
        "x extracts it)",
        "c.tar/hard.mid converted",
        "c.tar/soft.mid failed,c.tar/soft.mid: a symbolic link in the archive: skipped (links are not followed)",
        "c.tar/pipe.mid failed,c.tar/pipe.mid: a FIFO in the archive: skipped (only regular files are read)",
        "c.tar/tty.mid failed,c.tar/tty.mid: a device in the archive: skipped (only regular files are read)",
        "c.tar/a.mid converted",
    };
    const std::string notes_of = "SELECT path || ' ' || status || ' ' || coalesce(notes, '') FROM file ORDER BY path";
    const std::vector<std::string> in_database = {"c.tar/a.mid converted 3", "c.tar/hard.mid converted 1",
                                                  "c.tar/pipe.mid failed ", "c.tar/soft.mid failed ",
                                                  "c.tar/tty.mid failed "};
    for (const char* resume : {"", "--resume"}) {
        SCOPED_TRACE(resume);
        std::vector<std::string> args = {"batch", "c.tar", "--out", "out", "--database", "c.sqlite", "-j", "2"};
        if (*resume) args.push_back(resume);
        auto r = run_tactrel(args, dir.path);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(outcomes(dir.path + "/out/summary.csv"), expected);
        EXPECT_EQ(query(dir.path + "/c.sqlite", notes_of), in_database);
    }
    EXPECT_EQ(tree(dir.path + "/out/c.tar/a"), single_run_tables(dir.path + "/three.mid"));
    EXPECT_EQ(tree(dir.path + "/out/c.tar/hard"), single_run_tables(dir.path + "/one.mid"));
    EXPECT_FALSE(fs::exists(dir.path + "/out/c.tar/soft"));
}
