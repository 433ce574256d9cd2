// Run control as a user meets it: the command line, the closing lines and
// exit status, the data folder, and tables that cannot be written.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;
using testing_support::read_file_text;
using testing_support::run_tactrel;
using testing_support::TempDir;
using testing_support::write_file;

namespace fs = std::filesystem;

namespace {

// Bound by reference to the shared list, so indexes into it line up with the vectors that
// reference_tables returns. The tests below compare it directly with the sorted output of
// names_in.
const std::vector<std::string>& table_names = testing_support::table_files;

// At 480 ticks a quarter, the note-on 960 ticks in falls on beat 3 of bar 1 (1.3.0). Its note-off
// and the marker fall 480 ticks later, at tick 1440 (1.4.0). The text event at tick 0 and the
// marker give text.csv and marker.csv a row each.
Bytes small_piece() {
    return smf(1, 480, {track({
                            ev(0, time_signature(4, 2)),     // 4/4
                            ev(0, tempo(500000)),            // 120
                            ev(0, text("Intro")),
                            ev(960, note_on(0, 64, 100)),    // E4 at 1.3.0
                            ev(480, note_off(0, 64)),
                            ev(0, marker("A")),
                            ev(0, end_of_track()),
                        })});
}

// The listing is sorted so that it can be compared with a literal vector. The error_code overload
// makes a missing folder list as empty instead of throwing, which is how the tests below expect
// "no data folder" to show up as {}.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The six tables a plain run of `file` writes, for comparison.
std::vector<std::string> reference_tables(const Bytes& file) {
    // Runs in its own TempDir, so the tables come from a clean run with no earlier tables in the
    // way. A failed EXPECT here marks the test failed but still returns the tables read.
    TempDir dir;
    write_file(dir.path + "/piece.mid", file);
    auto r = run_tactrel({"-i", "piece.mid"}, dir.path);
    EXPECT_EQ(r.out, "Converted.\n");
    std::vector<std::string> out;
    // Element i is the text of table_names[i]; callers index the result in that order, for example
    // fresh[0] for all.csv.
    for (const std::string& t : table_names) out.push_back(read_file_text(dir.path + "/data/" + t));
    return out;
}

}  // namespace

