// The corpus database: whole files only, cells by their column's type, and
// shards merged into one with new file ids.

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch/corpus_database.hpp"
#include "database/database.hpp"
#include "error.hpp"
#include "support/run_tool.hpp"
#include "support/sqlite_rows.hpp"

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::TempDir;

namespace {

tactrel::DatabaseSchema schema() {
    using tactrel::SqlType;
    return {{{"status", SqlType::text}, {"notes", SqlType::integer}},
            {{"note", {{"start_tick", SqlType::integer}, {"start_seconds", SqlType::real}, {"name", SqlType::text}}},
             {"event", {{"track", SqlType::integer}, {"type", SqlType::text}, {"field3", SqlType::any}}}},
            {{"note_name", "note", {"name", "start_tick"}}}};
}

// Every row of `sql`'s result, its cells as SQLite's typeof and value: "integer 5", "null".
std::vector<std::string> query(const std::string& path, const std::string& sql) {
    return testing_support::query_rows(path, sql, {.typed = true, .read_only = true});
}

// Typed rows made by hand: `fill` says the rows' cells to the sink that
// keeps them, as a table's row code does.
template <class Fill>
tactrel::TypedRows typed_rows(std::size_t columns, Fill&& fill, std::size_t first_row = 0) {
    tactrel::TypedRows rows;
    rows.first_row = first_row;
    tactrel::TypedRowSink sink{rows};
    sink.header(columns);
    fill(sink);
    return rows;
}

// One converted file, in a transaction of its own: its file row and two
// rows of each table.
void put_piece(tactrel::Database& d, const std::string& path) {
    tactrel::FileRows f;
    f.path = path;
    f.resolved_path = "/corpus/" + path;
    f.values = {"converted", "2"};
    f.tables.push_back({0, typed_rows(3, [](tactrel::TypedRowSink& s) {
                            s.integer(0), s.real(0.0), s.text("C4"), s.end_row();
                            s.integer(480), s.real(0.25), s.text("D4, \"sharp\""), s.end_row();
                        })});
    f.tables.push_back({1, typed_rows(5, [](tactrel::TypedRowSink& s) {
                            s.integer(1), s.text("Sequencer_specific"), s.integer(1), s.integer(2), s.integer(3);
                            s.end_row();
                            s.integer(1), s.text("Key_signature"), s.integer(-3), s.end_row();
                            s.integer(1), s.text("End_track"), s.empty(), s.end_row();
                        })});
    tactrel::begin_transaction(d);
    tactrel::put_file(d, f);
    tactrel::commit_transaction(d);
}

// A failed file's row alone, in a transaction of its own.
void put_failed(tactrel::Database& d, const std::string& path, const std::string& resolved) {
    tactrel::FileRows f;
    f.path = path;
    f.resolved_path = resolved;
    f.values = {"failed", ""};
    tactrel::begin_transaction(d);
    tactrel::put_file(d, f);
    tactrel::commit_transaction(d);
}

}  // namespace

TEST(Database, HoldsEachCellByItsColumnsTypeAndNullForAnEmptyCell) {
    TempDir dir;
    std::string path = dir.path + "/corpus.sqlite";
    {
        tactrel::Database d = tactrel::open_database(path, schema());
        put_piece(d, "songs/a.mid");
    }
    EXPECT_THAT(query(path, "SELECT * FROM file"),
                ElementsAre("integer 1 | text songs/a.mid | text /corpus/songs/a.mid | text converted | integer 2"));
    EXPECT_THAT(query(path, "SELECT * FROM note ORDER BY row"),
                ElementsAre("integer 1 | integer 0 | integer 0 | real 0.0 | text C4",
                            "integer 1 | integer 1 | integer 480 | real 0.25 | text D4, \"sharp\""));
    // A new database has the schema's indexes, and a question of them reads the index alone.
    EXPECT_THAT(query(path, "SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = 'note_name'"),
                ElementsAre("text CREATE INDEX \"note_name\" ON \"note\" (\"name\", \"start_tick\")"));
    EXPECT_THAT(query(path, "EXPLAIN QUERY PLAN SELECT DISTINCT file_id FROM note WHERE name = 'C4'"),
                Contains(HasSubstr("USING COVERING INDEX note_name")));
    // A row of more cells than columns keeps the rest in its last column.
    EXPECT_THAT(query(path, "SELECT type, field3 FROM event ORDER BY row"),
                ElementsAre("text Sequencer_specific | text 1,2,3", "text Key_signature | integer -3",
                            "text End_track | null"));
    EXPECT_THAT(query(path, "PRAGMA user_version"), ElementsAre("integer 2"));
    EXPECT_THAT(query(path, "PRAGMA journal_mode"), ElementsAre("text wal"));
}

