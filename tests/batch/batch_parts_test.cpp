// The batch's pieces without the binary: the names of table folders, the
// files an archive stands for, the shard of a path, the summary read back as written, and the messages of a
// worker and the batch through their one pair of functions.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "batch/inputs.hpp"
#include "batch/out_folder.hpp"
#include "batch/scheduler.hpp"
#include "batch/spawn.hpp"
#include "batch/summary.hpp"
#include "batch/worker_protocol.hpp"
#include "error.hpp"
#include "support/run_tool.hpp"

namespace {

using tactrel::Place;
using testing::HasSubstr;
using testing_support::TempDir;
using testing_support::write_file;

std::vector<std::string> folders_of(const std::vector<std::string>& relatives) {
    tactrel::BatchFiles files;
    for (const std::string& r : relatives) {
        tactrel::BatchFile f;
        f.path = "in/" + r;
        f.relative = r;
        files.push_back(f);
    }
    tactrel::assign_table_folders(files);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < files.size(); ++i) out.push_back(files[i].tables);
    return out;
}

}  // namespace

// Names from the list alone: collisions in input order, a folder of other
// files' tables kept, case twins apart, dotted names, names at NAME_MAX, a
// name of the work folders' kind.
TEST(TableFolders, NamesFromTheList) {
    const std::string long_stem(251, 'x');  // with ".mid": a name of NAME_MAX bytes
    // Names of NAME_MAX bytes a list may give, without an extension.
    const std::string long_name(255, 'z');
    const std::string long_utf8 = std::string(252, 'y') + "\xC3\xA9" + "y";
    struct Case {
        const char* name;
        std::vector<std::string> relatives;
        std::vector<std::string> folders;
    };
    const Case cases[] = {
        {"one file", {"a.mid"}, {"a"}},
        {"collision in input order", {"a.MID", "a.mid", "a.kar"}, {"a", "a~2", "a~3"}},
        {"a folder of other tables is kept", {"a.mid", "a/b.mid"}, {"a~2", "a/b"}},
        {"case twins are two names", {"A.mid", "a.mid"}, {"A", "a"}},
        {"summary.csv is never a table folder", {"summary.csv.mid"}, {"summary.csv~2"}},
        {"hidden names of the old work folders are plain names", {".x.partial.mid", "x.mid"}, {".x.partial", "x"}},
        {"dots that name no folder keep the extension", {"..mid", "...mid", "sub/..mid"}, {"..mid", "...mid", "sub/..mid"}},
        {"a work folder's name is never taken", {".tactrel-work-abc123.mid"}, {".tactrel-work-abc123~2"}},
        {"a long name stays a name", {long_stem + ".mid"}, {long_stem}},
        {"a long name and its twin", {long_stem + ".mid", long_stem + ".kar"}, {long_stem, long_stem + "~2"}},
        {"a long name cut to make room for ~2", {long_name, long_name}, {long_name, std::string(253, 'z') + "~2"}},
        {"a long name cut at a character's start", {"d/" + long_utf8, "d/" + long_utf8},
         {"d/" + long_utf8, "d/" + std::string(252, 'y') + "~2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folders_of(c.relatives), c.folders);
    }
}

// Where a file's tables go once the output folder is looked at: a foreign
// folder or file is never replaced and the next free name is taken; a
// folder of conversion files is replaced only when the earlier summary
// gives it to this very file.
TEST(TableFolders, PlaceInTheOutputFolder) {
    struct Case {
        const char* name;
        std::map<std::string, Place> there;  // what stands where; missing: nothing
        std::string recorded;
        tactrel::NameSet names;  // other files' folders
        std::string tables;
        bool replace;
    };
    const Case cases[] = {
        {"nothing there", {}, "", {}, "a", false},
        {"a user's folder", {{"a", Place::taken_folder}}, "", {}, "a~2", false},
        {"a user's file", {{"a", Place::taken}}, "a", {}, "a~2", false},
        {"conversion files of no record", {{"a", Place::conversion_only}}, "", {}, "a~2", false},
        {"conversion files of another file's record", {{"a", Place::conversion_only}}, "b", {}, "a~2", false},
        {"this file's own folder", {{"a", Place::conversion_only}}, "a", {}, "a", true},
        {"its own folder, notes added beside", {{"a", Place::taken_folder}}, "a", {}, "a~2", false},
        {"its own earlier ~2", {{"a", Place::taken_folder}, {"a~2", Place::conversion_only}}, "a~2", {}, "a~2", true},
        {"a name of another file skipped", {{"a", Place::taken_folder}}, "", {"a~2"}, "a~3", false},
        {"a link on the way", {{"pop/a", Place::blocked}}, "", {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string wanted = c.there.count("pop/a") ? "pop/a" : "a";
        tactrel::TablePlace p = tactrel::choose_table_place(wanted, c.recorded, c.names, [&](const std::string& n) {
            auto it = c.there.find(n);
            return it == c.there.end() ? Place::free : it->second;
        });
        EXPECT_EQ(p.tables, c.tables);
        EXPECT_EQ(p.replace, c.replace);
    }
}

// The table folder a job names is a path below the output folder, part
// by part: what a worker takes from its job, and the names the batch gives.
TEST(TableFolders, PlainTablePaths) {
    const struct {
        const char* path;
        bool plain;
    } cases[] = {
        {"a", true},          {"songs/three", true}, {"lmd.tar.gz/a/song~2", true}, {"..mid", true},
        {".hidden/x", true},  {"", false},           {"/tmp/x", false},             {"../x", false},
        {"a/../b", false},    {"a/..", false},       {".", false},                  {"a/./b", false},
        {"a//b", false},      {"a/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tactrel::is_plain_table_path(c.path), c.plain);
    }
    // Every name the batch gives is one.
    for (const std::string& name : folders_of({"a.mid", "s/b.mid", "..mid", "x/.mid", "x/y/z.MID"})) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(tactrel::is_plain_table_path(name));
    }
}

// Whether a folder stands at a table folder's place, asked of one folder
// lookup for many places in turn, as --resume asks it: folders, files,
// links, missing places, and parents that change, come back and are links.
TEST(TableFolders, FolderLookupAnswersAsEachPlaceAlone) {
    namespace fs = std::filesystem;
    testing_support::TempDir dir;
    const std::string out = dir.path + "/out";
    fs::create_directories(out + "/a/x");
    fs::create_directories(out + "/b/y");
    fs::create_directories(out + "/elsewhere/z");
    testing_support::write_file(out + "/a/file", "");
    fs::create_symlink("x", out + "/a/link");
    fs::create_symlink("elsewhere", out + "/linked");
    int out_fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(out_fd, 0);
    const std::pair<std::string, bool> places[] = {
        {"a/x", true},       {"a/file", false},  {"a/link", false},  {"a/missing", false},
        {"b/y", true},       {"a/x", true},      {"linked/z", false}, {"elsewhere/z", true},
        {"missing/x", false}, {"b", true},       {"a/x/deeper", false}, {"b/y", true},
    };
    {
        tactrel::FolderLookup lookup(out_fd);
        for (const auto& [place, folder] : places) {
            SCOPED_TRACE(place);
            EXPECT_EQ(tactrel::is_folder_at(lookup, place), folder);
            EXPECT_EQ(tactrel::is_folder_at(out_fd, place), folder);
        }
    }
    ::close(out_fd);
}

// The journal read back line by line: the header first, a later line of a
// file in place of an earlier one, the settings with each row, and a last
// line cut short by a kill left out.
TEST(Summary, JournalReadBack) {
    tactrel::SummaryRow a;
    a.path = "in/a,\"b\".mid";
    a.tables = "a,\"b\"";
    a.converted = true;
    a.notes = 3;
    a.settings = "note-columns=standard;text-encoding=auto";
    tactrel::SummaryRow b = a;
    b.path = "in/b.mid";
    b.tables = "b";
    tactrel::SummaryRow a_again = a;
    a_again.notes = 4;
    a_again.settings = "note-columns=full;text-encoding=auto";
    std::string line = tactrel::journal_line(b);
    std::string row;
    tactrel::put_summary_row(row, b);
    EXPECT_EQ(tactrel::journal_line(row, b.settings), line);
    // A folder recorded as the batch's before it was put in place: a line
    // of its own among the rows, odd names and all.
    std::string text = std::string(tactrel::journal_header) + tactrel::journal_placement(a.path, a.tables) +
                       tactrel::journal_line(a) + line + tactrel::journal_placement("in/c\\d.mid", "c\\d") +
                       tactrel::journal_line(a_again) + line.substr(0, line.size() / 2);
    std::vector<std::string> seen;
    std::vector<std::string> placed;
    tactrel::each_journal_row(
        text,
        [&](const tactrel::SummaryRow& r, std::string_view record) {
            seen.push_back(r.path);
            // An outline, and the whole row from the line's text.
            EXPECT_FALSE(r.notes);
            auto whole = tactrel::row_of_record(record, true);
            ASSERT_TRUE(whole);
            EXPECT_EQ(tactrel::journal_line(*whole), record);
        },
        true, [&](const std::string& path, const std::string& tables) { placed.push_back(path + " -> " + tables); });
    EXPECT_EQ(seen, (std::vector<std::string>{a.path, b.path, a.path}));
    EXPECT_EQ(placed, (std::vector<std::string>{a.path + " -> " + a.tables, "in/c\\d.mid -> c\\d"}));
    auto rows = tactrel::journal_rows(text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(a.path).notes, 4u);
    EXPECT_EQ(rows.at(a.path).settings, a_again.settings);
    EXPECT_EQ(rows.at(b.path).tables, "b");
    EXPECT_TRUE(tactrel::journal_rows(tactrel::journal_line(a)).empty());  // no header: no journal
}

// The README promises the same shard on every machine: FNV-1a 64 of the
// path below its input.
// An archive stands for its MIDI members in archive order: paths and table
// folders below the archive's, made plain ("./", a root and a climb out
// dropped) while the stored name is kept for reading; a name given twice
// read where it comes last, as tar x extracts it, the earlier copy a row of
// its own that the database does not get; the size from the member, the time from the archive; one that
// breaks off adds a row of its own; one of archives alone is refused.
TEST(BatchInputs, AnArchiveStandsForItsMidiMembers) {
    TempDir dir;
    write_file(dir.path + "/make.py", R"(
import io, tarfile
def tar(name, members, mode='w'):
    with tarfile.open(name, mode) as t:
        for n, b in members:
            i = tarfile.TarInfo(n); i.size = len(b); t.addfile(i, io.BytesIO(b))
tar('c.tar', [('./a/x.mid', b'MThd1'), ('notes.txt', b'no'), ('/abs.kar', b'MThd22'), ('../../up.mid', b'MThd333'),
              ('a/x.mid', b'MThd4444'), ('y.mid.gz', b'gz')])
tar('big.tgz', [('one.mid', b'MThd' * 100), ('two.mid', b'MThd')], 'w:gz')
tar('outer.tar', [('inner.zip', b'PK'), ('inner.tgz', b'')])
)");
    ASSERT_EQ(std::system(("cd '" + dir.path + "' && python3 make.py").c_str()), 0);
    tactrel::BatchFiles files =
        tactrel::find_batch_files({{dir.path + "/c.tar"}, {dir.path + "/big.tgz"}}, "", 64);
    struct Want {
        std::string path, relative, member, problem;
        std::int64_t size;
    } want[] = {
        {"c.tar/a/x.mid", "c.tar/a/x.mid", "./a/x.mid", "replaced by a later member of the same name", 5},
        {"c.tar/abs.kar", "c.tar/abs.kar", "/abs.kar", "", 6},
        {"c.tar/up.mid", "c.tar/up.mid", "../../up.mid", "", 7},
        {"c.tar/a/x.mid", "c.tar/a/x.mid", "a/x.mid", "", 8},
        {"c.tar/y.mid.gz", "c.tar/y.mid.gz", "y.mid.gz", "", 2},
        // The listing stops at the member past the bound in a compressed
        // stream: reaching the next would inflate it whole.
        {"big.tgz/one.mid", "big.tgz/one.mid", "one.mid", "", 400},
        {"big.tgz", "big.tgz", "", "past one.mid: it is larger than 64 bytes once decompressed", 0},
    };
    ASSERT_EQ(files.size(), std::size(want));
    EXPECT_TRUE(files[0].summary_only);
    EXPECT_FALSE(files[3].summary_only);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path + "/c.tar").c_str(), &st), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const tactrel::BatchFile& f = files[i];
        SCOPED_TRACE(f.path);
        EXPECT_EQ(f.path, dir.path + "/" + want[i].path);
        EXPECT_EQ(f.relative, want[i].relative);
        EXPECT_EQ(f.member, want[i].member);
        if (want[i].problem.empty()) {
            EXPECT_EQ(f.problem, "");
            EXPECT_EQ(f.size, want[i].size);
            EXPECT_EQ(f.archive, dir.path + "/" + want[i].path.substr(0, want[i].path.find('/')));
        } else {
            EXPECT_THAT(f.problem, HasSubstr(want[i].problem));
        }
    }
    EXPECT_EQ(files[0].mtime_ns, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    EXPECT_EQ(files[0].member_index, 0u);
    EXPECT_EQ(files[2].member_index, 3u);
    EXPECT_THAT([&] { tactrel::find_batch_files({{dir.path + "/outer.tar"}}, "", 64); },
                ThrowsMessage<tactrel::Error>(HasSubstr("archives inside an archive are not opened")));
}

// Members that are no regular file: a hard link is read as the member it
// links to (the copy before it, under a MIDI name or not), a symbolic link,
// a device and a FIFO are rows saying why they are skipped; an archive of
// more entries than the bound stops there, its own row saying so.
TEST(BatchInputs, LinksDevicesAndTheMemberBound) {
    TempDir dir;
    write_file(dir.path + "/make.py", R"(
import io, tarfile
def add(t, name, data=None, **kw):
    i = tarfile.TarInfo(name)
    for k, v in kw.items(): setattr(i, k, v)
    if data is None: t.addfile(i)
    else: i.size = len(data); t.addfile(i, io.BytesIO(data))
with tarfile.open('links.tar', 'w') as t:
    add(t, 'a.mid', b'MThd-first')
    add(t, 'raw.bin', b'MThd-raw')
    add(t, 'hard.mid', type=tarfile.LNKTYPE, linkname='a.mid')
    add(t, 'a.mid', b'MThd-second!')
    add(t, 'hard2.mid', type=tarfile.LNKTYPE, linkname='raw.bin')
    add(t, 'raw.bin', b'MThd-raw, a later copy')  # not the one hard2.mid links to
    add(t, 'nowhere.mid', type=tarfile.LNKTYPE, linkname='gone.mid')
    add(t, 'soft.mid', type=tarfile.SYMTYPE, linkname='/etc/passwd')
    add(t, 'tty.mid', type=tarfile.CHRTYPE, devmajor=5, devminor=0)
    add(t, 'pipe.mid', type=tarfile.FIFOTYPE)
with tarfile.open('many.tar', 'w') as t:
    for k in range(10): add(t, 'm%d.mid' % k, b'MThd')
)");
    ASSERT_EQ(std::system(("cd '" + dir.path + "' && python3 make.py").c_str()), 0);
    tactrel::BatchFiles files = tactrel::find_batch_files({{dir.path + "/links.tar"}}, "", 1 << 20);
    struct Want {
        std::string path, member;
        std::uint64_t index;
        std::int64_t size;
        std::string problem;
    } want[] = {
        {"a.mid", "a.mid", 0, 10, "replaced by a later member of the same name"},
        {"hard.mid", "a.mid", 0, 10, ""},  // the copy of a.mid before the link, as tar x links it
        {"a.mid", "a.mid", 3, 12, ""},
        {"hard2.mid", "raw.bin", 1, 8, ""},
        {"nowhere.mid", "", 0, 0, "a hard link to gone.mid, which is no regular file before it in the archive"},
        {"soft.mid", "soft.mid", 0, 0, "a symbolic link in the archive: skipped"},
        {"tty.mid", "tty.mid", 0, 0, "a device in the archive: skipped"},
        {"pipe.mid", "pipe.mid", 0, 0, "a FIFO in the archive: skipped"},
    };
    ASSERT_EQ(files.size(), std::size(want));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const tactrel::BatchFile f = files[i];
        SCOPED_TRACE(want[i].path);
        EXPECT_EQ(f.path, dir.path + "/links.tar/" + want[i].path);
        if (want[i].problem.empty()) {
            EXPECT_EQ(f.problem, "");
            EXPECT_EQ(f.member, want[i].member);
            EXPECT_EQ(f.member_index, want[i].index);
            EXPECT_EQ(f.size, want[i].size);
        } else {
            EXPECT_THAT(f.problem, HasSubstr(want[i].problem));
        }
    }
    // The hard links read their targets' bytes.
    tactrel::ArchiveCursor cursor(dir.path + "/links.tar");
    tactrel::ArchiveMember m = cursor.read("raw.bin", 1, "hard2.mid", 1 << 20);
    EXPECT_EQ(std::string(m.bytes.begin(), m.bytes.end()), "MThd-raw");

    struct Bound {
        std::uint64_t max_members;
        std::size_t files;  // the members listed, and a row of the archive's own past the bound
        bool stopped;
    } bounds[] = {{10, 10, false}, {9, 10, true}, {1, 2, true}};
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.max_members);
        tactrel::BatchFiles many = tactrel::find_batch_files({{dir.path + "/many.tar"}}, "", 1 << 20, b.max_members);
        ASSERT_EQ(many.size(), b.files);
        const tactrel::BatchFile last = many[many.size() - 1];
        if (b.stopped) {
            EXPECT_EQ(last.path, dir.path + "/many.tar");
            EXPECT_THAT(last.problem, HasSubstr("it holds more than " + std::to_string(b.max_members) +
                                                " members (the bound of --max-members)"));
        } else {
            EXPECT_EQ(last.problem, "");
        }
    }
}

