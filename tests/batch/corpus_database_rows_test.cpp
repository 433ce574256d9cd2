// The `file` row a single run with --database leaves in the corpus
// database, converted or failed, each cell held by its column's type.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch/corpus_database.hpp"
#include "error.hpp"
#include "support/run_tool.hpp"
#include "support/smf_writer.hpp"

using namespace smfw;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The cells of the one row of `sql`'s result, each as SQLite's typeof and
// its text: "integer 3", "null".
std::vector<std::string> one_row(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> cells;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (s && sqlite3_step(s) == SQLITE_ROW) {
        const char* types[] = {"", "integer", "real", "text", "blob", "null"};
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            const unsigned char* v = sqlite3_column_text(s, c);
            cells.push_back(std::string(types[sqlite3_column_type(s, c)]) +
                            (v ? " " + std::string(reinterpret_cast<const char*>(v)) : ""));
        }
        EXPECT_NE(sqlite3_step(s), SQLITE_ROW) << "more than one row";
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return cells;
}

}  // namespace

// A single run converts a file into the database, or fails on it: either
// way the file has its `file` row, the failure with its message. The
// summary's counts are integers, its times reals, its words texts.
TEST(CorpusDatabase, ASingleRunLeavesItsFileRowConvertedOrFailed) {
    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::string> cells;  // status, message, notes, bars, seconds, text_encoding, size, format, tracks
        bool fails;
    };
    const Bytes piece = smf(0, 480, {track({
                                        ev(0, note_on(0, 60, 90)),  // C4, a quarter
                                        ev(480, note_off(0, 60)),
                                        ev(0, note_on(0, 62, 90)),  // D4, a quarter
                                        ev(480, note_off(0, 62)),
                                        ev(0, note_on(0, 64, 90)),  // E4, a quarter
                                        ev(480, note_off(0, 64)),
                                        ev(0, end_of_track()),
                                    })});
    const Case cases[] = {
        {"converted",
         piece,
         {"text converted", "null", "integer 3", "integer 1", "real 1.5", "text ASCII",
          "integer " + std::to_string(piece.size()), "integer 0", "integer 1"},
         false},
        {"no MIDI file",
         Bytes{'M', 'T', 'h', 'd'},
         {"text failed", "text offset 0x0: not a Standard MIDI File (it does not start with an MThd chunk)", "null",
          "null", "null", "null", "integer 4", "null", "null"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path + "/piece.mid", c.file);
        tactrel::Options args;
        args.input = dir.path + "/piece.mid";
        args.data_dir = dir.path + "/data";
        args.database = dir.path + "/corpus.sqlite";
        tactrel::ConversionReport report;
        if (c.fails) {
            EXPECT_THROW(tactrel::main_with_database(args, report), tactrel::Error);
        } else {
            tactrel::main_with_database(args, report);
        }
        EXPECT_EQ(one_row(args.database,
                          "SELECT status, message, notes, bars, seconds, text_encoding, size, format, tracks FROM file "
                          "WHERE path = '" + args.input + "'"),
                  c.cells);
    }
}

// A database named like a URI of SQLite's ("file:...?mode=memory") is a
// file of that name, for a single run and a batch alike: the name never
// chooses SQLite's options, such as a database in memory that a run
// reports as written and then loses.
TEST(CorpusDatabase, ANameLikeAUriIsTheNameOfAFile) {
    const Bytes piece = smf(0, 480, {track({ev(0, note_on(0, 60, 90)), ev(480, note_off(0, 60)), ev(0, end_of_track())})});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string database;  // the file it leaves, in the run's folder
    };
    const Case cases[] = {
        {"a single run",
         {"-i", "in/piece.mid", "--data-dir", "data", "--database", "file:one.sqlite?mode=memory"},
         "file:one.sqlite?mode=memory"},
        {"a batch", {"batch", "in", "--database", "file:all.sqlite?mode=memory", "--quiet"}, "file:all.sqlite?mode=memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directories(dir.path + "/in");
        write_file(dir.path + "/in/piece.mid", piece);
        auto r = testing_support::run_tactrel(c.args, dir.path);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(one_row(dir.path + "/" + c.database, "SELECT count(*), sum(notes) FROM file"),
                  (std::vector<std::string>{"integer 1", "integer 1"}));
    }
}