// Each kind of cell in each type of column, as the table file's cell of
// it would be held: a whole number is an INTEGER in an INTEGER or untyped
// column, a double a REAL in a REAL column, a text by its column's rule
// (an INTEGER only where it is a 64-bit integer as the tables write one),
// and every other cell its table text (which SQLite's INTEGER and REAL
// columns then hold as a number where the text is one).
TEST(Database, BindsEachKindOfCellByItsColumnsType) {
    using tactrel::SqlType;
    const tactrel::DatabaseSchema kinds = {
        {{"status", SqlType::text}},
        {{"cells", {{"integer", SqlType::integer}, {"real", SqlType::real}, {"text", SqlType::text}, {"any", SqlType::any}}}},
        {}};
    using Say = void (*)(tactrel::TypedRowSink&);
    const struct {
        const char* name;
        Say say;             // the cell, said once a column
        const char* row;     // as held: integer, real, text, any
    } cases[] = {
        {"whole number", [](tactrel::TypedRowSink& s) { s.integer(-5); }, "integer -5 | real -5.0 | text -5 | integer -5"},
        {"largest whole number", [](tactrel::TypedRowSink& s) { s.integer(INT64_MAX); },
         "integer 9223372036854775807 | real 9.22337203685478e+18 | text 9223372036854775807 | integer 9223372036854775807"},
        {"double", [](tactrel::TypedRowSink& s) { s.real(0.25); }, "real 0.25 | real 0.25 | text 0.25 | text 0.25"},
        {"whole double", [](tactrel::TypedRowSink& s) { s.real(2.0); }, "integer 2 | real 2.0 | text 2.0 | text 2.0"},
        {"small double", [](tactrel::TypedRowSink& s) { s.real(1e-05); },
         "real 1.0e-05 | real 1.0e-05 | text 1e-05 | text 1e-05"},
        {"text of a number", [](tactrel::TypedRowSink& s) { s.text("12"); }, "integer 12 | real 12.0 | text 12 | integer 12"},
        {"text of no integer", [](tactrel::TypedRowSink& s) { s.text("007"); }, "integer 7 | real 7.0 | text 007 | text 007"},
        {"text of minus zero", [](tactrel::TypedRowSink& s) { s.text("-0"); }, "integer 0 | real 0.0 | text -0 | text -0"},
        {"text of 20 digits", [](tactrel::TypedRowSink& s) { s.text("12345678901234567890"); },
         "real 1.23456789012346e+19 | real 1.23456789012346e+19 | text 12345678901234567890 | text 12345678901234567890"},
        {"text", [](tactrel::TypedRowSink& s) { s.text("two\nlines, \"q\""); },
         "text two\nlines, \"q\" | text two\nlines, \"q\" | text two\nlines, \"q\" | text two\nlines, \"q\""},
        {"position", [](tactrel::TypedRowSink& s) { s.position(12, 3, 240); },
         "text 12.3.240 | text 12.3.240 | text 12.3.240 | text 12.3.240"},
        {"clock", [](tactrel::TypedRowSink& s) { s.clock(70.509); }, "text 1:10:50 | text 1:10:50 | text 1:10:50 | text 1:10:50"},
        {"empty", [](tactrel::TypedRowSink& s) { s.empty(); }, "null | null | null | null"},
        {"empty text", [](tactrel::TypedRowSink& s) { s.text(""); }, "null | null | null | null"},
    };
    TempDir dir;
    std::string path = dir.path + "/corpus.sqlite";
    {
        tactrel::Database d = tactrel::open_database(path, kinds);
        tactrel::FileRows f;
        f.path = "a.mid";
        f.resolved_path = "/corpus/a.mid";
        f.values = {"converted"};
        f.tables.push_back({0, typed_rows(4, [&](tactrel::TypedRowSink& s) {
                                for (const auto& c : cases) {
                                    for (int column = 0; column < 4; ++column) c.say(s);
                                    s.end_row();
                                }
                            })});
        tactrel::begin_transaction(d);
        tactrel::put_file(d, f);
        tactrel::commit_transaction(d);
    }
    std::vector<std::string> rows = query(path, "SELECT integer, real, text, any FROM cells ORDER BY row");
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(rows[i], cases[i].row);
    }
}