// Members held compactly give their table folders back as assigned, the
// numbered ones of names that collide too, and keep them when a shard's
// files are kept.
TEST(BatchInputs, MembersKeepTheirTableFolders) {
    TempDir dir;
    write_file(dir.path + "/make.py", R"(
import io, tarfile
with tarfile.open('twins.tar', 'w') as t:
    for n in ['x.mid', 'x.kar', 'y.mid', 'x.midi']:
        i = tarfile.TarInfo(n); i.size = 4; t.addfile(i, io.BytesIO(b'MThd'))
)");
    ASSERT_EQ(std::system(("cd '" + dir.path + "' && python3 make.py").c_str()), 0);
    tactrel::BatchFiles files = tactrel::find_batch_files({{dir.path + "/twins.tar"}}, "", 1 << 20);
    tactrel::assign_table_folders(files);
    const std::vector<std::string> folders = {"twins.tar/x", "twins.tar/x~2", "twins.tar/y", "twins.tar/x~3"};
    ASSERT_EQ(files.size(), folders.size());
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].tables, folders[i]) << i;
    files.keep_if([](const tactrel::BatchFile& f) { return f.member != "x.kar"; });
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].tables, "twins.tar/x");
    EXPECT_EQ(files[1].tables, "twins.tar/y");
    EXPECT_EQ(files[2].tables, "twins.tar/x~3");
}

