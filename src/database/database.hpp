#pragma once

// One SQLite database that collects the tables of many conversions: a table
// `file` with one row an input, and one table a table of the conversion,
// every row of which starts with the `file_id` of its input and its `row`.
// An input is known by its resolved path (`resolved_path`, the file as the
// operating system names it), not by its path as the user typed it: that
// one is kept in `path` for reading.
// A file's rows go in with its `file` row in one transaction, so that the
// database holds whole files only, whatever ends the program.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/typed_rows.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tactrel {

// The version of the schema below, in PRAGMA user_version: a database of
// another version is neither continued nor merged. Version 1 knew a file by
// its path as typed.
inline constexpr int database_schema_version = 2;

// `any`: a column declared without a type, whose whole numbers are stored
// as INTEGER and everything else as TEXT (the fields of all.csv). `rest`: a
// TEXT column, the last of its table, that holds the rest of the line from
// its cell on, as the file has it (quotes kept).
enum class SqlType : std::uint8_t { integer, real, text, any, rest };

struct SqlColumn {
    std::string name;
    SqlType type;
};

// A table of the database: its name and its columns after file_id and row.
// The `file` table's columns are the columns after file_id, path and
// resolved_path.
struct SqlTable {
    std::string name;
    std::vector<SqlColumn> columns;
};

// An index a new database is made with, beside the tables' keys.
struct SqlIndex {
    std::string name;
    std::string table;
    std::vector<std::string> columns;
};

// What the database holds: the `file` table's columns, the tables, and the
// indexes a new database gets (one made before them may lack them: it is
// still of this schema).
struct DatabaseSchema {
    std::vector<SqlColumn> file_columns;
    std::vector<SqlTable> tables;
    std::vector<SqlIndex> indexes;
};

// The rows one insert of insert_many puts (a merge's copy): SQLite's cost
// of running a statement, a good part of a row's, is shared by that many.
inline constexpr std::size_t rows_an_insert = 32;

// The rows one insert of typed rows puts, at most: the rest of a table's
// rows go in by inserts of half as many, and half again, down to one, so
// that a table of any length takes few statements.
inline constexpr std::size_t typed_rows_an_insert = 128;
inline constexpr std::size_t typed_insert_sizes = 8;  // 128, 64, ..., 1

// The file ids a database gives its files: those of a new one run from
// `first` on, in a range of file_id_range ids that it records (a view
// `file_id_range` of one row), so that the databases of a batch's shards,
// each made with a range of its own, merge without renumbering. A database
// made before it recorded its range gives ids after its largest one.
inline constexpr std::int64_t file_id_range = std::int64_t{1} << 40;

// The first file id of a new database of shard `shard` (from 0) of
// `shards`: ids from 1 for a batch of one shard, from (shard + 1) *
// file_id_range + 1 for the shards of a sharded one (up to 2^20 shards).
std::int64_t first_file_id_of_shard(std::uint64_t shard, std::uint64_t shards);

// How a database is opened: the first file id where it is new, and which
// tables take rows (by the schema's order; empty: every one). A table left
// out keeps no rows of the files this connection writes.
struct DatabaseOpening {
    std::int64_t first_file_id = 1;
    std::vector<bool> tables;
};

// An open database, with prepared inserts for each table.
struct Database {
    std::string path;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert_file = nullptr;
    std::vector<sqlite3_stmt*> insert_rows;  // by table, in the schema's order
    std::vector<sqlite3_stmt*> insert_many;  // the same, of rows_an_insert rows each
    // By table, the inserts of typed rows: typed_rows_an_insert rows, half
    // as many, ..., one; each prepared when first used.
    std::vector<std::array<sqlite3_stmt*, typed_insert_sizes>> typed_inserts;
    sqlite3_stmt* find_file = nullptr;  // the file_id of a resolved path
    sqlite3_stmt* last_file = nullptr;  // the largest file_id of the database's range
    DatabaseSchema schema;
    bool in_file = false;  // a write transaction is open
    // The id the next new file of the open transaction gets; 0: not read
    // yet, -1: the range is used up. The ids a transaction gives follow one
    // another.
    std::int64_t next_file_id = 0;
    std::vector<bool> takes;  // by table: whether its rows go in; empty: every table's do
    std::int64_t first_file_id = 1, last_file_id = INT64_MAX;  // the ids this database gives its files

    Database() = default;
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    ~Database();
};

// Opens the database at `path`, made with `schema` where it is new (WAL
// mode, indexes on file_id, the schema version, the range of its file ids
// from `how.first_file_id` on). Throws Error "cannot open
// database PATH: reason", also when it is of another schema version or its
// tables are not those of `schema`; one of schema 1 is refused saying to
// convert the files again. Only a new database takes the write lock: a
// connection opened beside a writer waits for no one.
Database open_database(const std::string& path, const DatabaseSchema& schema, const DatabaseOpening& how = {});

// The write-ahead log of the connection `d` left to a checkpointer of its
// own (no checkpoint at its commits), its size after each commit of `d` in
// `*wal_pages` (the pages it holds from its start, checkpointed or not),
// and cut back to `size_limit` bytes where it starts again. Returns the
// database's page size in bytes.
int watch_wal(Database& d, std::int64_t* wal_pages, std::int64_t size_limit);