// The last column of the `rest` kind holds the rest of the row as the
// table file writes it (texts quoted where they must be, quotes doubled),
// padded with empty cells to the table's widest row; an empty rest is NULL.
TEST(Database, HoldsTheRestOfARowAsTheTableFileWritesIt) {
    using tactrel::SqlType;
    const tactrel::DatabaseSchema fields = {
        {{"status", SqlType::text}},
        {{"event", {{"type", SqlType::text}, {"a", SqlType::any}, {"b", SqlType::any}, {"more", SqlType::rest}}}},
        {}};
    using Say = void (*)(tactrel::TypedRowSink&);
    const struct {
        const char* name;
        Say say;
        const char* row;  // type, a, b, more
    } cases[] = {
        {"texts quoted, padded", [](tactrel::TypedRowSink& s) { s.text("Text_t"), s.text("007"), s.text("-0"), s.text("6,x"), s.integer(7), s.text("q"); },
         "text Text_t | text 007 | text -0 | text \"6,x\",7,q,"},
        {"one field of rest", [](tactrel::TypedRowSink& s) { s.text("Sysex"), s.integer(1), s.integer(2), s.text("a \"q\""); },
         "text Sysex | integer 1 | integer 2 | text \"a \"\"q\"\"\",,,"},
        {"numbers and empty cells", [](tactrel::TypedRowSink& s) { s.text("Sysex"), s.integer(1), s.integer(2), s.integer(3), s.empty(), s.real(0.5), s.integer(-4); },
         "text Sysex | integer 1 | integer 2 | text 3,,0.5,-4"},
        {"no rest", [](tactrel::TypedRowSink& s) { s.text("Key_signature"), s.integer(-3), s.integer(0); },
         "text Key_signature | integer -3 | integer 0 | text ,,,"},
        {"empty rest", [](tactrel::TypedRowSink& s) { s.text("End_track"); },
         "text End_track | null | null | text ,,,"},
    };
    TempDir dir;
    std::string path = dir.path + "/corpus.sqlite";
    {
        tactrel::Database d = tactrel::open_database(path, fields);
        tactrel::FileRows f;
        f.path = "a.mid";
        f.resolved_path = "/corpus/a.mid";
        f.values = {"converted"};
        // The widest row: seven cells.
        f.tables.push_back({0, typed_rows(7, [&](tactrel::TypedRowSink& s) {
                                for (const auto& c : cases) c.say(s), s.end_row();
                            })});
        tactrel::begin_transaction(d);
        tactrel::put_file(d, f);
        tactrel::commit_transaction(d);
    }
    std::vector<std::string> rows = query(path, "SELECT type, a, b, more FROM event ORDER BY row");
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(rows[i], cases[i].row);
    }
}

TEST(Database, AFileIsInWholeOrNotAtAll) {
    TempDir dir;
    std::string path = dir.path + "/corpus.sqlite";
    {
        tactrel::Database d = tactrel::open_database(path, schema());
        put_piece(d, "a.mid");
        auto one_note = typed_rows(3, [](tactrel::TypedRowSink& s) { s.integer(0), s.real(0.0), s.text("C4"), s.end_row(); });
        // 1. Rolled back after some rows: none of it stays.
        tactrel::begin_transaction(d);
        tactrel::put_typed_rows(d, tactrel::new_file_id(d), 0, one_note);
        tactrel::rollback_transaction(d);
        // 2. Cut off with its transaction open, as kill -9 would.
        tactrel::begin_transaction(d);
        tactrel::put_typed_rows(d, tactrel::new_file_id(d), 0, one_note);
    }
    EXPECT_THAT(query(path, "SELECT path FROM file"), ElementsAre("text a.mid"));
    EXPECT_THAT(query(path, "SELECT count(*) FROM note"), ElementsAre("integer 2"));
    // 3. Converted again: the new rows take the place of the old ones.
    tactrel::Database d = tactrel::open_database(path, schema());
    put_piece(d, "a.mid");
    EXPECT_THAT(query(path, "SELECT file_id, path FROM file"), ElementsAre("integer 2 | text a.mid"));
    EXPECT_THAT(query(path, "SELECT DISTINCT file_id FROM note"), ElementsAre("integer 2"));
    // The same path as typed in another folder is another file: it stays beside it.
    put_failed(d, "a.mid", "/elsewhere/a.mid");
    EXPECT_THAT(query(path, "SELECT file_id, path, resolved_path FROM file"),
                ElementsAre("integer 2 | text a.mid | text /corpus/a.mid", "integer 3 | text a.mid | text /elsewhere/a.mid"));
    // 4. Removed: its rows go with it.
    EXPECT_FALSE(tactrel::remove_file(d, "a.mid"));  // a path as typed is no identity
    EXPECT_TRUE(tactrel::remove_file(d, "/corpus/a.mid"));
    EXPECT_FALSE(tactrel::remove_file(d, "/corpus/a.mid"));
    EXPECT_THAT(query(path, "SELECT count(*) FROM note"), ElementsAre("integer 0"));
}