TEST(TableFolders, ShardOfIsPinned) {
    EXPECT_EQ(tactrel::shard_of("songs/a.mid", 1000), 473u);
    EXPECT_EQ(tactrel::shard_of("songs/a.mid", 7), 5u);
    EXPECT_EQ(tactrel::shard_of("", 1000), 14695981039346656037ull % 1000);
}

// Rows with odd names written and read back: quotes, commas, line breaks,
// backslashes and bytes that are no UTF-8 come back as they were, and the
// text written is valid UTF-8.
TEST(Summary, RoundTripOfOddNames) {
    std::vector<tactrel::SummaryRow> rows(4);
    rows[0].path = "in/a,\"b\".mid";
    rows[0].tables = "a,\"b\"";
    rows[0].converted = true;
    rows[0].notes = 3;
    rows[0].bars = 2;
    rows[0].seconds = 1.7999999999999998;
    rows[0].text_encoding = "ASCII";
    rows[1].path = "in/\xff\xfe latin1 \xe9t\xe9.mid";
    rows[1].tables = "\xff\xfe latin1 \xe9t\xe9";
    rows[1].converted = true;
    rows[2].path = "in/back\\slash\\x41 and\nline.mid";
    rows[2].message = "cannot open in/back\\slash: \xc3";
    rows[3].path = "in/\xe6\x97\xa5\xe6\x9c\xac.mid";  // UTF-8 stays as it is
    rows[3].tables = "\xe6\x97\xa5\xe6\x9c\xac";
    rows[3].converted = true;
    std::vector<const tactrel::SummaryRow*> pointers;
    for (const auto& r : rows) pointers.push_back(&r);
    std::string text = tactrel::summary_text(pointers);
    EXPECT_NE(text.find("in/\\xff\\xfe latin1 \\xe9t\\xe9.mid"), std::string::npos) << text;
    EXPECT_NE(text.find("in/\xe6\x97\xa5\xe6\x9c\xac.mid"), std::string::npos);
    EXPECT_EQ(tactrel::utf8_field(text, false), text);  // nothing left to escape: valid UTF-8

    testing_support::TempDir dir;
    testing_support::write_file(dir.path + "/summary.csv", text);
    auto read = tactrel::read_summary(dir.path + "/summary.csv");
    ASSERT_EQ(read.size(), rows.size());
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        ASSERT_EQ(read.count(r.path), 1u);
        const tactrel::SummaryRow& back = read.at(r.path);
        EXPECT_EQ(back.tables, r.tables);
        EXPECT_EQ(back.converted, r.converted);
        EXPECT_EQ(back.notes, r.notes);
        EXPECT_EQ(back.seconds, r.seconds);
    }
    EXPECT_EQ(read.at(rows[2].path).message, "cannot open in/back\\slash: \\xc3");
}

