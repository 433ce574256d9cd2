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

// One converted file: its file row and two rows of each table.
void put_piece(tactrel::Database& d, const std::string& path) {
    tactrel::begin_file(d);
    tactrel::put_csv_rows(d, 0, "0,0,0.0,C4\n1,480,0.25,\"D4, \"\"sharp\"\"\"\n");
    tactrel::put_csv_rows(d, 1, "0,1,Sequencer_specific,1,2,3\n1,1,Key_signature,-3\n2,1,End_track,\n");
    std::vector<std::string> values = {"converted", "2"};
    tactrel::end_file(d, path, "/corpus/" + path, values);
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

// A cell is an INTEGER only where its text is the way the tables write a
// 64-bit integer; any other text stays as it is. The last column of the
// `rest` kind holds the rest of the line as the file has it, quotes kept.
TEST(Database, HoldsATextThatIsNoIntegerAsItsText) {
    using tactrel::SqlType;
    const tactrel::DatabaseSchema fields = {
        {{"status", SqlType::text}},
        {{"event",
          {{"type", SqlType::text}, {"a", SqlType::any}, {"b", SqlType::any}, {"more", SqlType::rest}}}},
        {}};
    const struct {
        const char* line;
        const char* row;  // type, a, b, more
    } cases[] = {
        {"0,Text_t,007,-0,\"6,x\",7,q,\n", "text Text_t | text 007 | text -0 | text \"6,x\",7,q,"},
        {"1,Text_t,12345678901234567890,+7,x\n", "text Text_t | text 12345678901234567890 | text +7 | text x"},
        {"2,Key_signature,-3,0,\n", "text Key_signature | integer -3 | integer 0 | null"},
        {"3,Sysex,9223372036854775807,-9223372036854775808,1,2\n",
         "text Sysex | integer 9223372036854775807 | integer -9223372036854775808 | text 1,2"},
        {"4,Sysex,9223372036854775808,-,\"a \"\"q\"\"\"\n",
         "text Sysex | text 9223372036854775808 | text - | text \"a \"\"q\"\"\""},
        {"5,Text_t,-05,00,\"one\"\n", "text Text_t | text -05 | text 00 | text \"one\""},
        {"6,End_track,,\n", "text End_track | null | null | null"},
    };
    TempDir dir;
    std::string path = dir.path + "/corpus.sqlite";
    {
        tactrel::Database d = tactrel::open_database(path, fields);
        tactrel::begin_file(d);
        for (const auto& c : cases) tactrel::put_csv_rows(d, 0, c.line);
        std::vector<std::string> values = {"converted"};
        tactrel::end_file(d, "a.mid", "/corpus/a.mid", values);
    }
    std::vector<std::string> rows = query(path, "SELECT type, a, b, more FROM event ORDER BY row");
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(rows[i], cases[i].row);
    }
}

TEST(Database, AFileIsInWholeOrNotAtAll) {
    TempDir dir;
    std::string path = dir.path + "/corpus.sqlite";
    {
        tactrel::Database d = tactrel::open_database(path, schema());
        put_piece(d, "a.mid");
        // 1. Abandoned after some rows: none of it stays.
        tactrel::begin_file(d);
        tactrel::put_csv_rows(d, 0, "0,0,0.0,C4\n");
        tactrel::abandon_file(d);
        // 2. Cut off with its transaction open, as kill -9 would: its first
        //    row waited for it, the second was past the bound and opened it.
        d.pending_bound = 11;
        tactrel::begin_file(d);
        tactrel::put_csv_rows(d, 0, "0,0,0.0,C4\n");
        tactrel::put_csv_rows(d, 0, "1,0,0.0,C4\n");
    }
    EXPECT_THAT(query(path, "SELECT path FROM file"), ElementsAre("text a.mid"));
    EXPECT_THAT(query(path, "SELECT count(*) FROM note"), ElementsAre("integer 2"));
    // 3. Converted again: the new rows take the place of the old ones.
    tactrel::Database d = tactrel::open_database(path, schema());
    put_piece(d, "a.mid");
    EXPECT_THAT(query(path, "SELECT file_id, path FROM file"), ElementsAre("integer 2 | text a.mid"));
    EXPECT_THAT(query(path, "SELECT DISTINCT file_id FROM note"), ElementsAre("integer 2"));
    // The same path as typed in another folder is another file: it stays beside it.
    tactrel::begin_file(d);
    std::vector<std::string> values = {"converted", "0"};
    tactrel::end_file(d, "a.mid", "/elsewhere/a.mid", values);
    EXPECT_THAT(query(path, "SELECT file_id, path, resolved_path FROM file"),
                ElementsAre("integer 2 | text a.mid | text /corpus/a.mid", "integer 3 | text a.mid | text /elsewhere/a.mid"));
    // 4. Removed: its rows go with it.
    EXPECT_FALSE(tactrel::remove_file(d, "a.mid"));  // a path as typed is no identity
    EXPECT_TRUE(tactrel::remove_file(d, "/corpus/a.mid"));
    EXPECT_FALSE(tactrel::remove_file(d, "/corpus/a.mid"));
    EXPECT_THAT(query(path, "SELECT count(*) FROM note"), ElementsAre("integer 0"));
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

// A file's rows wait for its transaction up to a bound and go in with it,
// or, past the bound, the transaction opens and the rest goes in as it comes:
// the same rows in the same order whatever the bound. Also rows by the
// insert of many, a line break in a cell among them.
TEST(Database, RowsThatWaitGoInWithTheirFile) {
    std::string notes;
    for (int r = 0; r < 70; ++r) notes += std::to_string(r) + "," + std::to_string(r * 10) + ",0.5,n" + std::to_string(r) + "\n";
    const std::string split = "70,700,,\"two\nlines\"\n71,710,1.0,\"\"\"\"\n";
    const struct {
        const char* name;
        std::size_t bound;
    } cases[] = {{"none wait", 0}, {"the first part waits", notes.size() + 1}, {"all wait", tactrel::pending_rows_bound}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.path + "/corpus.sqlite";
        {
            tactrel::Database d = tactrel::open_database(path, schema());
            put_piece(d, "first.mid");
            d.pending_bound = c.bound;
            tactrel::begin_file(d);
            tactrel::put_csv_rows(d, 0, notes);
            tactrel::put_csv_rows(d, 0, split);
            tactrel::put_csv_rows(d, 1, "0,1,End_track,\n");
            std::vector<std::string> values = {"converted", "72"};
            EXPECT_EQ(tactrel::end_file(d, "second.mid", "/second.mid", values), 2);
        }
        std::vector<std::string> rows = query(path, "SELECT row, start_tick, name FROM note WHERE file_id = 2 ORDER BY row");
        ASSERT_EQ(rows.size(), 72u);
        EXPECT_EQ(rows[0], "integer 0 | integer 0 | text n0");
        EXPECT_EQ(rows[69], "integer 69 | integer 690 | text n69");
        EXPECT_EQ(rows[70], "integer 70 | integer 700 | text two\nlines");
        EXPECT_EQ(rows[71], "integer 71 | integer 710 | text \"");
        EXPECT_THAT(query(path, "SELECT file_id, count(*) FROM event GROUP BY file_id"),
                    ElementsAre("integer 1 | integer 3", "integer 2 | integer 1"));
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
        tactrel::begin_file(d);
        std::vector<std::string> values = {"failed", ""};
        tactrel::end_file(d, "s1/0.mid", "/corpus/s1/0.mid", values);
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