// Each case gets a fresh folder, its own setup, one run, and checks on status, exact standard
// output, standard error, the folder's contents and, optionally, a custom check.
TEST(RunControl, CommandLineOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Prepares the working folder before the run; `nothing` leaves it empty.
        std::function<void(const std::string& dir)> setup;
        int status;
        std::string out;           // exact standard output
        // When this is set, standard error must also hold the usage text (see the loop). That
        // holds for every usage error here, including the folder and archive refusals.
        std::string err_has;       // a piece of standard error, empty for none at all
        // Compared with the sorted names_in listing, so each list is written in sorted order. It
        // shows that an -o target or a data folder was or was not made.
        std::vector<std::string> folder;  // what the working folder holds afterwards
        // Defaults to null, so the loop calls it only for the cases that give one.
        std::function<void(const std::string& dir)> check = nullptr;
    };
    // The two lambdas below that capture by reference call this one. They run inside the loop
    // while `piece` is still alive.
    auto piece = [](const std::string& dir) { write_file(dir + "/piece.mid", small_piece()); };
    auto nothing = [](const std::string&) {};
    // Statuses: 0 for a conversion, 1 for a failure reported on standard output with the closing
    // line, 2 for a command-line error on standard error with nothing on standard output.
    std::vector<Case> cases = {
        {"converts", {"-i", "piece.mid"}, piece, 0, "Converted.\n", "", {"data", "piece.mid"}},
        {"long options in any order, -o written nowhere",
         {"--output", "out/x.csv", "--input=piece.mid", "-oy.csv"}, piece, 0, "Converted.\n", "",
         {"data", "piece.mid"}},
        {"missing input file", {"-i", "missing.mid"}, nothing, 1,
         "cannot open missing.mid: No such file or directory\nError has occered.\n", "", {}},
        // A folder or an archive is for the batch: a command-line error.
        {"input is a folder", {"-i", "songs/"}, [](const std::string& dir) { fs::create_directory(dir + "/songs"); }, 2,
         "", "tactrel: error: argument -i/--input: songs/ is a folder; to convert every MIDI file in it: "
         "tactrel batch songs/ --out DIR\n", {"songs"}},
        {"an empty file", {"-i", "piece.mid"}, [](const std::string& dir) { write_file(dir + "/piece.mid", std::string()); },
         1, "the file is empty\nError has occered.\n", "", {"piece.mid"}},
        {"a gzip-compressed file of no MIDI name", {"-i", "piece.gz"},
         [](const std::string& dir) { write_file(dir + "/piece.gz", Bytes{0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0}); }, 1,
         "the file is gzip-compressed; decompress it first (gunzip)\nError has occered.\n", "", {"piece.gz"}},
        {"a compressed MIDI file", {"-i", "piece.mid.gz"},
         [&](const std::string& dir) {
             // Writes piece.mid first; gzip then replaces it with piece.mid.gz. That is why the
             // expected folder lists only the compressed name.
             piece(dir);
             // ASSERT in a void lambda returns only from the lambda. If gzip fails, the case goes
             // on and fails on the run's own expectations.
             ASSERT_EQ(std::system(("gzip '" + dir + "/piece.mid'").c_str()), 0);
         },
         0, "Converted.\n", "", {"data", "piece.mid.gz"},
         [](const std::string& dir) { EXPECT_NE(read_file_text(dir + "/data/note.csv").find(",E,64,"), std::string::npos); }},
        {"a .mid.gz that is no compressed data", {"-i", "piece.mid.gz"},
         [](const std::string& dir) { write_file(dir + "/piece.mid.gz", small_piece()); }, 1,
         "cannot read piece.mid.gz: not gzip, bzip2 or xz data\nError has occered.\n", "", {"piece.mid.gz"}},
        {"an archive", {"-i", "songs.zip"}, [](const std::string& dir) { write_file(dir + "/songs.zip", small_piece()); },
         2, "", "tactrel: error: argument -i/--input: songs.zip is an archive; to convert every MIDI file in it: "
         "tactrel batch songs.zip --out DIR\n", {"songs.zip"}},
        {"a header of no tracks", {"-i", "piece.mid"},
         [](const std::string& dir) { write_file(dir + "/piece.mid", smf(1, 480, {}, 0)); }, 1,
         "the file has no tracks\nError has occered.\n", "", {"piece.mid"}},
        {"endless input that is no MIDI file", {"-i", "/dev/zero"}, nothing, 1,
         "offset 0x0: not a Standard MIDI File (it does not start with an MThd chunk)\nError has occered.\n", "", {}},
        {"a plain file named data",
         {"-i", "piece.mid"},
         [&](const std::string& dir) {
             // A plain file takes the name of the data folder, so the folder cannot be created.
             // The check afterwards shows the file is left with its content.
             piece(dir);
             write_file(dir + "/data", std::string("not a folder"));
         },
         1, "cannot create folder ./data: Not a directory\nError has occered.\n", "", {"data", "piece.mid"},
         [](const std::string& dir) { EXPECT_EQ(read_file_text(dir + "/data"), "not a folder"); }},
        {"no -i", {"-o", "x.csv"}, piece, 2, "", "the following arguments are required: -i/--input", {"piece.mid"}},
        {"unknown option", {"-i", "piece.mid", "-x"}, piece, 2, "", "unrecognized argument: -x\n", {"piece.mid"}},
        // A typo of an option: the nearest option within two edits.
        {"an option one letter short", {"-i", "piece.mid", "--heder", "names"}, piece, 2, "",
         "unrecognized argument: --heder; did you mean --header?\n", {"piece.mid"}},
        {"two letters swapped, with its value", {"-i", "piece.mid", "--data-dri=out"}, piece, 2, "",
         "unrecognized argument: --data-dri=out; did you mean --data-dir?\n", {"piece.mid"}},
        {"two edits from an option", {"-i", "piece.mid", "--pictur3s", "x.svg"}, piece, 2, "",
         "unrecognized argument: --pictur3s; did you mean --picture?\n", {"piece.mid"}},
        {"three edits from any option", {"-i", "piece.mid", "--boxxx"}, piece, 2, "",
         "unrecognized argument: --boxxx\n", {"piece.mid"}},
        {"a file without -i", {"piece.mid"}, piece, 2, "",
         "unrecognized argument: piece.mid; did you mean: tactrel -i piece.mid?", {"piece.mid"}},
        {"a file of an odd name without -i", {"my piece.mid"},
         [](const std::string& dir) { write_file(dir + "/my piece.mid", small_piece()); }, 2, "",
         "unrecognized argument: my piece.mid; did you mean: tactrel -i 'my piece.mid'?", {"my piece.mid"}},
        {"a missing file without -i", {"missing.mid"}, piece, 2, "", "tactrel: error: unrecognized argument: missing.mid\n",
         {"piece.mid"}},
        {"a stray argument beside -i", {"-i", "piece.mid", "piece.mid"}, piece, 2, "",
         "tactrel: error: unrecognized argument: piece.mid\n", {"piece.mid"}},
        {"option without its argument", {"-i"}, piece, 2, "", "argument -i/--input: expected one argument",
         {"piece.mid"}},
        {"a file size past its range", {"-i", "piece.mid", "--max-file-size", "1048577"}, piece, 2, "",
         "argument --max-file-size: invalid value \"1048577\" (megabytes, 1 to 1048576)", {"piece.mid"}},
        {"no threads", {"-i", "piece.mid", "--threads", "0"}, piece, 2, "",
         "tactrel: error: argument --threads: invalid value \"0\" (1 to 64)\n", {"piece.mid"}},
        {"threads that are no number", {"-i", "piece.mid", "--threads=four"}, piece, 2, "",
         "tactrel: error: argument --threads: invalid value \"four\" (1 to 64)\n", {"piece.mid"}},
        {"more threads than allowed", {"-i", "piece.mid", "--threads", "65"}, piece, 2, "",
         "tactrel: error: argument --threads: invalid value \"65\" (1 to 64)\n", {"piece.mid"}},
        {"one thread", {"-i", "piece.mid", "--threads", "1"}, piece, 0, "Converted.\n", "", {"data", "piece.mid"}},
        {"four threads", {"-i", "piece.mid", "--threads=4"}, piece, 0, "Converted.\n", "", {"data", "piece.mid"}},
    };
    // SCOPED_TRACE tags every failure below with the case name, since all cases share one test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Setup runs before the tool, in the same fresh folder the run uses as its working
        // directory.
        c.setup(dir.path);
        auto r = run_tactrel(c.args, dir.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // An empty err_has means standard error must be wholly empty, not merely free of usage
        // text.
        if (c.err_has.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find("usage: tactrel"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        }
        // Catches anything written beyond the expected names, such as a file named by -o or a data
        // folder left by a refused run.
        EXPECT_EQ(names_in(dir.path), c.folder);
        // Only successful runs must leave exactly the full set of tables.
        if (c.status == 0) {
            EXPECT_EQ(names_in(dir.path + "/data"), table_names);
        }
        if (c.check) c.check(dir.path);
    }
}