// A job and a report through their frames, split anywhere in transit, and
// frames that are no frames.
TEST(WorkerProtocol, RoundTrip) {
    tactrel::Job job{"in/a b\n.mid", "a b\n", true, ".tactrel-work-Ab12Cd", 2049, 1234567};
    job.carried = true;  // an archive member's bytes follow its frame
    job.carried_bytes = 5000;
    job.resolved = "/corpus/in/a b\n.mid";
    tactrel::WorkerReport report;
    report.outcome = tactrel::Outcome::out_of_memory;
    report.message = "out of memory: the conversion needs more than --max-memory 64 MB";
    report.notes = 12;
    report.bars = -1;
    report.seconds = 0.1 + 0.2;
    report.text_encoding = "CP932";
    report.micros = 98765;
    std::string stream = tactrel::job_frame(job) + tactrel::report_frame(report);
    std::string buffer;
    std::vector<std::vector<std::string>> frames;
    std::vector<std::string> fields;
    for (char c : stream) {  // a byte at a time, as a pipe may hand them over
        buffer.push_back(c);
        while (tactrel::take_frame(buffer, fields)) frames.push_back(fields);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(buffer.empty());
    auto j = tactrel::job_of(frames[0]);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->path, job.path);
    EXPECT_EQ(j->tables, job.tables);
    EXPECT_EQ(j->resolved, job.resolved);
    EXPECT_TRUE(j->replace);
    EXPECT_EQ(j->work_name, job.work_name);
    EXPECT_EQ(j->work_dev, job.work_dev);
    EXPECT_EQ(j->work_ino, job.work_ino);
    EXPECT_TRUE(j->carried);
    EXPECT_EQ(j->carried_bytes, 5000u);
    job.carried = false;
    std::vector<std::string> plain;
    std::string one = tactrel::job_frame(job);
    ASSERT_TRUE(tactrel::take_frame(one, plain));
    EXPECT_FALSE(tactrel::job_of(plain)->carried);
    auto r = tactrel::report_of(frames[1]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, tactrel::Outcome::out_of_memory);
    EXPECT_EQ(r->message, report.message);
    EXPECT_EQ(r->notes, 12u);
    EXPECT_EQ(r->bars, -1);
    EXPECT_EQ(r->seconds, report.seconds);
    EXPECT_EQ(r->text_encoding, "CP932");
    EXPECT_EQ(r->micros, 98765);
    EXPECT_FALSE(tactrel::report_of(frames[0]));
    EXPECT_FALSE(tactrel::job_of(frames[1]));

    std::string bad = "5\nab";  // cut short: the NUL after it is missing
    bad += std::string("cde");
    EXPECT_THROW(tactrel::take_frame(bad, fields), tactrel::Error);
    std::string no_length = "x\n";
    EXPECT_THROW(tactrel::take_frame(no_length, fields), tactrel::Error);
}

