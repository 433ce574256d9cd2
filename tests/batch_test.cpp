// The batch command as a user meets it: many files through the real binary,
// their tables, summary.csv, exit statuses, bad inputs, isolation of each
// file's worker, resuming an interrupted batch, and shards run by GNU
// parallel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/batch_support.hpp"
#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;
using testing_support::read_file_text;
using testing_support::run_tactrel;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

namespace fs = std::filesystem;

using namespace batch_support;

// Each file's tables are the bytes `tactrel -i` writes, in a folder named
// by its path below its input, extension dropped; the summary has a row a
// file in input order, failures with their reason. One worker at a time:
// it converts file after file, and a fresh one follows a failed file.
TEST(Batch, TablesAndSummary) {
    TempDir dir;
    put(dir.path + "/in/one.mid", piece(1));
    put(dir.path + "/in/songs/three.MIDI", piece(3));
    put(dir.path + "/in/songs/junk.kar", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0});
    put(dir.path + "/in/notes.txt", piece(2));  // no MIDI extension: not searched
    fs::create_symlink("gone.mid", dir.path + "/in/songs/link.mid");
    put(dir.path + "/loose/two.smf", piece(2));

    auto r = run_tactrel({"batch", "in", "loose/two.smf", "--out", "out", "-j", "1"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "5 files: 3 converted, 2 failed; summary: out/summary.csv\n");
    // A line a failing file, as its outcome is known: the link before any
    // file is converted, the junk when its worker reports it.
    EXPECT_EQ(r.err,
              "tactrel: in/songs/link.mid: broken symbolic link to gone.mid\n"
              "tactrel: in/songs/junk.kar: offset 0x0: not a Standard MIDI File (it does not start with an MThd "
              "chunk)\n");
    EXPECT_EQ(summary_lines(dir.path + "/out/summary.csv"),
              (std::vector<std::string>{
                  header,
                  "in/one.mid,one,converted,,1,1,0.6,ASCII,ms" + file_state(dir.path + "/in/one.mid"),
                  "in/songs/junk.kar,,failed,offset 0x0: not a Standard MIDI File (it does not start with an MThd "
                  "chunk),,,,,ms" + file_state(dir.path + "/in/songs/junk.kar"),
                  "in/songs/link.mid,,failed,in/songs/link.mid: broken symbolic link to gone.mid,,,,,ms,0,0",
                  "in/songs/three.MIDI,songs/three,converted,,3,1,1.7999999999999998,ASCII,ms" +
                      file_state(dir.path + "/in/songs/three.MIDI"),
                  "loose/two.smf,two,converted,,2,1,1.2,ASCII,ms" + file_state(dir.path + "/loose/two.smf"),
              }));
    for (auto [input, tables] : {std::pair{"in/one.mid", "one"}, {"in/songs/three.MIDI", "songs/three"},
                                 {"loose/two.smf", "two"}}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(tree(dir.path + "/out/" + tables), single_run_tables(dir.path + "/" + input));
    }
    EXPECT_EQ(hidden_below(dir.path + "/out"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir.path + "/out/songs/junk"));
}