// A connection of its own to the database at `path` (made already) for
// checkpoints beside its writer: no schema read, no statement prepared.
// Throws Error "cannot open database PATH: reason".
Database open_checkpointer(const std::string& path);

// Moves the commits in the log into the database file as far as its readers
// allow, waiting for no one (PRAGMA wal_checkpoint(PASSIVE)): the writer
// goes on beside it. True when every commit in the log when it began is in
// the file, so that the writer's next transaction starts the log again.
// Throws Error "cannot write database PATH: reason" for a fault.
bool checkpoint_beside(Database& c);

// Moves every commit in the write-ahead log (FILE-wal) into the database
// file and empties the log (PRAGMA wal_checkpoint(TRUNCATE)), so that the
// file alone holds the database once the last connection closes, which then
// removes FILE-wal and FILE-shm. It waits a bounded time for another
// process's writer or readers; false when they kept it from emptying the
// log (its commits are kept there, safe, until a later checkpoint). Throws
// Error "cannot write database PATH: reason" for anything else.
bool checkpoint(Database& d);

// One input as the database takes it: its `file` row (`path` as given,
// `resolved_path` its identity, `values` its cells after those, as texts;
// an empty text stands for NULL) and its tables' typed rows, runs of whole
// rows table after table (none for a file that failed).
struct TableRows {
    std::size_t table = 0;  // in the schema's order
    TypedRows rows;
};
struct FileRows {
    std::string path;
    std::string resolved_path;
    std::vector<std::string> values;
    std::vector<TableRows> tables;

    // The bytes it holds, about: what a queue of files counts.
    std::size_t bytes() const;
};

// A write transaction, which may hold several files: begun with BEGIN
// IMMEDIATE (another process's writer is waited for through SQLite's busy
// handling), committed, or rolled back with every file in it.
void begin_transaction(Database& d);
void commit_transaction(Database& d);
void rollback_transaction(Database& d);

// The file_id of a new file in the open transaction: one past the last,
// read once a transaction (the write lock keeps it so); each file asked for
// after it in the same transaction gets the one after the file before.
std::int64_t new_file_id(Database& d);

// Inserts `rows`, typed rows of table `table`, as rows of the file
// `file_id` in the open transaction, row numbers from rows.first_row. Each
// cell is bound as its value: a whole number as INTEGER in an INTEGER or
// untyped column, a double as REAL in a REAL column, a position and a clock
// as the TEXT the table files write ("1.3.0", "0:01:50"), an empty cell as
// NULL; a cell in a column of another type is bound as its table text (an
// untyped column takes a text that is a 64-bit integer as the tables write
// one as INTEGER, "007" stays TEXT). A row of more cells than the table has
// columns, or any reaching a `rest` column, keeps the rest in its last
// column as the table file writes it (quotes kept), padded to rows.columns.
void put_typed_rows(Database& d, std::int64_t file_id, std::size_t table, const TypedRows& rows);

// Removes the rows of any earlier file of the same resolved path and puts
// the `file` row of `file_id`, in the open transaction.
void put_file_row(Database& d, std::int64_t file_id, std::string_view path, std::string_view resolved_path,
                  std::span<const std::string> values);

// The whole of `f` in the open transaction, which then holds it whole;
// returns its new file_id.
std::int64_t put_file(Database& d, const FileRows& f);

// Removes the rows of the file of resolved path `resolved_path` (its `file`
// row and every table's rows), in a transaction of their own; false when it
// was not there.
bool remove_file(Database& d, std::string_view resolved_path);

// The `file` rows, as (path, resolved path, the values of `columns`) in
// file_id order.
struct FileRecord {
    std::int64_t file_id = 0;
    std::string path;
    std::string resolved_path;
    std::vector<std::string> values;  // by the schema's file columns, NULL as empty
};
std::vector<FileRecord> file_records(Database& d);

// Which tables the files of a database have rows in, as their `file` rows
// say: the text of column `column`, read by `list` into the list of tables
// ("" for every table). No column: every file has rows in every table.
struct TableList {
    std::string column;
    std::string (*list)(std::string_view text) = nullptr;
};

// Merges the databases `shards` into the database at `out` (made with
// `schema` if new), all or nothing. First every shard is checked, before
// anything is written: it exists, opens read-only (nothing is created), is a
// database of `schema` and this version, holds no input (by resolved path)
// that another shard or `out` holds, and its files have rows in the same
// tables as every other shard's and `out`'s (`tables`). A shard whose every
// file `out` holds as it is (a merge done before) is skipped. Then the rest
// are copied, attached to the output's connection, table by table in key
// order: a shard whose file ids no file of the output has keeps them (the
// shards of a batch, each with a range of its own), one whose ids are taken
// gets new ones after the largest there. A new `out` is built under a name
// of its own beside it and renamed into place once whole; into an existing
// one, every shard goes in one transaction; a checkpoint moves them into the
// file. Throws Error naming the file at fault ("s3.sqlite: no such file",
// "s3.sqlite is damaged: ..."); `out` is then as it was, or not there when
// it was not. Returns the shards skipped.
std::vector<std::string> merge_databases(const std::string& out, std::span<const std::string> shards,
                                         const DatabaseSchema& schema, const TableList& tables = {});

}  // namespace tactrel