// The retire rule both sides keep: a clean refusal keeps the worker, what
// may have left something behind ends it, and so does its last file.
TEST(WorkerProtocol, RetireRule) {
    using tactrel::Outcome;
    struct Case {
        const char* name;
        std::size_t done;
        Outcome last;
        bool retires;
    } cases[] = {
        {"converted", 1, Outcome::converted, false},
        {"refused (a parse error, a bound)", 1, Outcome::failed, false},
        {"out of memory", 1, Outcome::out_of_memory, true},
        {"faulted", 1, Outcome::faulted, true},
        {"one before its last file", tactrel::files_a_worker - 1, Outcome::failed, false},
        {"its last file", tactrel::files_a_worker, Outcome::converted, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tactrel::worker_retires(c.done, c.last), c.retires);
    }
    // The report carries each outcome.
    for (Outcome o : {Outcome::converted, Outcome::failed, Outcome::out_of_memory, Outcome::faulted}) {
        tactrel::WorkerReport r;
        r.outcome = o;
        std::string frame = tactrel::report_frame(r);
        std::vector<std::string> fields;
        ASSERT_TRUE(tactrel::take_frame(frame, fields));
        std::optional<tactrel::WorkerReport> back = tactrel::report_of(fields);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->outcome, o);
    }
}