// A transaction reads the last file id once and numbers its files one
// after the other; the next transaction reads it again, so that files
// another connection wrote in between (a single run beside the batch) keep
// theirs. Every table's rows carry their own file's id.
TEST(Database, FileIdsFollowTheLastFileOfEachTransaction) {
    TempDir dir;
    std::string path = dir.path + "/corpus.sqlite";
    tactrel::Database a = tactrel::open_database(path, schema());
    tactrel::Database b = tactrel::open_database(path, schema());
    auto file = [](const std::string& name, int notes) {
        tactrel::FileRows f;
        f.path = name;
        f.resolved_path = "/corpus/" + name;
        f.values = {"converted", std::to_string(notes)};
        f.tables.push_back({0, typed_rows(3, [&](tactrel::TypedRowSink& s) {
                                for (int i = 0; i < notes; ++i) s.integer(i), s.real(0.5 * i), s.text("C4"), s.end_row();
                            })});
        return f;
    };
    // 1. Two files in one transaction, a third in another connection's, a
    //    fourth in the first connection's next transaction.
    tactrel::begin_transaction(a);
    EXPECT_EQ(tactrel::put_file(a, file("a.mid", 200)), 1);
    EXPECT_EQ(tactrel::put_file(a, file("b.mid", 3)), 2);
    tactrel::commit_transaction(a);
    put_piece(b, "c.mid");
    tactrel::begin_transaction(a);
    EXPECT_EQ(tactrel::put_file(a, file("d.mid", 130)), 4);
    tactrel::commit_transaction(a);
    // 2. Rolled back: its id is given again by the next transaction.
    tactrel::begin_transaction(a);
    EXPECT_EQ(tactrel::put_file(a, file("e.mid", 1)), 5);
    tactrel::rollback_transaction(a);
    tactrel::begin_transaction(b);
    EXPECT_EQ(tactrel::put_file(b, file("f.mid", 1)), 5);
    tactrel::commit_transaction(b);
    EXPECT_THAT(query(path, "SELECT file_id, count(*) FROM note GROUP BY file_id"),
                ElementsAre("integer 1 | integer 200", "integer 2 | integer 3", "integer 3 | integer 2",
                            "integer 4 | integer 130", "integer 5 | integer 1"));
    EXPECT_THAT(query(path, "SELECT file_id, path FROM file"),
                ElementsAre("integer 1 | text a.mid", "integer 2 | text b.mid", "integer 3 | text c.mid",
                            "integer 4 | text d.mid", "integer 5 | text f.mid"));
}

// A database is never opened through a symbolic link at its name, whether
// the link leads to a database or to nothing: the open is refused and what
// the link leads to stays as it was (no schema made, nothing created).
TEST(Database, NeverOpenedThroughASymbolicLink) {
    TempDir dir;
    const std::string real = dir.path + "/real.sqlite", nothing = dir.path + "/nothing.sqlite";
    {
        tactrel::Database d = tactrel::open_database(real, schema());
        put_piece(d, "a.mid");
    }
    for (const std::string& target : {real, nothing}) {
        SCOPED_TRACE(target);
        const std::string link = dir.path + "/link.sqlite";
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
        EXPECT_THAT([&] { tactrel::open_database(link, schema()); },
                    ThrowsMessage<tactrel::Error>(HasSubstr("cannot open database " + link)));
    }
    EXPECT_FALSE(std::filesystem::exists(nothing));
    EXPECT_THAT(query(real, "SELECT path FROM file"), ElementsAre("text a.mid"));
}