// piece.mid is never created, yet the run succeeds: --help is handled before the input is opened.
// The empty folder afterwards shows no data folder was made.
TEST(RunControl, HelpPrintsUsageAndConvertsNothing) {
    TempDir dir;
    auto r = run_tactrel({"-i", "piece.mid", "--help"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: tactrel", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("MIDI to CSV utility"), std::string::npos);
    EXPECT_NE(r.out.find("Input path"), std::string::npos);
    EXPECT_EQ(r.out.find("Converted."), std::string::npos);
    EXPECT_TRUE(names_in(dir.path).empty());
}

// A table that cannot be written ends the run with the system's reason; the
// tables written before it are this run's, the ones after it, left from an
// earlier run, are removed, and no temporary file is left. The one in the
// way cannot be removed, and the message names it.
TEST(RunControl, UnwritableTableLeavesOnlyThisRunsTables) {
    // A clean run of the same piece gives the expected content: fresh[0] is all.csv and fresh[1]
    // is beats_and_tempo.csv.
    std::vector<std::string> fresh = reference_tables(small_piece());
    TempDir dir;
    write_file(dir.path + "/piece.mid", small_piece());
    // A directory named note.csv blocks that table. The file put inside keeps it non-empty, so it
    // cannot be removed either, which produces the "not removed" part of the message.
    fs::create_directories(dir.path + "/data/note.csv");
    write_file(dir.path + "/data/note.csv/inside", std::string("kept"));
    // Stale tables as an earlier run would leave them. all.csv and beats_and_tempo.csv come before
    // note.csv and must be overwritten; text, marker and lyric come after it and must be removed.
    for (const char* t : {"all.csv", "beats_and_tempo.csv", "text.csv", "marker.csv", "lyric.csv"}) {
        write_file(dir.path + "/data/" + t, std::string("old ") + t);
    }
    auto r = run_tactrel({"-i", "piece.mid"}, dir.path);
    EXPECT_EQ(r.status, 1);
    // The message joins the write error with the list of names it could not remove, all on one
    // line before the closing line.
    EXPECT_EQ(r.out,
              "cannot write ./data/note.csv: Is a directory; not removed: note.csv (Is a directory)\n"
              "Error has occered.\n");
    EXPECT_EQ(read_file_text(dir.path + "/data/all.csv"), fresh[0]);
    EXPECT_EQ(read_file_text(dir.path + "/data/beats_and_tempo.csv"), fresh[1]);
    // The blocking directory and its content stay untouched.
    EXPECT_EQ(read_file_text(dir.path + "/data/note.csv/inside"), "kept");
    // Only the two fresh tables and the blocking directory remain; the three stale tables after
    // note.csv are gone.
    EXPECT_EQ(names_in(dir.path + "/data"), (std::vector<std::string>{"all.csv", "beats_and_tempo.csv", "note.csv"}));
}

// A failed run after a good one in the same folder: only the tables of the
// failed run stay, whatever the stage it failed at; a usage error touches
// nothing.
TEST(RunControl, FailedRunAfterAGoodOneLeavesOnlyItsOwnTables) {
    // Each case first makes a good run of piece.mid, then a second run in the same folder. `left`
    // is the sorted set of tables expected afterwards.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Bytes second;
        std::vector<std::string> left;
    };
    // With 1 tick a quarter and a 1/4 meter, bars are 1 tick. The beats-and-tempo case puts a
    // tempo change at tick 10,000,000, past tick 9,999,999, where the other test's grid ends; only
    // all.csv survives. The usage-error case expects every table from the good run to be kept.
    const Case cases[] = {
        {"missing input", {"-i", "missing.mid"}, {}, {}},
        {"not a MIDI file", {"-i", "second.mid"}, Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0}, {}},
        {"fails at the bar grid", {"-i", "second.mid"},
         smf(1, -6360, {track({ev(0, note_on(0, 60, 90)), ev(10, end_of_track())})}), {"all.csv"}},
        {"fails at the beats-and-tempo table", {"-i", "second.mid"},
         smf(1, 1, {track({ev(0, time_signature(1, 2)), ev(0, tempo(500000)), ev(10000000, tempo(500000)),
                           ev(0, end_of_track())})}),
         {"all.csv"}},
        {"usage error", {"-i", "second.mid", "--bogus"}, small_piece(), table_names},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path + "/piece.mid", small_piece());
        ASSERT_EQ(run_tactrel({"-i", "piece.mid"}, dir.path).status, 0);
        // An empty `second` writes nothing, so the missing-input case really runs against an
        // absent file.
        if (!c.second.empty()) write_file(dir.path + "/second.mid", c.second);
        auto r = run_tactrel(c.args, dir.path);
        // Only a failing status is required here; the exact status and message are covered by
        // other tests.
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(names_in(dir.path + "/data"), c.left);
    }
}