// The options a worker is sent once, through their frame, split anywhere
// in transit: every field comes back as it went, and a frame of another
// kind or shape is no options.
TEST(WorkerProtocol, OptionsRoundTrip) {
    struct Case {
        const char* name;
        tactrel::WorkerOptions options;
    };
    tactrel::WorkerOptions plain;
    plain.out = "out";
    plain.max_file_bytes = tactrel::default_max_file_bytes;
    plain.settings_text = "note-columns=standard;text-encoding=auto";
    tactrel::WorkerOptions every = plain;
    every.out = "odd\nname/with \"quotes\"";
    every.database = "/corpus/a b.sqlite";
    every.max_file_bytes = 1;
    every.timeout_seconds = 0.1 + 0.2;
    every.max_memory_mb = 65536;
    every.wait_seconds = 1e-5;
    every.picture = every.workbook = true;
    every.settings.full_note_columns = every.settings.bom = every.settings.header_names = true;
    every.settings.text_encoding = tactrel::TextEncoding{"WINDOWS-1252", true};
    every.settings_text = "note-columns=full;bom;text-encoding=WINDOWS-1252;picture;xlsx";
    tactrel::WorkerOptions database_only;
    database_only.database = "corpus.sqlite";
    database_only.settings.text_encoding = tactrel::TextEncoding{"CP932", false};
    const Case cases[] = {{"plain", plain}, {"every option set", every}, {"a database alone", database_only}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stream = tactrel::options_frame(c.options);
        std::string buffer;
        std::vector<std::string> fields;
        bool whole = false;
        for (char ch : stream) {  // a byte at a time, as a pipe may hand them over
            ASSERT_FALSE(whole);
            buffer.push_back(ch);
            whole = tactrel::take_frame(buffer, fields);
        }
        ASSERT_TRUE(whole);
        std::optional<tactrel::WorkerOptions> back = tactrel::options_of(fields);
        ASSERT_TRUE(back);
        const tactrel::WorkerOptions& o = c.options;
        EXPECT_EQ(back->out, o.out);
        EXPECT_EQ(back->database, o.database);
        EXPECT_EQ(back->max_file_bytes, o.max_file_bytes);
        EXPECT_EQ(back->timeout_seconds, o.timeout_seconds);
        EXPECT_EQ(back->max_memory_mb, o.max_memory_mb);
        EXPECT_EQ(back->wait_seconds, o.wait_seconds);
        EXPECT_EQ(back->picture, o.picture);
        EXPECT_EQ(back->workbook, o.workbook);
        EXPECT_EQ(back->settings.full_note_columns, o.settings.full_note_columns);
        EXPECT_EQ(back->settings.bom, o.settings.bom);
        EXPECT_EQ(back->settings.header_names, o.settings.header_names);
        ASSERT_EQ(back->settings.text_encoding.has_value(), o.settings.text_encoding.has_value());
        if (o.settings.text_encoding) {
            EXPECT_EQ(back->settings.text_encoding->name, o.settings.text_encoding->name);
            EXPECT_EQ(back->settings.text_encoding->fallback, o.settings.text_encoding->fallback);
        }
        EXPECT_EQ(back->settings_text, o.settings_text);
        // What no worker can mean is no options.
        std::vector<std::string> broken = fields;
        broken[0] = "job";
        EXPECT_FALSE(tactrel::options_of(broken));
        broken = fields;
        broken.pop_back();
        EXPECT_FALSE(tactrel::options_of(broken));
        broken = fields;
        broken[7] = "maybe";
        EXPECT_FALSE(tactrel::options_of(broken));
        broken = fields;
        broken[4] = "soon";
        EXPECT_FALSE(tactrel::options_of(broken));
    }
    tactrel::Job job{"a.mid", "a", false, ".tactrel-work-Ab12Cd", 1, 2};
    std::string frame = tactrel::job_frame(job);
    std::vector<std::string> fields;
    ASSERT_TRUE(tactrel::take_frame(frame, fields));
    EXPECT_FALSE(tactrel::options_of(fields));
}