// A table's rows go in by inserts of many rows and then of fewer, down to
// one: every row once, numbered on from the run's first row, whatever their
// count; several files share one transaction, each with its own file_id.
TEST(Database, PutsEveryRowWhateverTheirCount) {
    const std::size_t counts[] = {0, 1, 2, 127, 128, 129, 255, 300};
    TempDir dir;
    std::string path = dir.path + "/corpus.sqlite";
    {
        tactrel::Database d = tactrel::open_database(path, schema());
        tactrel::begin_transaction(d);
        for (std::size_t n : counts) {
            tactrel::FileRows f;
            f.path = std::to_string(n) + ".mid";
            f.resolved_path = "/" + f.path;
            f.values = {"converted", std::to_string(n)};
            f.tables.push_back({0, typed_rows(3, [&](tactrel::TypedRowSink& s) {
                                    for (std::size_t r = 0; r < n; ++r) {
                                        s.integer(static_cast<std::int64_t>(r * 10)), s.real(0.5), s.text("n" + std::to_string(r));
                                        s.end_row();
                                    }
                                }, 7)});
            tactrel::put_file(d, f);
        }
        tactrel::commit_transaction(d);
    }
    for (std::size_t k = 0; k < std::size(counts); ++k) {
        const std::size_t n = counts[k];
        SCOPED_TRACE(n);
        std::string id = std::to_string(k + 1);
        EXPECT_THAT(query(path, "SELECT path FROM file WHERE file_id = " + id), ElementsAre("text " + std::to_string(n) + ".mid"));
        std::vector<std::string> rows = query(path, "SELECT row, start_tick, name FROM note WHERE file_id = " + id + " ORDER BY row");
        ASSERT_EQ(rows.size(), n);
        for (std::size_t r = 0; r < n; ++r) {
            ASSERT_EQ(rows[r], "integer " + std::to_string(r + 7) + " | integer " + std::to_string(r * 10) + " | text n" + std::to_string(r));
        }
    }
}

TEST(Database, MergesShardsWithNewFileIdsAndRefusesWhatDoesNotFit) {
    TempDir dir;
    std::vector<std::string> shards;
    for (int k = 1; k <= 3; ++k) {
        shards.push_back(dir.path + "/shard-" + std::to_string(k) + ".sqlite");
        tactrel::Database d = tactrel::open_database(shards.back(), schema());
        for (int f = 0; f < k; ++f) put_piece(d, "s" + std::to_string(k) + "/" + std::to_string(f) + ".mid");
    }
    std::string out = dir.path + "/all.sqlite";
    tactrel::merge_databases(out, shards, schema());
    EXPECT_THAT(query(out, "SELECT file_id, path FROM file"),
                ElementsAre("integer 1 | text s1/0.mid", "integer 2 | text s2/0.mid", "integer 3 | text s2/1.mid",
                            "integer 4 | text s3/0.mid", "integer 5 | text s3/1.mid", "integer 6 | text s3/2.mid"));
    // Every row goes with its own file, under its new id.
    EXPECT_THAT(query(out, "SELECT file_id, count(*) FROM note GROUP BY file_id"),
                ElementsAre("integer 1 | integer 2", "integer 2 | integer 2", "integer 3 | integer 2",
                            "integer 4 | integer 2", "integer 5 | integer 2", "integer 6 | integer 2"));
    EXPECT_THAT(query(out, "SELECT count(*) FROM note JOIN file USING (file_id)"), ElementsAre("integer 12"));

    // Merged again: every shard is there as it is, and skipped.
    EXPECT_THAT(tactrel::merge_databases(out, std::span(shards).first(1), schema()), ElementsAre(shards[0]));
    EXPECT_THAT(query(out, "SELECT count(*) FROM file"), ElementsAre("integer 6"));

    // An input in two shards, or in a shard and the output with other rows;
    // a database of another version; one of other tables; one of schema 1.
    std::string twin = dir.path + "/twin.sqlite";
    {
        tactrel::Database d = tactrel::open_database(twin, schema());
        put_piece(d, "new/0.mid");
    }
    std::string stale = dir.path + "/stale.sqlite";
    {
        tactrel::Database d = tactrel::open_database(stale, schema());
        put_piece(d, "new/1.mid");
        put_failed(d, "s1/0.mid", "/corpus/s1/0.mid");
    }
    std::string old = dir.path + "/old.sqlite";
    std::string first = dir.path + "/first.sqlite";
    for (const std::string& p : {old, first}) {
        tactrel::Database d = tactrel::open_database(p, schema());
    }
    auto set_version = [](const std::string& p, int v) {
        sqlite3* db = nullptr;
        sqlite3_open(p.c_str(), &db);
        sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(v)).c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    set_version(old, 7);
    set_version(first, 1);
    tactrel::DatabaseSchema other = schema();
    other.tables[0].columns.pop_back();
    const struct {
        const char* name;
        std::vector<std::string> shards;
        tactrel::DatabaseSchema schema;
        std::string message;
    } refused[] = {
        {"in two shards", {twin, twin + "-copy"}, schema(), "the input /corpus/new/0.mid is in both "},
        {"in the output, other rows", {twin, stale}, schema(), "the input /corpus/s1/0.mid is in both " + stale},
        {"another version", {twin, old}, schema(), old + " cannot be merged: its schema version is 7, not 2"},
        {"schema 1", {twin, first}, schema(),
         first + " was made by an earlier tactrel (schema 1): convert the files again into a new database"},
        {"other tables", {shards[2]}, other, "table note is not of this version"},
        {"missing", {twin, dir.path + "/none.sqlite"}, schema(), dir.path + "/none.sqlite: no such file"},
    };
    std::filesystem::copy_file(twin, twin + "-copy");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { tactrel::merge_databases(out, c.shards, c.schema); },
                    ThrowsMessage<tactrel::Error>(HasSubstr(c.message)));
        // Nothing of the shards before the one at fault went in.
        EXPECT_THAT(query(out, "SELECT count(*) FROM file"), ElementsAre("integer 6"));
    }
    EXPECT_FALSE(testing_support::file_exists(dir.path + "/none.sqlite"));
}