TEST(RunControl, ReadOnlyDataFolderKeepsEveryTable) {
    // Root ignores the folder's permissions, so the run would succeed and the test would prove
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    TempDir dir;
    write_file(dir.path + "/piece.mid", small_piece());
    fs::create_directory(dir.path + "/data");
    for (const std::string& t : table_names) write_file(dir.path + "/data/" + t, "old " + t);
    // Read and search only: no file in the folder can be created, renamed or unlinked.
    fs::permissions(dir.path + "/data", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = run_tactrel({"-i", "piece.mid"}, dir.path);
    EXPECT_EQ(r.status, 1);
    // Every table is reported as not removed, in the tool's write order, each with its own reason.
    EXPECT_EQ(r.out,
              "cannot write ./data/all.csv: Permission denied; not removed: all.csv (Permission denied), "
              "beats_and_tempo.csv (Permission denied), note.csv (Permission denied), text.csv (Permission denied), "
              "marker.csv (Permission denied), lyric.csv (Permission denied)\nError has occered.\n");
    // Each old table keeps its content: nothing was replaced or truncated.
    for (const std::string& t : table_names) EXPECT_EQ(read_file_text(dir.path + "/data/" + t), "old " + t);
    EXPECT_EQ(names_in(dir.path + "/data"), table_names);
}

// --text-encoding forces the encoding of every text: a byte that does not
// decode becomes one U+FFFD and the run goes on. An unknown name is a usage
// error that writes and removes nothing.
TEST(RunControl, ForcedTextEncoding) {
    // Two lyric events (meta type 0x05), both at tick 0, so both rows fall at 1.1.0.
    Bytes file = smf(1, 480, {track({
                                 ev(0, tempo(500000)),                          // 120
                                 ev(0, meta(0x05, {0x82, 0xA0, 0xFF, 'x'})),    // あ in Shift-JIS, then a stray byte
                                 ev(0, meta(0x05, {'d', 0x81})),               // 0x81: undefined in WINDOWS-1252
                                 ev(0, end_of_track()),
                             })});
    struct Case {
        const char* name;
        const char* encoding;
        const char* lyrics;  // the two text cells
    };
    // Each invalid byte becomes one U+FFFD (EF BF BD in UTF-8). As Shift-JIS, 0x82 0xA0 decodes to
    // あ and 0xFF is replaced. As WINDOWS-1252, 0x82, 0xA0 and 0xFF each decode to a character and
    // only 0x81 is replaced. The differing spellings of the names are accepted.
    const Case cases[] = {
        {"Shift-JIS as CP932", "shift_jis", "\xE3\x81\x82\xEF\xBF\xBDx,d\xEF\xBF\xBD"},
        {"plain WINDOWS-1252", "Windows1252", "\xE2\x80\x9A\xC2\xA0\xC3\xBFx,d\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path + "/piece.mid", file);
        auto r = run_tactrel({"-i", "piece.mid", "--text-encoding", c.encoding}, dir.path);
        EXPECT_EQ(r.out, "Converted.\n");
        std::string lyric = read_file_text(dir.path + "/data/lyric.csv");
        // Skips past the first ",1.1.0," (7 characters) to the rest of the first lyric row; the
        // next line does the same for the second row. Each row's text is then cut at its line end.
        std::string first = lyric.substr(lyric.find(",1.1.0,") + 7);
        std::string second = first.substr(first.find(",1.1.0,") + 7);
        EXPECT_EQ(first.substr(0, first.find('\n')) + "," + second.substr(0, second.find('\n')), c.lyrics);
    }

    // A good run first, so the refusal can be shown to leave the earlier tables unchanged.
    TempDir dir;
    write_file(dir.path + "/piece.mid", file);
    ASSERT_EQ(run_tactrel({"-i", "piece.mid"}, dir.path).status, 0);
    std::string before = read_file_text(dir.path + "/data/lyric.csv");
    auto r = run_tactrel({"-i", "piece.mid", "--text-encoding", "klingon"}, dir.path);
    // An unknown encoding name is a command-line error: status 2 and nothing on standard output.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("unknown text encoding \"klingon\""), std::string::npos) << r.err;
    EXPECT_EQ(read_file_text(dir.path + "/data/lyric.csv"), before);
    EXPECT_EQ(names_in(dir.path + "/data"), table_names);
}

// --bom puts a UTF-8 byte-order mark in front of each table, and nothing
// else changes; --note-columns takes only its two words.
TEST(RunControl, ByteOrderMarkAndNoteColumns) {
    // Tables from a run without --bom, to compare byte for byte.
    std::vector<std::string> plain = reference_tables(small_piece());
    TempDir dir;
    write_file(dir.path + "/piece.mid", small_piece());
    auto r = run_tactrel({"-i", "piece.mid", "--bom"}, dir.path);
    EXPECT_EQ(r.out, "Converted.\n");
    // Each table must equal the plain one with exactly the three mark bytes in front.
    for (std::size_t i = 0; i < table_names.size(); ++i) {
        EXPECT_EQ(read_file_text(dir.path + "/data/" + table_names[i]), "\xEF\xBB\xBF" + plain[i]) << table_names[i];
    }
    // With --note-columns full the header is numbered 0 to 13. The single note row holds start
    // 960, end 1440, positions 1.3.0 and 1.4.0, then E, 64 and velocity 100 among its columns.
    r = run_tactrel({"-i", "piece.mid", "--note-columns", "full"}, dir.path);
    EXPECT_EQ(r.out, "Converted.\n");
    EXPECT_EQ(read_file_text(dir.path + "/data/note.csv"),
              ",0,1,2,3,4,5,6,7,8,9,10,11,12,13\n0,960,1440,1.3.0,1.4.0,1.0,1.5,4,E,64,0,100,1,0,-1\n");
    // Any other word is refused with a choice error and status 2.
    r = run_tactrel({"-i", "piece.mid", "--note-columns", "wide"}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("invalid choice: \"wide\""), std::string::npos) << r.err;
}

// --picture writes the piano roll beside the tables, which stay as they are;
// a picture that cannot be written fails the run after the tables.
TEST(RunControl, PictureBesideTheTables) {
    // Tables from a run without --picture; the picture must not change them.
    std::vector<std::string> plain = reference_tables(small_piece());
    TempDir dir;
    write_file(dir.path + "/piece.mid", small_piece());
    auto r = run_tactrel({"-i", "piece.mid", "--picture", "roll.svg"}, dir.path);
    EXPECT_EQ(r.out, "Converted.\n");
    std::string svg = read_file_text(dir.path + "/roll.svg");
    EXPECT_TRUE(svg.starts_with("<?xml")) << svg.substr(0, 80);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    for (std::size_t i = 0; i < table_names.size(); ++i) {
        EXPECT_EQ(read_file_text(dir.path + "/data/" + table_names[i]), plain[i]) << table_names[i];
    }
    // A karaoke file's syllables, the lyrics of lyric.csv, are drawn without
    // their marks of a new verse or line; its headers are not drawn, and its
    // title is without its "@T".
    write_file(dir.path + "/song.kar", smf(1, 480, {track({
                                                        ev(0, track_name("@TRow, Row")),
                                                        ev(0, text("@KMIDI KARAOKE FILE")),
                                                        ev(0, text("@TRow")),
                                                        ev(0, text("\\Merrily")),
                                                        ev(240, text("/gently")),
                                                        ev(240, end_of_track()),
                                                    })}));
    // The .kar input is converted like a .mid file.
    r = run_tactrel({"-i", "song.kar", "--picture", "song.svg"}, dir.path);
    EXPECT_EQ(r.out, "Converted.\n");
    std::string song = read_file_text(dir.path + "/song.svg");
    EXPECT_NE(song.find(">Merrily</text>"), std::string::npos) << song;
    EXPECT_NE(song.find(">gently</text>"), std::string::npos) << song;
    // The title line is the input's name, an em dash, then the track name without "@T".
    EXPECT_NE(song.find(">song.kar \u2014 Row, Row</text>"), std::string::npos) << song;
    EXPECT_EQ(song.find("@T"), std::string::npos);
    EXPECT_EQ(song.find("\\Merrily"), std::string::npos);
    EXPECT_EQ(song.find("/gently"), std::string::npos);
    // A missing folder of the picture is made, as the tables' folder is.
    r = run_tactrel({"-i", "piece.mid", "--picture", "svg/roll.svg"}, dir.path);
    EXPECT_EQ(r.out, "Converted.\n");
    EXPECT_EQ(read_file_text(dir.path + "/svg/roll.svg"), svg);
    // One that cannot be made fails the run before any table is written.
    r = run_tactrel({"-i", "piece.mid", "--picture", "piece.mid/roll.svg", "--data-dir", "other"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cannot create folder piece.mid: Not a directory\nError has occered.\n");
    // names_in lists a missing folder as empty, so this holds whether or not "other" was created.
    EXPECT_TRUE(names_in(dir.path + "/other").empty());
}

// 100 notes held for 20,000 bars of 32/4, a bar a system: a file of a
// kilobyte. The picture stays within its bound and says where it stops.
TEST(RunControl, PictureOfHeldNotesInAWideMeterBounded) {
    // A 32/4 bar at 480 ticks a quarter is 15,360 ticks. 20,000 bars end at tick 307,200,000,
    // where all 100 notes (keys 20 to 119) are released together.
    std::vector<At> events = {at(0, time_signature(32, 2))};
    for (int i = 0; i < 100; ++i) events.push_back(at(0, note_on(0, static_cast<std::uint8_t>(20 + i), 100)));
    for (int i = 0; i < 100; ++i) events.push_back(at(20000u * 32 * 480, note_off(0, static_cast<std::uint8_t>(20 + i))));
    events.push_back(at(20000u * 32 * 480, end_of_track()));
    TempDir dir;
    write_file(dir.path + "/held.mid", smf(0, 480, {track_at(events)}));
    auto r = run_tactrel({"-i", "held.mid", "--picture", "held.svg"}, dir.path);
    EXPECT_EQ(r.out, "Converted.\n");
    std::string svg = read_file_text(dir.path + "/held.svg");
    // The two bounds named in the status text: 64 MB of file, and 2,000,000 elements, counted here
    // by their opening '<'.
    EXPECT_LE(svg.size(), std::size_t{64} << 20);
    EXPECT_LE(std::count(svg.begin(), svg.end(), '<'), 2'000'000);
    EXPECT_NE(svg.find("<text class=\"status\" x=\"40\" y=\"47\">Drawn to the end of bar "), std::string::npos);
    EXPECT_NE(svg.find(" of 20000: the whole piece needs more than a picture holds (64 MB, 2000000 elements); "
                       "the tables hold all of it.</text>"),
              std::string::npos);
    // The picture is cut short but still closed, so it stays a complete SVG document.
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

// A picture or workbook target that would replace the input, a table of
// the run or the other target is refused as a command-line error, before
// anything is written or removed; so is an empty name or a folder.
TEST(RunControl, PictureAndWorkbookTargetsRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {"the input as picture", {"--picture", "piece.mid"}, "argument --picture: \"piece.mid\" is the input file"},
        {"the input as workbook, by another path", {"--xlsx", "./sub/../piece.mid"},
         "argument --xlsx: \"./sub/../piece.mid\" is the input file"},
        {"a table that exists", {"--picture", "data/note.csv"},
         "argument --picture: \"data/note.csv\" is the table file note.csv of this run"},
        {"a table through a link to the data folder", {"--xlsx", "link/all.csv"},
         "argument --xlsx: \"link/all.csv\" is the table file all.csv of this run"},
        {"a table not written yet", {"--data-dir", "fresh", "--picture", "fresh/../fresh/lyric.csv"},
         "argument --picture: \"fresh/../fresh/lyric.csv\" is the table file lyric.csv of this run"},
        {"both targets one file", {"--picture", "x.svg", "--xlsx", "./x.svg"},
         "arguments --picture and --xlsx: \"./x.svg\" is the target of both"},
        {"an empty picture", {"--picture", ""}, "argument --picture: expected a file name, got an empty one"},
        {"an empty workbook", {"--xlsx="}, "argument --xlsx: expected a file name, got an empty one"},
        {"a folder", {"--xlsx", "sub"}, "argument --xlsx: \"sub\" is a folder"},
    };
    // One good run fills data/ with the tables that each refused run must leave as they are.
    TempDir dir;
    write_file(dir.path + "/piece.mid", small_piece());
    fs::create_directory(dir.path + "/sub");
    ASSERT_EQ(run_tactrel({"-i", "piece.mid"}, dir.path).out, "Converted.\n");
    // A relative directory link: link/all.csv names the same file as data/all.csv.
    fs::create_directory_symlink("data", dir.path + "/link");
    std::vector<std::string> tables;
    for (std::string_view name : table_names) tables.push_back(read_file_text(dir.path + "/data/" + std::string(name)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's options follow the same "-i piece.mid", so every case has the same input.
        std::vector<std::string> args = {"-i", "piece.mid"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_tactrel(args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The error must appear as a whole line after the usage text.
        EXPECT_NE(r.err.find(std::string("tactrel: error: ") + c.error + "\n"), std::string::npos) << r.err;
        // The input file must be byte-identical to what was written, not replaced by a picture or
        // workbook.
        std::string input = read_file_text(dir.path + "/piece.mid");
        EXPECT_EQ(Bytes(input.begin(), input.end()), small_piece());
        for (std::size_t i = 0; i < table_names.size(); ++i) {
            EXPECT_EQ(read_file_text(dir.path + "/data/" + std::string(table_names[i])), tables[i]);
        }
        // Neither the fresh data folder nor x.svg may exist, since every refusal comes before
        // anything is created.
        EXPECT_FALSE(fs::exists(dir.path + "/fresh"));
        EXPECT_FALSE(fs::exists(dir.path + "/x.svg"));
    }
}

// A picture or workbook target of another extension is written all the
// same, after one warning line on standard error.
TEST(RunControl, ViewTargetOfAnotherExtensionWarnsAndGoesOn) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"a picture named .png", {"--picture", "song.png"},
         "tactrel: warning: --picture song.png: written as an SVG picture all the same; its name does not end in .svg\n"},
        {"a picture of the right extension in capitals", {"--picture", "SONG.SVG"}, ""},
        {"a workbook named .csv", {"--xlsx", "song.csv"},
         "tactrel: warning: --xlsx song.csv: written as an .xlsx workbook all the same; its name does not end in .xlsx\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path + "/piece.mid", small_piece());
        std::vector<std::string> args = {"-i", "piece.mid"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_tactrel(args, dir.path);
        // Output naming "install" means the workbook library is absent, so the case cannot run.
        if (r.out.find("install") != std::string::npos) GTEST_SKIP() << r.out;  // no libxlsxwriter
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Converted.\n");
        EXPECT_EQ(r.err, c.err);
        // c.args[1] is the target name following the option; the file must exist under that exact
        // name.
        EXPECT_TRUE(fs::exists(dir.path + "/" + c.args[1]));
    }
}

// A SQLite file of another program is no database of ours: the run says so
// and names what to give instead, and the file keeps its own tables.
TEST(RunControl, DatabaseOfAnotherProgramIsRefusedAsSuch) {
    TempDir dir;
    write_file(dir.path + "/piece.mid", small_piece());
    const std::string other = dir.path + "/songs.sqlite";
    // Builds a SQLite file with only a foreign table, as another program would leave it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE songs (title TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // The database refusal is a run failure, status 1, not a command-line error.
    auto r = run_tactrel({"-i", "piece.mid", "--database", "songs.sqlite"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "songs.sqlite is no tactrel database (it has other tables): give a new file or one this program "
              "made\nError has occered.\n");
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Joins every schema object's name. A result of exactly "songs" shows the run added no table,
    // index or other object.
    sqlite3_prepare_v2(db, "SELECT group_concat(name) FROM sqlite_schema", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "songs");
    sqlite3_finalize(st);
    sqlite3_close(db);
}