// The worker says in its report whether it takes more files; the batch
// reads that and keeps no rule of its own. A report without the word is no
// report.
TEST(WorkerProtocol, RetireFlagTravelsInTheReport) {
    for (bool retires : {false, true}) {
        SCOPED_TRACE(retires ? "retires" : "goes on");
        tactrel::WorkerReport r;
        r.outcome = tactrel::Outcome::converted;
        r.retires = retires;
        r.figures = {"0", "480"};
        std::string frame = tactrel::report_frame(r);
        std::vector<std::string> fields;
        ASSERT_TRUE(tactrel::take_frame(frame, fields));
        std::optional<tactrel::WorkerReport> back = tactrel::report_of(fields);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->retires, retires);
        EXPECT_EQ(back->figures, r.figures);
        fields[7] = "perhaps";
        EXPECT_FALSE(tactrel::report_of(fields));
        fields.resize(7);
        EXPECT_FALSE(tactrel::report_of(fields));
    }
}

// A worker the batch killed for a message that breaks the protocol is
// reported as that, not as one the system killed for want of memory; one
// killed otherwise still is.
TEST(Scheduler, ProtocolFaultIsNamedAsOne) {
    struct Case {
        const char* name;
        std::string fault;
        int wstatus;
        const char* message;
    };
    const int killed = SIGKILL;  // the wait status of a process ended by SIGKILL
    const Case cases[] = {
        {"a frame with no length", "a worker's message has no length", killed,
         "the worker broke the batch's protocol: a worker's message has no length"},
        {"a report that is no report", "a worker's report is no report", killed,
         "the worker broke the batch's protocol: a worker's report is no report"},
        {"killed by someone else", "", killed, "killed: Killed (signal 9); the system may have run out of memory"},
        {"ended without a report", "", 3 << 8, "the worker ended with status 3 and no report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tactrel::Worker w;
        w.started = tactrel::Clock::now();
        w.protocol_fault = c.fault;
        std::optional<tactrel::SummaryRow> row = tactrel::outcome_of_end(w, c.wstatus, 60, false);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->message, c.message);
        EXPECT_FALSE(row->converted);
    }
}