// A merge ends with its log emptied into the output, so that the file alone
// holds every shard, even while another connection keeps the log from going
// with the merge's own.
TEST(Database, MergeEndsWithItsLogInTheFile) {
    TempDir dir;
    std::vector<std::string> shards;
    for (int k = 1; k <= 2; ++k) {
        shards.push_back(dir.path + "/shard-" + std::to_string(k) + ".sqlite");
        tactrel::Database d = tactrel::open_database(shards.back(), schema());
        for (int f = 0; f < 3; ++f) put_piece(d, "s" + std::to_string(k) + "/" + std::to_string(f) + ".mid");
    }
    std::string out = dir.path + "/all.sqlite";
    { tactrel::Database d = tactrel::open_database(out, schema()); }
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(out.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM file", nullptr, nullptr, nullptr), SQLITE_OK);
    tactrel::merge_databases(out, shards, schema());
    EXPECT_EQ(std::filesystem::file_size(out + "-wal"), 0u);
    sqlite3_close(reader);
    std::filesystem::create_directory(dir.path + "/copy");
    std::filesystem::copy_file(out, dir.path + "/copy/all.sqlite");
    EXPECT_THAT(query(dir.path + "/copy/all.sqlite", "SELECT count(*) FROM file"), ElementsAre("integer 6"));
    EXPECT_THAT(query(dir.path + "/copy/all.sqlite", "SELECT count(*) FROM note"), ElementsAre("integer 12"));
}

// The corpus database is made with its meter index: a question of meters
// reads the index alone, not every bar of every file.
TEST(CorpusSchema, ANewDatabaseHasTheMeterIndex) {
    TempDir dir;
    std::string path = dir.path + "/corpus.sqlite";
    { tactrel::Database d = tactrel::open_database(path, tactrel::corpus_schema()); }
    EXPECT_THAT(query(path, "SELECT sql FROM sqlite_schema WHERE name = 'beats_and_tempo_meter'"),
                ElementsAre("text CREATE INDEX \"beats_and_tempo_meter\" ON \"beats_and_tempo\" (\"numerator\", "
                            "\"denominator\", \"file_id\")"));
    EXPECT_THAT(query(path, "EXPLAIN QUERY PLAN SELECT DISTINCT file_id FROM beats_and_tempo WHERE numerator = 3 "
                            "AND denominator = 4"),
                Contains(HasSubstr("USING COVERING INDEX beats_and_tempo_meter")));
}

// A table left out of the database's tables keeps none of a file's rows; the
// others keep theirs, and the file its `file` row.
TEST(Database, ATableLeftOutTakesNoRows) {
    const struct {
        const char* name;
        std::vector<bool> tables;  // note, event
        const char* notes;
        const char* events;
    } cases[] = {
        {"every table", {}, "integer 2", "integer 3"},
        {"note alone", {true, false}, "integer 2", "integer 0"},
        {"event alone", {false, true}, "integer 0", "integer 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.path + "/corpus.sqlite";
        {
            tactrel::Database d = tactrel::open_database(path, schema(), {.first_file_id = 1, .tables = c.tables});
            put_piece(d, "a.mid");
        }
        EXPECT_THAT(query(path, "SELECT count(*) FROM file"), ElementsAre("integer 1"));
        EXPECT_THAT(query(path, "SELECT count(*) FROM note"), ElementsAre(c.notes));
        EXPECT_THAT(query(path, "SELECT count(*) FROM event"), ElementsAre(c.events));
    }
}

// A new database numbers its files from the first id of its range, which it
// records and keeps when opened again, whatever ids a merge put into it; one
// made before it recorded a range numbers after its largest id.
TEST(Database, FilesAreNumberedInTheDatabasesOwnRange) {
    const std::int64_t range = tactrel::file_id_range;
    EXPECT_EQ(tactrel::first_file_id_of_shard(0, 1), 1);
    EXPECT_EQ(tactrel::first_file_id_of_shard(0, 8), range + 1);
    EXPECT_EQ(tactrel::first_file_id_of_shard(7, 8), 8 * range + 1);
    EXPECT_EQ(tactrel::first_file_id_of_shard((1u << 20) - 1, 1u << 20), (std::int64_t{1} << 60) + 1);
    TempDir dir;
    std::string path = dir.path + "/shard.sqlite";
    const std::int64_t first = tactrel::first_file_id_of_shard(2, 8);
    {
        tactrel::Database d = tactrel::open_database(path, schema(), {.first_file_id = first, .tables = {}});
        put_piece(d, "a.mid");
    }
    {
        // Opened again, as a resume does, with another first id asked for.
        tactrel::Database d = tactrel::open_database(path, schema());
        put_piece(d, "b.mid");
    }
    EXPECT_THAT(query(path, "SELECT first, last FROM file_id_range"),
                ElementsAre("integer " + std::to_string(first) + " | integer " + std::to_string(first + range - 1)));
    // A file of another range, as a merge brings in, is not followed.
    std::string other = dir.path + "/other.sqlite";
    {
        tactrel::Database d = tactrel::open_database(other, schema(), {.first_file_id = 5 * range + 1, .tables = {}});
        put_piece(d, "z.mid");
    }
    tactrel::merge_databases(path, std::vector<std::string>{other}, schema());
    {
        tactrel::Database d = tactrel::open_database(path, schema());
        put_piece(d, "c.mid");
    }
    EXPECT_THAT(query(path, "SELECT file_id - " + std::to_string(first) + ", path FROM file ORDER BY file_id"),
                ElementsAre("integer 0 | text a.mid", "integer 1 | text b.mid", "integer 2 | text c.mid",
                            "integer " + std::to_string(2 * range) + " | text z.mid"));
    // A database without its range, as one made before it recorded one.
    std::string before = dir.path + "/before.sqlite";
    {
        tactrel::Database d = tactrel::open_database(before, schema(), {.first_file_id = first, .tables = {}});
        put_piece(d, "a.mid");
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(before.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "DROP VIEW file_id_range", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        tactrel::Database d = tactrel::open_database(before, schema());
        put_piece(d, "b.mid");
    }
    EXPECT_THAT(query(before, "SELECT file_id - " + std::to_string(first) + " FROM file ORDER BY file_id"),
                ElementsAre("integer 0", "integer 1"));
}

namespace {

// Every row of every table of the database at `path`, each file id as its
// place among the database's files (1 for the first), cells typed.
std::vector<std::string> rows_by_place(const std::string& path) {
    std::vector<std::string> rows;
    const std::string place = "(SELECT count(*) FROM file AS f WHERE f.file_id <= t.file_id)";
    const std::pair<const char*, const char*> tables[] = {{"file", "path, resolved_path, status, notes"},
                                                          {"note", "row, start_tick, start_seconds, name"},
                                                          {"event", "row, track, type, field3"}};
    for (auto [table, columns] : tables) {
        std::vector<std::string> of = query(path, std::string("SELECT '") + table + "', " + place + ", " + columns +
                                                      " FROM " + table + " AS t ORDER BY 2, 3");
        rows.insert(rows.end(), of.begin(), of.end());
    }
    return rows;
}

}  // namespace

// Shards that numbered their files in ranges of their own merge with their
// ids as they are, into the same database, cell for cell and in the same
// order of files, as shards of one range (renumbered as they go in); a
// shard whose ids the output holds already is renumbered after them, into
// a new output and into one there.
TEST(Database, ShardsOfTheirOwnRangesMergeAsRenumberedOnesDo) {
    TempDir dir;
    auto make_shards = [&](const std::string& name, bool own_ranges) {
        std::vector<std::string> shards;
        for (std::uint64_t k = 0; k < 3; ++k) {
            shards.push_back(dir.path + "/" + name + "-" + std::to_string(k) + ".sqlite");
            tactrel::DatabaseOpening how{.first_file_id = own_ranges ? tactrel::first_file_id_of_shard(k, 3) : 1, .tables = {}};
            tactrel::Database d = tactrel::open_database(shards.back(), schema(), how);
            for (std::uint64_t f = 0; f <= k; ++f) put_piece(d, "s" + std::to_string(k) + "/" + std::to_string(f) + ".mid");
        }
        return shards;
    };
    std::vector<std::string> own = make_shards("own", true);
    std::vector<std::string> one = make_shards("one", false);
    std::string own_out = dir.path + "/own.sqlite", one_out = dir.path + "/one.sqlite";
    tactrel::merge_databases(own_out, own, schema());
    tactrel::merge_databases(one_out, one, schema());
    std::vector<std::string> merged = rows_by_place(own_out);
    EXPECT_EQ(merged.size(), 6u + 12u + 18u);
    EXPECT_EQ(merged, rows_by_place(one_out));
    const std::int64_t range = tactrel::file_id_range;
    EXPECT_THAT(query(own_out, "SELECT file_id, path FROM file ORDER BY file_id"),
                ElementsAre("integer " + std::to_string(range + 1) + " | text s0/0.mid",
                            "integer " + std::to_string(2 * range + 1) + " | text s1/0.mid",
                            "integer " + std::to_string(2 * range + 2) + " | text s1/1.mid",
                            "integer " + std::to_string(3 * range + 1) + " | text s2/0.mid",
                            "integer " + std::to_string(3 * range + 2) + " | text s2/1.mid",
                            "integer " + std::to_string(3 * range + 3) + " | text s2/2.mid"));
    EXPECT_THAT(query(one_out, "SELECT file_id FROM file ORDER BY file_id"),
                ElementsAre("integer 1", "integer 2", "integer 3", "integer 4", "integer 5", "integer 6"));

    // A shard of ids the output has (its range taken by another shard) is
    // renumbered after the largest, its rows with it; one of free ids keeps
    // them, into an output that is there.
    std::string late = dir.path + "/late.sqlite";
    {
        tactrel::DatabaseOpening how{.first_file_id = tactrel::first_file_id_of_shard(1, 3), .tables = {}};
        tactrel::Database d = tactrel::open_database(late, schema(), how);
        put_piece(d, "late/0.mid");
    }
    std::string free_range = dir.path + "/free.sqlite";
    {
        tactrel::DatabaseOpening how{.first_file_id = tactrel::first_file_id_of_shard(5, 8), .tables = {}};
        tactrel::Database d = tactrel::open_database(free_range, schema(), how);
        put_piece(d, "free/0.mid");
    }
    tactrel::merge_databases(own_out, std::vector<std::string>{late, free_range}, schema());
    EXPECT_THAT(query(own_out, "SELECT file_id - " + std::to_string(range) + ", path FROM file WHERE path NOT LIKE 's%' "
                               "ORDER BY file_id"),
                ElementsAre("integer " + std::to_string(2 * range + 4) + " | text late/0.mid",
                            "integer " + std::to_string(5 * range + 1) + " | text free/0.mid"));
    EXPECT_THAT(query(own_out, "SELECT count(*) FROM note JOIN file USING (file_id) WHERE path NOT LIKE 's%'"),
                ElementsAre("integer 4"));
}

// More shards than SQLite attaches to one connection: into a new output in
// several transactions, into one there in one (those past the attached ones
// copied through their own connections); every file either way, once.
TEST(Database, MergesMoreShardsThanAttachAtOnce) {
    TempDir dir;
    std::vector<std::string> shards;
    for (std::uint64_t k = 0; k < 13; ++k) {
        shards.push_back(dir.path + "/shard-" + std::to_string(k) + ".sqlite");
        // Every other one of the first range, as shards made before ranges are.
        tactrel::DatabaseOpening how{.first_file_id = k % 2 ? 1 : tactrel::first_file_id_of_shard(k, 13), .tables = {}};
        tactrel::Database d = tactrel::open_database(shards.back(), schema(), how);
        put_piece(d, "s" + std::to_string(k) + ".mid");
    }
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "into an output there" : "into a new output");
        std::string out = dir.path + (existing ? "/there.sqlite" : "/new.sqlite");
        if (existing) tactrel::Database d = tactrel::open_database(out, schema());
        tactrel::merge_databases(out, shards, schema());
        EXPECT_THAT(query(out, "SELECT count(*), count(DISTINCT file_id) FROM file"), ElementsAre("integer 13 | integer 13"));
        EXPECT_THAT(query(out, "SELECT count(*) FROM note JOIN file USING (file_id)"), ElementsAre("integer 26"));
        EXPECT_THAT(query(out, "SELECT count(*) FROM event JOIN file USING (file_id)"), ElementsAre("integer 39"));
        // The first of the first range keeps its id; the others of it follow the largest id there.
        EXPECT_THAT(query(out, "SELECT path FROM file WHERE file_id < 13"), ElementsAre("text s1.mid"));
        EXPECT_THAT(query(out, "PRAGMA journal_mode"), ElementsAre("text wal"));
    }
}