// --bom, --note-columns and --text-encoding reach every conversion as they
// reach a single one; --picture draws piano-roll.svg beside each file's
// tables.
TEST(Batch, ConversionSettings) {
    TempDir dir;
    put(dir.path + "/in/a.mid", piece(2));
    auto r = run_tactrel({"batch", "in", "--out", "out", "--bom", "--note-columns", "full", "--text-encoding",
                          "SHIFT_JIS", "--picture"},
                         dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> batch = tree(dir.path + "/out/a");
    std::string svg = batch["piano-roll.svg"];
    batch.erase("piano-roll.svg");
    EXPECT_EQ(batch, single_run_tables(dir.path + "/in/a.mid",
                                       {"--bom", "--note-columns", "full", "--text-encoding", "SHIFT_JIS"}));
    EXPECT_TRUE(svg.starts_with("<?xml")) << svg.substr(0, 80);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST(Batch, ExitStatusesAndCommandLineErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;      // exact standard output
        std::string err_has;  // status 2: a piece of standard error after the usage; else all of it
    };
    const Case cases[] = {
        {"all converted", {"batch", "in/good.mid", "--out", "out"}, 0,
         "1 files: 1 converted, 0 failed; summary: out/summary.csv\n", ""},
        {"one failed", {"batch", "in", "--out=out", "-j1"}, 1,
         "2 files: 1 converted, 1 failed; summary: out/summary.csv\n",
         "tactrel: in/bad.mid: offset 0x0: not a Standard MIDI File (it does not start with an MThd chunk)\n"},
        {"one failed, quiet", {"batch", "in", "--out=out", "-j1", "--quiet"}, 1,
         "2 files: 1 converted, 1 failed; summary: out/summary.csv\n", ""},
        {"one failed into the database alone", {"batch", "in", "--database", "corpus.sqlite"}, 1,
         "2 files: 1 converted, 1 failed; database: corpus.sqlite\n",
         "tactrel: in/bad.mid: offset 0x0: not a Standard MIDI File (it does not start with an MThd chunk)\n"},
        {"no --out", {"batch", "in"}, 2, "", "the following arguments are required: --out"},
        {"no input", {"batch", "--out", "out"}, 2, "", "no INPUT"},
        {"unknown option", {"batch", "in", "--out", "out", "--fast"}, 2, "", "unrecognized argument: --fast"},
        {"no workers", {"batch", "in", "--out", "out", "-j", "0"}, 2, "", "argument -j/--jobs: invalid value \"0\""},
        {"shard past the count", {"batch", "in", "--out", "out", "--shard", "3/2"}, 2, "",
         "argument --shard: invalid value \"3/2\""},
        {"timeout not a number", {"batch", "in", "--out", "out", "--timeout", "soon"}, 2, "",
         "argument --timeout: invalid value \"soon\""},
        {"option without its value", {"batch", "in", "--out"}, 2, "", "argument --out: expected one argument"},
        {"a file size past its range", {"batch", "in", "--out", "out", "--max-file-size", "1048577"}, 2, "",
         "argument --max-file-size: invalid value \"1048577\" (megabytes, 1 to 1048576)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        put(dir.path + "/in/good.mid", piece(1));
        put(dir.path + "/in/bad.mid", Bytes{'M', 'T', 'h', 'd'});
        auto r = run_tactrel(c.args, dir.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.status != 2) {
            EXPECT_EQ(r.err, c.err_has);
        } else {
            EXPECT_NE(r.err.find("usage: tactrel batch"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("tactrel: error: " + c.err_has), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir.path + "/out"));
        }
    }
}

// Inputs the batch refuses before it converts anything: one line on
// standard error, exit status 2, and nothing of the user's touched.
TEST(Batch, RefusedInputs) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> setup;
        std::vector<std::string> args;
        std::string err;
    };
    auto earlier_batch = [](const std::string& dir) {
        put(dir + "/out/summary.csv", Bytes{'o', 'l', 'd'});
    };
    const Case cases[] = {
        {"missing input", [](const std::string&) {}, {"batch", "in/none.mid", "--out", "out"},
         "cannot open in/none.mid: No such file or directory"},
        {"broken symbolic link",
         [](const std::string& dir) { fs::create_symlink("gone.mid", dir + "/in/link.mid"); },
         {"batch", "in/link.mid", "--out", "out"}, "in/link.mid: broken symbolic link to gone.mid"},
        {"folder without MIDI files",
         [](const std::string& dir) { put(dir + "/empty/sub/notes.txt", Bytes{'x'}); },
         {"batch", "in", "empty", "--out", "out"},
         "no MIDI files in empty (.mid, .midi, .kar, .rmi or .smf, in any folder below it)"},
        {"output inside the input", [](const std::string&) {}, {"batch", "in", "--out", "in/tables"},
         "the output folder in/tables is inside the input folder in: its tables would be searched as input; "
         "choose an output folder outside it"},
        {"output folder of another batch", earlier_batch, {"batch", "in", "--out", "out"},
         "the output folder out holds another batch (summary.csv): give --resume to go on with it, or --force to "
         "convert into it anyway"},
        {"resume over a summary that is none", earlier_batch, {"batch", "in", "--out", "out", "--resume"},
         "out/summary.csv is not the summary of a batch (its first line is not \"" + header + "\")"},
        {"output folder with other files", [](const std::string& dir) { put(dir + "/out/mine.txt", Bytes{'x'}); },
         {"batch", "in", "--out", "out"}, "the output folder out is not empty: give a new or empty folder, or --force"},
        {"output folder is a file", [](const std::string& dir) { put(dir + "/out", Bytes{'x'}); },
         {"batch", "in", "--out", "out"}, "the output folder out is a file"},
        {"output folder is a symbolic link",
         [](const std::string& dir) {
             fs::create_directories(dir + "/elsewhere");
             fs::create_directory_symlink("elsewhere", dir + "/out");
         },
         {"batch", "in", "--out", "out"}, "the output folder out is a symbolic link: give the folder it leads to"},
        {"list that is not there", [](const std::string&) {}, {"batch", "--files-from", "list.txt", "--out", "out"},
         "cannot read the list list.txt: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        put(dir.path + "/in/good.mid", piece(1));
        c.setup(dir.path);
        std::map<std::string, std::string> before = tree(dir.path);
        auto r = run_tactrel(c.args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tactrel: error: " + c.err + "\n");
        EXPECT_EQ(tree(dir.path), before);
    }

    // --force converts into the folder all the same; what else is there stays.
    TempDir dir;
    put(dir.path + "/in/good.mid", piece(1));
    earlier_batch(dir.path);
    put(dir.path + "/out/mine.txt", Bytes{'x'});
    auto r = run_tactrel({"batch", "in", "--out", "out", "--force"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file_text(dir.path + "/out/mine.txt"), "x");
    EXPECT_EQ(summary_lines(dir.path + "/out/summary.csv").size(), 2u);
}

// Each converted file's figures, after its outcome; a failed file has none.
// The batch reads them back on --resume and writes them again.
TEST(Batch, SummaryGivesEachPiecesFigures) {
    TempDir dir;
    put(dir.path + "/in/a.mid", smf(1, 96, {track_at({
                                                 at(0, time_signature(3, 2)),
                                                 at(0, tempo(600000)),  // 100 bpm
                                                 at(0, key_signature(4, false)),  // E major
                                                 at(0, text("x")),
                                                 at(0, marker("A")),
                                                 at(0, lyric("la")),
                                                 at(0, lyric("li")),
                                                 at(0, control_change(0, 64, 127)),
                                                 at(0, note_on(0, 64, 90)),
                                                 at(96, tempo(500000)),  // 120 bpm, mid-bar
                                                 at(288, time_signature(4, 2)),
                                                 at(288, key_signature(-3, true)),  // C minor
                                                 at(384, note_off(0, 64)),
                                                 at(384, end_of_track()),
                                             }),
                                             track({ev(0, end_of_track())})}));
    write_file(dir.path + "/in/bad.mid", std::string("junk"));
    for (const char* run : {"first", "resumed"}) {
        SCOPED_TRACE(run);
        run_tactrel({"batch", "in", "--out", "out", "--resume"}, dir.path);
        std::string text = read_file_text(dir.path + "/out/summary.csv");
        EXPECT_NE(text.find(",ASCII,"), std::string::npos) << text;
        EXPECT_NE(text.find(",1,96,2,E major,2,2,2,3/4,100.0,2,1,1,1\n"), std::string::npos) << text;
        EXPECT_NE(text.find(",,,,,,,,,,,,,\n"), std::string::npos) << text;  // bad.mid
    }
}

// The summary's first_key is the first key the key map takes, at whatever
// tick (inside a bar, before the first tempo), and key_changes counts the
// keys along it, the first one counted. Its bars are the bars that start
// before the piece's end, each with its row in beats_and_tempo.csv, past
// tick 9,999,999 as before it.
TEST(Batch, SummaryKeysFromTheKeyMapAndBarsPastTick9999999) {
    struct Case {
        const char* name;
        std::vector<At> events;  // after 4/4 at tick 0, 960 ticks a quarter
        std::uint64_t end;
        std::string first_key;
        std::string key_changes;
        std::int64_t bars;
        std::int64_t bar_rows;  // bars before the first tempo get none
        std::string note_at;    // the position of the note 1000 ticks before the end
    };
    const std::vector<Case> cases = {
        {"a key in the middle of bar 5, another at bar 6",
         {at(0, tempo(500000)), at(17280, key_signature(3, false)), at(19200, key_signature(5, false))},  // A, B
         30720, "A major", "2", 8, 8, "8.3.920"},
        {"keys before the first tempo",
         {at(0, key_signature(1, false)), at(1920, key_signature(2, false)), at(3840, tempo(500000))},  // G, D
         7680, "G major", "2", 2, 1, "2.3.920"},
        {"four keys, two of them inside bars",
         {at(0, tempo(500000)), at(0, key_signature(0, false)), at(1920, key_signature(1, false)),
          at(3840, key_signature(2, false)), at(4800, key_signature(3, false))},  // C, G, D, A
         7680, "C major", "4", 2, 2, "2.3.920"},
        {"the same key again is no change",
         {at(0, tempo(500000)), at(0, key_signature(-2, true)), at(3840, key_signature(-2, true))},  // G minor
         7680, "G minor", "1", 2, 2, "2.3.920"},
        // 5300 bars of 3840 ticks: the piece ends at 20,352,000.
        {"a long rest past tick 9,999,999", {at(0, tempo(500000))}, 5300 * 3840, "", "0", 5300, 5300, "5300.3.920"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<At> events = {at(0, time_signature(4, 2))};
        events.insert(events.end(), c.events.begin(), c.events.end());
        events.push_back(at(c.end - 1000, note_on(0, 60, 90)));
        events.push_back(at(c.end - 500, note_off(0, 60)));
        events.push_back(at(c.end, end_of_track()));
        put(dir.path + "/in/x.mid", smf(0, 960, {track_at(events)}));
        auto r = run_tactrel({"batch", "in", "--out", "out"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> f;
        std::string line = read_file_text(dir.path + "/out/summary.csv");
        line = line.substr(line.find('\n') + 1);
        for (std::size_t p = 0, comma;; p = comma + 1) {
            comma = line.find_first_of(",\n", p);
            f.push_back(line.substr(p, comma - p));
            if (line[comma] == '\n') break;
        }
        ASSERT_GE(f.size(), 16u);
        EXPECT_EQ(f[14], c.first_key);
        EXPECT_EQ(f[15], c.key_changes);
        EXPECT_EQ(f[5], std::to_string(c.bars));
        // As many bar rows before the end.
        std::string beats = read_file_text(dir.path + "/out/x/beats_and_tempo.csv");
        std::int64_t bar_rows = 0;
        for (std::size_t at = beats.find('\n') + 1; at < beats.size(); at = beats.find('\n', at) + 1) {
            std::size_t comma = beats.find(',', at), next = beats.find(',', comma + 1);
            std::string label = beats.substr(comma + 1, next - comma - 1);
            std::uint64_t tick = std::stoull(beats.substr(next + 1));
            if (label.ends_with(".1.0") && tick < c.end) ++bar_rows;
        }
        EXPECT_EQ(bar_rows, c.bar_rows);
        std::string notes = read_file_text(dir.path + "/out/x/note.csv");
        EXPECT_NE(notes.find("," + c.note_at + ","), std::string::npos) << notes;
    }
}

// Files named by a list (and standard input) keep the list's order and its
// paths below the output folder; a line naming no file is a failed row.
TEST(Batch, FilesFromList) {
    TempDir dir;
    put(dir.path + "/corpus/b/x.mid", piece(2));
    put(dir.path + "/corpus/a/x.mid", piece(1));
    write_file(dir.path + "/list.txt", std::string("corpus/b/x.mid\n\n./corpus/a/x.mid\ncorpus/missing.mid\n"));
    auto r = run_tactrel({"batch", "--files-from", "list.txt", "--out", "out"}, dir.path);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = summary_lines(dir.path + "/out/summary.csv");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[1].starts_with("corpus/b/x.mid,corpus/b/x,converted,,2,")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("./corpus/a/x.mid,corpus/a/x,converted,,1,")) << lines[2];
    EXPECT_EQ(lines[3], "corpus/missing.mid,,failed,cannot open corpus/missing.mid: No such file or directory,,,,,ms,0,0");

    RunOptions from_stdin;
    from_stdin.before_exec = [&] {
        std::FILE* in = std::freopen((dir.path + "/list.txt").c_str(), "r", stdin);
        if (!in) ::_exit(127);
    };
    r = run_tactrel({"batch", "--files-from", "-", "--out", "out2"}, dir.path, from_stdin);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(summary_lines(dir.path + "/out2/summary.csv"), lines);
}

// Files whose table folders would be one: the first in input order keeps
// the name, the others get NAME~2, NAME~3; a folder that holds other files'
// tables, and summary.csv, are never a file's table folder.
TEST(Batch, CollidingTableFolders) {
    TempDir dir;
    put(dir.path + "/in/a.MID", piece(1));
    put(dir.path + "/in/a.mid", piece(2));
    put(dir.path + "/in/a/b.mid", piece(3));
    put(dir.path + "/in/summary.csv.mid", piece(4));
    put(dir.path + "/other/a.kar", piece(5));
    auto r = run_tactrel({"batch", "in", "other/a.kar", "--out", "out"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = summary_lines(dir.path + "/out/summary.csv");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"in/a.MID", "a~2,converted,,1,"},      {"in/a.mid", "a~3,converted,,2,"},
        {"in/a/b.mid", "a/b,converted,,3,"},    {"in/summary.csv.mid", "summary.csv~2,converted,,4,"},
        {"other/a.kar", "a~4,converted,,5,"},
    };
    ASSERT_EQ(lines.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(lines[i + 1].starts_with(expected[i].first + "," + expected[i].second)) << lines[i + 1];
    }
    EXPECT_EQ(tree(dir.path + "/out/a~3"), single_run_tables(dir.path + "/in/a.mid"));
    EXPECT_EQ(tree(dir.path + "/out/a").size(), table_names.size());  // a/b's tables, nothing of a.MID's
}

// A worker that crashes, hangs past --timeout or allocates past
// --max-memory fails its file with the reason; the batch goes on, and no
// half-written folder is left. The faults come from the test build. One
// worker at a time, so that the allocating file comes second in its worker
// and is tried once more in a fresh one, with the same outcome. The file
// that hangs has a batch of its own: a time limit short enough for a test
// would end the others too on a busy machine, whose workers take long to
// start; the others' limit is far above what they need.
TEST(Batch, EachFileIsolatedInItsWorker) {
    TempDir dir;
    put(dir.path + "/in/1-good.mid", piece(1));
    put(dir.path + "/in/fault-crash.mid", piece(1));
    put(dir.path + "/in/g-good.mid", piece(3));
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer build reserves terabytes of address space: no worker
    // there can have a memory limit.
    put(dir.path + "/in/h-fault-hog.mid", piece(1));
#endif
    put(dir.path + "/in/z-good.mid", piece(2));
    put(dir.path + "/hang/fault-hang.mid", piece(1));
    RunOptions faults;
    faults.binary = TACTREL_FAULTS_BIN;
    auto r = run_tactrel({"batch", "in", "--out", "out", "-j", "1", "--timeout", "300", "--max-memory", "64"},
                         dir.path, faults);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = summary_lines(dir.path + "/out/summary.csv");
    std::map<std::string, std::string> by_path;
    for (const std::string& l : lines) by_path[l.substr(0, l.find(','))] = l;
    for (auto [name, notes] : {std::pair{"1-good", 1}, {"g-good", 3}, {"z-good", 2}}) {
        std::string path = "in/" + std::string(name) + ".mid";
        EXPECT_TRUE(by_path[path].starts_with(path + "," + name + ",converted,," + std::to_string(notes) + ","))
            << by_path[path];
    }
    EXPECT_TRUE(by_path["in/fault-crash.mid"].starts_with("in/fault-crash.mid,,failed,crashed: Aborted (signal 6),"))
        << by_path["in/fault-crash.mid"];
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(by_path["in/h-fault-hog.mid"].starts_with(
        "in/h-fault-hog.mid,,failed,out of memory: the conversion needs more than --max-memory 64 MB,"))
        << by_path["in/h-fault-hog.mid"];
#endif
    EXPECT_EQ(tree(dir.path + "/out/g-good"), single_run_tables(dir.path + "/in/g-good.mid"));
    EXPECT_EQ(hidden_below(dir.path + "/out"), std::vector<std::string>{});
    for (const char* name : {"fault-crash", "h-fault-hog"}) EXPECT_FALSE(fs::exists(dir.path + "/out/" + name));

    // The hanging file ends on its time limit, whenever its worker got to
    // it; the bound here only tells a limit that holds from none at all.
    auto started = std::chrono::steady_clock::now();
    r = run_tactrel({"batch", "hang", "--out", "out-hang", "--timeout", "2.5"}, dir.path, faults);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(took, 120.0);
    lines = summary_lines(dir.path + "/out-hang/summary.csv");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("hang/fault-hang.mid,,failed,timed out after 2.5 s (--timeout),")) << lines[1];
    EXPECT_EQ(hidden_below(dir.path + "/out-hang"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir.path + "/out-hang/fault-hang"));

    // The binary that is installed has none of these faults.
    r = run_tactrel({"batch", "in/fault-crash.mid", "hang/fault-hang.mid", "--out", "release", "--timeout", "300"},
                    dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
}

// --resume skips a file only when its size and its modification time are
// those it was converted from: the same bytes touched later, or bytes of
// the same size written later, are converted again.
TEST(Batch, ResumeConvertsAgainWhatChangedSinceItsConversion) {
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> change;
        std::string closing;
    };
    auto later = [](const std::string& file) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        timespec times[2] = {st.st_atim, st.st_mtim};
        times[1].tv_sec += 10;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    const Case cases[] = {
        {"unchanged", [](const std::string&) {},
         "1 files: 1 converted (1 of them before), 0 failed; summary: out/summary.csv\n"},
        {"the same bytes, a later time", later, "1 files: 1 converted, 0 failed; summary: out/summary.csv\n"},
        {"other bytes of the same size, a later time",
         [&](const std::string& file) {
             Bytes other = piece(2);
             other[other.size() - 5] ^= 1;  // a byte of the last note-off, before the end of the track
             write_file(file, other);
             later(file);
         },
         "1 files: 1 converted, 0 failed; summary: out/summary.csv\n"},
        {"another size", [](const std::string& file) { write_file(file, piece(3)); },
         "1 files: 1 converted, 0 failed; summary: out/summary.csv\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.path + "/in/a.mid";
        put(file, piece(2));
        ASSERT_EQ(run_tactrel({"batch", "in", "--out", "out"}, dir.path).status, 0);
        c.change(file);
        auto r = run_tactrel({"batch", "in", "--out", "out", "--resume"}, dir.path);
        EXPECT_EQ(r.out, c.closing);
        std::string row = summary_lines(dir.path + "/out/summary.csv").at(1);
        EXPECT_TRUE(row.starts_with("in/a.mid,a,converted,,") && row.ends_with(file_state(file))) << row;
        EXPECT_EQ(tree(dir.path + "/out/a"), single_run_tables(file));
    }
}

// Ctrl-C stops the batch cleanly: the worker it was waiting for is stopped,
// the summary is written with the files done, no folder is left half
// written. --resume then skips the files converted from unchanged input and
// converts the rest, a changed file again.
TEST(Batch, ResumeAfterAnInterruptedBatch) {
    TempDir dir;
    put(dir.path + "/in/a,1.mid", piece(1));  // a comma: a quoted field in the summary
    put(dir.path + "/in/b.mid", piece(2));
    put(dir.path + "/in/c-fault-hang.mid", piece(1));
    put(dir.path + "/in/d.mid", piece(3));
    RunOptions faults;
    faults.binary = TACTREL_FAULTS_BIN;
    testing_support::StartedRun run =
        testing_support::start_tactrel({"batch", "in", "--out", "out", "-j", "1", "--timeout", "0"}, dir.path, faults);
    // The summary is replaced every two seconds: wait until it has both files
    // before the one that hangs.
    std::string summary;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         summary.find("in/b.mid") == std::string::npos && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        summary = read_file_text(dir.path + "/out/summary.csv");
    }
    ASSERT_NE(summary.find("in/b.mid"), std::string::npos) << summary;
    ::kill(run.pid, SIGINT);
    auto r = testing_support::wait_for(run);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "interrupted after 2 of 4 files: 2 converted, 0 failed; summary: out/summary.csv\n");
    std::vector<std::string> lines = summary_lines(dir.path + "/out/summary.csv");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("\"in/a,1.mid\",\"a,1\",converted,,1,")) << lines[1];
    EXPECT_EQ(hidden_below(dir.path + "/out"), std::vector<std::string>{});
    EXPECT_EQ(fs::exists(dir.path + "/out/c-fault-hang") || fs::exists(dir.path + "/out/d"), false);

    fs::remove(dir.path + "/in/c-fault-hang.mid");
    put(dir.path + "/in/b.mid", piece(4));  // changed since its conversion
    struct stat a_before {};
    ::stat((dir.path + "/out/a,1/note.csv").c_str(), &a_before);
    r = run_tactrel({"batch", "in", "--out", "out", "--resume"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 files: 3 converted (1 of them before), 0 failed; summary: out/summary.csv\n");
    lines = summary_lines(dir.path + "/out/summary.csv");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[1].starts_with("\"in/a,1.mid\",\"a,1\",converted,,1,")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("in/b.mid,b,converted,,4,")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("in/d.mid,d,converted,,3,")) << lines[3];
    struct stat a_after {};
    ::stat((dir.path + "/out/a,1/note.csv").c_str(), &a_after);
    EXPECT_EQ(a_after.st_ino, a_before.st_ino);  // skipped, not written again
    EXPECT_EQ(tree(dir.path + "/out/b"), single_run_tables(dir.path + "/in/b.mid"));
}

// N shards run side by side by GNU parallel: their summaries together are
// the whole batch's, row for row, and their output folders merge into the
// whole batch's without a file in two of them.
TEST(Batch, ShardsRunByGnuParallelMakeTheWholeBatch) {
    if (std::system("command -v parallel >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "GNU parallel is missing: apt-get install parallel";
    }
    TempDir dir;
    for (int i = 0; i < 12; ++i) {
        put(dir.path + "/in/" + (i % 3 ? "set" + std::to_string(i % 3) + "/" : "") + "p" + std::to_string(i) + ".mid",
            piece(1 + i));
    }
    put(dir.path + "/in/p0.MID", piece(20));  // takes p0~2 in every shard
    auto r = run_tactrel({"batch", "in", "--out", "whole", "-j", "2"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;

    const int shards = 3;
    std::string command = "cd '" + dir.path + "' && parallel --will-cite -j 3 '" + TACTREL_BIN +
                          "' batch in --out shard-{} --shard {}/" + std::to_string(shards) +
                          " -j 1 --quiet '>' /dev/null ::: 1 2 3";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::vector<std::string> whole = summary_lines(dir.path + "/whole/summary.csv");
    std::vector<std::string> merged_rows;
    std::map<std::string, std::string> merged_tree;
    for (int k = 1; k <= shards; ++k) {
        std::string out = dir.path + "/shard-" + std::to_string(k);
        std::vector<std::string> lines = summary_lines(out + "/summary.csv");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], header);
        EXPECT_LT(lines.size(), whole.size()) << "shard " << k << " has every file";
        merged_rows.insert(merged_rows.end(), lines.begin() + 1, lines.end());
        for (auto& [name, bytes] : tree(out)) {
            if (name == "summary.csv" || name == "summary.journal") continue;
            EXPECT_TRUE(merged_tree.emplace(name, bytes).second) << name << " in two shards";
        }
    }
    std::sort(merged_rows.begin(), merged_rows.end());
    std::vector<std::string> whole_rows(whole.begin() + 1, whole.end());
    std::sort(whole_rows.begin(), whole_rows.end());
    EXPECT_EQ(merged_rows, whole_rows);
    std::map<std::string, std::string> whole_tree = tree(dir.path + "/whole");
    whole_tree.erase("summary.csv");
    whole_tree.erase("summary.journal");
    EXPECT_EQ(merged_tree, whole_tree);
}