// A message of several parts (a file's rows frame, its tables' bytes, its
// report) arrives whole and in order through a pipe however little the
// pipe takes at a time and however the reader reads it: each write that
// takes part of a part goes on from there.
TEST(WorkerProtocol, PartsOfAMessageArriveWholeWhateverThePipeTakes) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;  // of the parts, in bytes
    };
    const Case cases[] = {
        {"one small part", {10}},
        {"empty parts among them", {0, 7, 0, 0, 3, 0}},
        {"a part larger than the pipe", {100, 70000, 5}},
        {"parts that end inside the pipe's page", {4095, 1, 4097, 3, 12000}},
        {"more parts than one write takes", std::vector<std::size_t>(1500, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts;
        std::string expected;
        for (std::size_t k = 0; k < c.sizes.size(); ++k) {
            std::string t(c.sizes[k], '\0');
            for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>('a' + (k * 7 + i) % 26);
            expected += t;
            texts.push_back(std::move(t));
        }
        std::vector<std::string_view> parts(texts.begin(), texts.end());
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ::fcntl(p[1], F_SETPIPE_SZ, 4096);  // the smallest a pipe can be
        // A write end that does not block takes what the pipe has room
        // for, part of a part too.
        ::fcntl(p[1], F_SETFL, O_NONBLOCK);
        std::string got;
        std::signal(SIGPIPE, SIG_IGN);
        std::thread reader([&] {
            // Reads of odd sizes, each of what the pipe holds then, until
            // the writer is done or has sent more than the message: then
            // the writer's next write is refused.
            char buf[997];
            for (ssize_t n; got.size() <= expected.size() && (n = ::read(p[0], buf, sizeof buf)) > 0;) {
                got.append(buf, static_cast<std::size_t>(n));
            }
            ::close(p[0]);
        });
        bool sent = tactrel::send_all_of(p[1], parts);
        ::close(p[1]);
        reader.join();
        EXPECT_TRUE(sent);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

// A reader gone: the writer is told, and does not wait.
TEST(WorkerProtocol, PartsToAPipeWithNoReaderAreRefused) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[0]);
    std::signal(SIGPIPE, SIG_IGN);
    const std::string_view parts[] = {"frame", "rows"};
    EXPECT_FALSE(tactrel::send_all_of(p[1], parts));
    ::close(p[1]);
}
