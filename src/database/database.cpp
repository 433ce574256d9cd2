#include "database/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"
#include "events/table_file.hpp"
#include "numbers.hpp"

namespace tactrel {
namespace {

// How long a writer waits for another one (the batch's writer, a single
// run beside it) to commit: a transaction takes milliseconds to seconds.
constexpr int busy_milliseconds = 10 * 60 * 1000;

// How long a checkpoint waits for another process's writer to commit and
// its readers to move on to the last commit: a reader may hold its snapshot
// for as long as it likes, and the log then waits for a later checkpoint.
constexpr int checkpoint_milliseconds = 30 * 1000;

int wait_for_readers(void*, int tries) {
    if (tries >= checkpoint_milliseconds) return 0;
    ::usleep(1000);
    return 1;
}

// Once a process: its connections are never shared between threads, and no
// one reads SQLite's count of its memory, so neither takes a mutex at every
// call. Where SQLite is already in use, it stays as it is.
void configure_sqlite() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

const char* type_name(SqlType t) {
    switch (t) {
        case SqlType::integer: return "INTEGER";
        case SqlType::real: return "REAL";
        case SqlType::text:
        case SqlType::rest: return "TEXT";
        case SqlType::any: return "";
    }
    return "TEXT";
}

std::string why(sqlite3* db) { return db ? one_line(sqlite3_errmsg(db)) : std::string("out of memory"); }

[[noreturn]] void fail(const Database& d, const std::string& what) {
    throw Error("cannot " + what + " database " + d.path + ": " + why(d.db));
}

void exec(const Database& d, const std::string& sql, const char* what = "write") {
    if (sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(d, what);
}

sqlite3_stmt* prepare(const Database& d, const std::string& sql, const char* what = "write") {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(d.db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) fail(d, what);
    return s;
}

// A statement that is finalized with its scope.
struct Statement {
    sqlite3_stmt* s;
    ~Statement() { sqlite3_finalize(s); }
};

std::int64_t single_integer(const Database& d, const std::string& sql, const char* what = "read") {
    Statement st{prepare(d, sql, what)};
    if (sqlite3_step(st.s) != SQLITE_ROW) fail(d, what);
    return sqlite3_column_int64(st.s, 0);
}

// The columns of table `name` in the schema `db` ("main" or an attached one).
std::vector<std::string> columns_of(const Database& d, const std::string& db, const std::string& name) {
    Statement st{prepare(d, "PRAGMA " + quoted(db) + ".table_info(" + quoted(name) + ")", "read")};
    std::vector<std::string> out;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 1)));
    }
    return out;
}

std::vector<std::string> file_column_names(const DatabaseSchema& schema) {
    std::vector<std::string> names = {"file_id", "path", "resolved_path"};
    for (const SqlColumn& c : schema.file_columns) names.push_back(c.name);
    return names;
}

std::vector<std::string> table_column_names(const SqlTable& t) {
    std::vector<std::string> names = {"file_id", "row"};
    for (const SqlColumn& c : t.columns) names.push_back(c.name);
    return names;
}

// What a database of schema 1 gets: it knew its files by the path as typed,
// which no later run can resolve again (it was relative to a working folder
// no one recorded), so it is converted anew rather than migrated.
std::string earlier_version(const std::string& name) {
    return name + " was made by an earlier tactrel (schema 1): convert the files again into a new database";
}

// Where the database at `db` is not of `schema`: empty when it is.
std::string schema_mismatch(const Database& d, const std::string& db, const DatabaseSchema& schema) {
    std::int64_t version = single_integer(d, "PRAGMA " + quoted(db) + ".user_version");
    if (version != database_schema_version) {
        return "its schema version is " + std::to_string(version) + ", not " + std::to_string(database_schema_version);
    }
    if (columns_of(d, db, "file") != file_column_names(schema)) return "its table file is not of this version";
    for (const SqlTable& t : schema.tables) {
        if (columns_of(d, db, t.name) != table_column_names(t)) return "its table " + t.name + " is not of this version";
    }
    return "";
}

void create_schema(const Database& d, const DatabaseSchema& schema, std::int64_t first_file_id) {
    // A file is one row by its resolved path; two inputs of one path as typed
    // (in/x.mid of two working folders) are two files.
    std::string sql =
        "CREATE TABLE file (file_id INTEGER PRIMARY KEY, path TEXT NOT NULL, resolved_path TEXT NOT NULL UNIQUE";
    for (const SqlColumn& c : schema.file_columns) sql += ", " + (quoted(c.name) + " " + type_name(c.type));
    sql += ");\n";
    for (const SqlTable& t : schema.tables) {
        // Keyed by (file_id, row) with no rowid: one b-tree a table, and a
        // file's rows, which come in that order, are appended to it.
        sql += "CREATE TABLE " + quoted(t.name) + " (file_id INTEGER NOT NULL REFERENCES file(file_id), row INTEGER NOT NULL";
        for (const SqlColumn& c : t.columns) sql += ", " + (quoted(c.name) + " " + type_name(c.type));
        sql += ", PRIMARY KEY (file_id, row)) WITHOUT ROWID;\n";
    }
    for (const SqlIndex& x : schema.indexes) {
        sql += "CREATE INDEX " + quoted(x.name) + " ON " + quoted(x.table) + " (";
        for (std::size_t i = 0; i < x.columns.size(); ++i) sql += (i ? ", " : "") + quoted(x.columns[i]);
        sql += ");\n";
    }
    // The range of the file ids it gives, as a view of one row beside its
    // tables: no table more for a reader that lists them, nothing a merge
    // copies, and nothing schema_mismatch asks of a database made before.
    sql += "CREATE VIEW file_id_range (first, last) AS SELECT " + std::to_string(first_file_id) + ", " +
           std::to_string(first_file_id + (file_id_range - 1)) + ";\n";
    sql += "PRAGMA user_version = " + std::to_string(database_schema_version) + ";\n";
    exec(d, sql);
}

// The range of file ids the database records, where it records one.
void read_file_id_range(Database& d) {
    if (single_integer(d, "SELECT count(*) FROM sqlite_schema WHERE name = 'file_id_range'", "open") == 0) return;
    Statement st{prepare(d, "SELECT first, last FROM file_id_range", "open")};
    if (sqlite3_step(st.s) != SQLITE_ROW) return;
    d.first_file_id = sqlite3_column_int64(st.s, 0);
    d.last_file_id = sqlite3_column_int64(st.s, 1);
}

// Whether `text` is a 64-bit integer as the tables write one, and which:
// digits after an optional '-', no leading zero, not "-0", in range. Any
// other text ("007", "+7", "-0", 20 digits) is no number of the tables, and
// reading it as one would lose what the cell says.
bool canonical_integer(std::string_view text, std::int64_t& value) {
    std::size_t digits = text.starts_with('-') ? 1 : 0;
    if (text.size() == digits || (text[digits] == '0' && text.size() > 1)) return false;
    const char* e = text.data() + text.size();
    auto [end, ec] = std::from_chars(text.data(), e, value);
    return ec == std::errc() && end == e;
}

// Binds `text` as a value of type `t`: a text that is no such number stays
// a text, an empty one is NULL. The text is bound where it is: it stays
// there until the row's insert has run.
void bind_value(const Database& d, sqlite3_stmt* s, int at, std::string_view text, SqlType t) {
    int rc = SQLITE_OK;
    const char* b = text.data();
    const char* e = b + text.size();
    if (text.empty()) {
        rc = sqlite3_bind_null(s, at);
    } else if (std::int64_t i = 0; (t == SqlType::integer || t == SqlType::any) && canonical_integer(text, i)) {
        rc = sqlite3_bind_int64(s, at, i);
    } else if (double v = 0; t == SqlType::real && std::from_chars(b, e, v).ptr == e) {
        rc = sqlite3_bind_double(s, at, v);
    } else {
        rc = sqlite3_bind_text(s, at, b, static_cast<int>(text.size()), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) fail(d, "write");
}

void step(const Database& d, sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) fail(d, "write");
}

// Room for the texts a statement's cells are formatted into (positions,
// clocks, numbers in text columns, the rest of a row), kept until the
// statement has run: blocks that do not move, reused for the next one.
struct CellTexts {
    static constexpr std::size_t block_size = std::size_t{64} << 10;
    std::vector<std::unique_ptr<char[]>> blocks;
    std::size_t block = 0, used = 0;
    std::vector<std::unique_ptr<char[]>> large;  // one each for a text longer than a block

    char* room(std::size_t n) {
        if (n > block_size) return large.emplace_back(new char[n]).get();
        if (block < blocks.size() && block_size - used < n) ++block, used = 0;
        if (block == blocks.size()) blocks.emplace_back(new char[block_size]);
        char* p = blocks[block].get() + used;
        used += n;
        return p;
    }
    void clear() {
        block = 0;
        used = 0;
        large.clear();
    }
};

// The table text of one typed cell, as the table files write it, at p
// (room for cell_text_room(c)); returns its end.
std::size_t cell_text_room(const TypedCell& c) {
    switch (c.tag) {
        case CellTag::integer: return max_int_chars;
        case CellTag::real: return max_double_chars;
        case CellTag::text: return 2 * c.text.size() + 2;
        case CellTag::position: return max_position_chars;
        case CellTag::clock: return max_time_chars;
        case CellTag::empty:
        case CellTag::row_end: return 0;
    }
    return 0;
}
char* write_cell_text(char* p, const TypedCell& c) {
    switch (c.tag) {
        case CellTag::integer: return write_int(p, c.integer);
        case CellTag::real: return write_double(p, c.real);
        case CellTag::text: return write_field(p, c.text);
        case CellTag::position: return write_position(p, c.integer, c.beat, c.offset);
        case CellTag::clock: return write_time(p, c.real);
        case CellTag::empty:
        case CellTag::row_end: return p;
    }
    return p;
}

void bind_text(const Database& d, sqlite3_stmt* s, int at, std::string_view text) {
    int rc = text.empty() ? sqlite3_bind_null(s, at)
                          : sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) fail(d, "write");
}

// Binds one typed cell in a column of type `t` (see put_typed_rows).
void bind_cell(const Database& d, sqlite3_stmt* s, int at, const TypedCell& c, SqlType t, CellTexts& texts) {
    int rc = SQLITE_OK;
    if (c.tag == CellTag::empty) {
        rc = sqlite3_bind_null(s, at);
    } else if (c.tag == CellTag::integer && (t == SqlType::integer || t == SqlType::any)) {
        rc = sqlite3_bind_int64(s, at, c.integer);
    } else if (c.tag == CellTag::integer && t == SqlType::real) {
        rc = sqlite3_bind_double(s, at, static_cast<double>(c.integer));
    } else if (c.tag == CellTag::real && t == SqlType::real) {
        rc = sqlite3_bind_double(s, at, c.real);
    } else if (c.tag == CellTag::text) {
        // A text is bound by the rule of its column, as a cell of a table file is.
        return bind_value(d, s, at, c.text, t);
    } else {
        // Positions, clocks, and numbers in a column of another type: their
        // table text, which is no number of the column's type.
        char* p = texts.room(cell_text_room(c));
        return bind_text(d, s, at, std::string_view(p, static_cast<std::size_t>(write_cell_text(p, c) - p)));
    }
    if (rc != SQLITE_OK) fail(d, "write");
}

// The cells `cells` from `from` on, padded with empty ones to `fields`, as
// the table file writes them: joined by commas, texts quoted where they
// must be.
std::string_view rest_text(std::span<const TypedCell> cells, std::size_t from, std::size_t fields, CellTexts& texts) {
    std::size_t room = fields > from ? fields - from : 0;
    for (std::size_t i = from; i < cells.size(); ++i) room += cell_text_room(cells[i]);
    char* start = texts.room(room);
    char* p = start;
    for (std::size_t i = from; i < fields; ++i) {
        if (i > from) *p++ = ',';
        if (i < cells.size()) p = write_cell_text(p, cells[i]);
    }
    return {start, static_cast<std::size_t>(p - start)};
}

// Binds one typed row, `cells`, to `s` from parameter `at` on: its row
// number, then the columns (the file_id is the statement's ?1, bound once).
void bind_typed_row(const Database& d, sqlite3_stmt* s, int at, std::int64_t row, std::span<const TypedCell> cells,
                    std::size_t fields, const std::vector<SqlColumn>& columns, CellTexts& texts) {
    const std::size_t width = columns.size();
    if (sqlite3_bind_int64(s, at, row) != SQLITE_OK) fail(d, "write");
    // A table whose last column holds the rest of a row (all.csv's) writes
    // every row as wide as its widest one, padded with empty cells.
    bool rest_column = width > 0 && columns.back().type == SqlType::rest;
    fields = rest_column ? std::max(fields, cells.size()) : cells.size();
    bool rest = width > 0 && (fields > width || (fields == width && rest_column));
    for (std::size_t c = 0; c < width; ++c) {
        int param = at + 1 + static_cast<int>(c);
        if (rest && c + 1 == width) {
            bind_text(d, s, param, rest_text(cells, c, fields, texts));
        } else if (c < cells.size()) {
            bind_cell(d, s, param, cells[c], columns[c].type, texts);
        } else if (sqlite3_bind_null(s, param) != SQLITE_OK) {
            fail(d, "write");
        }
    }
}

// The insert of `rows` rows (typed_rows_an_insert >> k) into table `table`,
// prepared when first asked for.
sqlite3_stmt* typed_insert(Database& d, std::size_t table, std::size_t k) {
    sqlite3_stmt*& s = d.typed_inserts[table][k];
    if (s) return s;
    const SqlTable& t = d.schema.tables[table];
    // Every row's file_id is the one ?1; each ? after it takes the next
    // number, so row r's own parameters are 2 + r * (columns + 1) on.
    std::string one = "(?1";
    for (std::size_t i = 1; i < t.columns.size() + 2; ++i) one += ",?";
    one += ")";
    std::string sql = "INSERT OR ROLLBACK INTO " + quoted(t.name) + " VALUES " + one;
    for (std::size_t r = 1; r < (typed_rows_an_insert >> k); ++r) sql += "," + one;
    s = prepare(d, sql);
    return s;
}

void commit(Database& d) {
    d.in_file = false;
    exec(d, "COMMIT");
}

// Removes the rows of the file of resolved path `resolved`, inside the open
// transaction; false when there was none.
bool remove_rows_of(Database& d, std::string_view resolved) {
    std::int64_t id = 0;
    sqlite3_stmt* find = d.find_file;
    sqlite3_bind_text(find, 1, resolved.data(), static_cast<int>(resolved.size()), SQLITE_STATIC);
    int rc = sqlite3_step(find);
    if (rc == SQLITE_ROW) id = sqlite3_column_int64(find, 0);
    sqlite3_reset(find);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(d, "write");
    if (id == 0) return false;
    std::string sql;
    for (const SqlTable& t : d.schema.tables) {
        sql += "DELETE FROM " + quoted(t.name) + " WHERE file_id = " + std::to_string(id) + ";\n";
    }
    exec(d, sql + "DELETE FROM file WHERE file_id = " + std::to_string(id));
    return true;
}

}  // namespace

Database::Database(Database&& other) noexcept { *this = std::move(other); }

Database& Database::operator=(Database&& other) noexcept {
    std::swap(path, other.path);
    std::swap(db, other.db);
    std::swap(insert_file, other.insert_file);
    std::swap(insert_rows, other.insert_rows);
    std::swap(insert_many, other.insert_many);
    std::swap(typed_inserts, other.typed_inserts);
    std::swap(find_file, other.find_file);
    std::swap(last_file, other.last_file);
    std::swap(schema, other.schema);
    std::swap(in_file, other.in_file);
    std::swap(next_file_id, other.next_file_id);
    std::swap(takes, other.takes);
    std::swap(first_file_id, other.first_file_id);
    std::swap(last_file_id, other.last_file_id);
    return *this;
}

Database::~Database() {
    sqlite3_finalize(insert_file);
    for (sqlite3_stmt* s : insert_rows) sqlite3_finalize(s);
    for (sqlite3_stmt* s : insert_many) sqlite3_finalize(s);
    for (const auto& sizes : typed_inserts) {
        for (sqlite3_stmt* s : sizes) sqlite3_finalize(s);
    }
    sqlite3_finalize(find_file);
    sqlite3_finalize(last_file);
    // A transaction not committed is rolled back as the connection closes.
    sqlite3_close_v2(db);
}

std::int64_t first_file_id_of_shard(std::uint64_t shard, std::uint64_t shards) {
    if (shards <= 1) return 1;
    return static_cast<std::int64_t>(shard + 1) * file_id_range + 1;
}

namespace {

// A path as the path of a file: URI, its bytes other than letters, digits,
// "/", "-", ".", "_" and "~" percent-encoded.
std::string uri_path(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char byte : path) {
        auto c = static_cast<unsigned char>(byte);
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(byte);
        } else {
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return out;
}

// `path` as a URI of SQLite's: an absolute path after an empty authority
// ("file:///a/b"), so that no path is taken for a host's name.
std::string file_uri(const std::string& path) {
    return "file:" + std::string(path.starts_with('/') ? "//" : "") + uri_path(path);
}

// Opens the database at `path` through SQLite's name for it, `name` (the
// path itself, or a URI of it with `uri` set).
Database open_database_as(const std::string& path, const std::string& name, bool uri, const DatabaseSchema& schema,
                          const DatabaseOpening& how) {
    configure_sqlite();
    Database d;
    d.path = path;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    if (uri) flags |= SQLITE_OPEN_URI;
    if (sqlite3_open_v2(name.c_str(), &d.db, flags, nullptr) != SQLITE_OK) fail(d, "open");
    // Another writer (a batch's, a single run's) is waited for through
    // SQLite's own busy handling, which sleeps longer between tries as it
    // waits: a batch has one writer, which commits every half second.
    sqlite3_busy_timeout(d.db, busy_milliseconds);
    sqlite3_extended_result_codes(d.db, 1);
    // Pages of 16 KB in a new database (an existing one keeps its own): a
    // table's b-tree then splits a quarter as often as with 4 KB.
    exec(d, "PRAGMA page_size = 16384", "open");
    // WAL: readers never wait for the writer, and a transaction cut off by
    // kill -9 is rolled back at the next open. NORMAL sync loses at most the
    // last commits on a power cut, never the database.
    exec(d, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = OFF;", "open");
    // A file's rows in pages of its own: a cache of 64 MB keeps the tables'
    // last pages at hand. The pages a replaced file frees are not zeroed
    // (Debian's SQLite zeroes them by default): they are reused, and the
    // rows in them were this program's own tables.
    exec(d, "PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY; PRAGMA secure_delete = OFF;", "open");

    // 1. The schema, made by the first of several writers to get here. Only
    //    a new database takes the write lock for it: a worker that opens its
    //    connection while another one commits does not wait.
    if (single_integer(d, "SELECT count(*) FROM sqlite_schema", "open") == 0) {
        exec(d, "BEGIN IMMEDIATE", "open");
        if (single_integer(d, "SELECT count(*) FROM sqlite_schema", "open") == 0) create_schema(d, schema, how.first_file_id);
        exec(d, "COMMIT", "open");
    }
    if (single_integer(d, "PRAGMA user_version", "open") == 1) throw Error(earlier_version(path));
    std::string mismatch = schema_mismatch(d, "main", schema);
    // A database this program made carries its schema version; one without
    // (version 0) and with tables of its own is another program's.
    if (!mismatch.empty() && single_integer(d, "PRAGMA main.user_version", "open") == 0) {
        throw Error(path + " is no tactrel database (it has other tables): give a new file or one this program made");
    }
    if (!mismatch.empty()) throw Error("cannot open database " + path + ": " + mismatch);
    read_file_id_range(d);

    // 2. The inserts.
    std::string sql = "INSERT INTO file VALUES (?1, ?2, ?3";
    for (std::size_t i = 0; i < schema.file_columns.size(); ++i) sql += ", ?" + std::to_string(i + 4);
    d.insert_file = prepare(d, sql + ")");
    for (const SqlTable& t : schema.tables) {
        std::string values;
        for (std::size_t r = 0; r < rows_an_insert; ++r) {
            values += r ? ", (?" : "(?";
            for (std::size_t i = 1; i < t.columns.size() + 2; ++i) values += ", ?";
            values += ")";
            if (r == 0) d.insert_rows.push_back(prepare(d, "INSERT OR ROLLBACK INTO " + quoted(t.name) + " VALUES " + values));
        }
        d.insert_many.push_back(prepare(d, "INSERT OR ROLLBACK INTO " + quoted(t.name) + " VALUES " + values));
    }
    d.typed_inserts.assign(schema.tables.size(), {});
    d.find_file = prepare(d, "SELECT file_id FROM file WHERE resolved_path = ?1");
    d.last_file = prepare(d, "SELECT max(file_id) FROM file WHERE file_id BETWEEN ?1 AND ?2");
    d.schema = schema;
    if (how.tables.size() == schema.tables.size()) d.takes = how.tables;
    return d;
}

}  // namespace

Database open_database(const std::string& path, const DatabaseSchema& schema, const DatabaseOpening& how) {
    // Through a URI of the path: SQLite would take a name that starts with
    // "file:" as a URI of its own, and its options (mode=memory) as given.
    return open_database_as(path, file_uri(path), true, schema, how);
}

namespace {

int note_wal_pages(void* pages, sqlite3*, const char*, int n) {
    *static_cast<std::int64_t*>(pages) = n;
    return SQLITE_OK;
}

}  // namespace

int watch_wal(Database& d, std::int64_t* wal_pages, std::int64_t size_limit) {
    // The hook takes the place of SQLite's own checkpoint at commit.
    exec(d, "PRAGMA journal_size_limit = " + std::to_string(size_limit), "open");
    sqlite3_wal_hook(d.db, note_wal_pages, wal_pages);
    return static_cast<int>(single_integer(d, "PRAGMA page_size", "open"));
}

Database open_checkpointer(const std::string& path) {
    configure_sqlite();
    Database c;
    c.path = path;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    if (sqlite3_open_v2(file_uri(path).c_str(), &c.db, flags, nullptr) != SQLITE_OK) fail(c, "open");
    sqlite3_extended_result_codes(c.db, 1);
    // A connection knows the database is in WAL mode once it has read it.
    single_integer(c, "SELECT count(*) FROM sqlite_schema", "open");
    return c;
}

bool checkpoint_beside(Database& c) {
    int log = 0, moved = 0;
    int rc = sqlite3_wal_checkpoint_v2(c.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &moved);
    if ((rc & 0xff) == SQLITE_BUSY) return false;
    if (rc != SQLITE_OK) fail(c, "write");
    return moved == log;
}

bool checkpoint(Database& d) {
    rollback_transaction(d);
    sqlite3_busy_handler(d.db, wait_for_readers, nullptr);
    int rc = sqlite3_wal_checkpoint_v2(d.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(d.db, busy_milliseconds);
    if ((rc & 0xff) == SQLITE_BUSY) return false;
    if (rc != SQLITE_OK) fail(d, "write");
    return true;
}

std::size_t FileRows::bytes() const {
    std::size_t n = path.size() + resolved_path.size();
    for (const std::string& v : values) n += v.size();
    for (const TableRows& t : tables) n += t.rows.bytes.size();
    return n;
}

void begin_transaction(Database& d) {
    rollback_transaction(d);
    exec(d, "BEGIN IMMEDIATE");
    d.in_file = true;
    // Another connection may have written files since the last transaction.
    d.next_file_id = 0;
}

void commit_transaction(Database& d) { commit(d); }

void rollback_transaction(Database& d) {
    if (!d.in_file) return;
    d.in_file = false;
    sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t new_file_id(Database& d) {
    // The next id of the database's range: its files are numbered within it,
    // whatever other ids a merge brought in.
    if (d.next_file_id == 0) {
        sqlite3_stmt* s = d.last_file;
        sqlite3_bind_int64(s, 1, d.first_file_id);
        sqlite3_bind_int64(s, 2, d.last_file_id);
        int rc = sqlite3_step(s);
        bool none = rc == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_NULL;
        std::int64_t last = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
        sqlite3_reset(s);
        if (rc != SQLITE_ROW) fail(d, "write");
        d.next_file_id = none ? d.first_file_id : last < d.last_file_id ? last + 1 : -1;
    }
    if (d.next_file_id < 0) {
        throw Error("cannot write database " + d.path + ": its file ids from " + std::to_string(d.first_file_id) +
                    " to " + std::to_string(d.last_file_id) + " are all taken");
    }
    std::int64_t id = d.next_file_id;
    d.next_file_id = id < d.last_file_id ? id + 1 : -1;
    return id;
}

void put_typed_rows(Database& d, std::int64_t file_id, std::size_t table, const TypedRows& rows) {
    // A table left out of the database (--database-tables) takes no rows.
    if (!d.takes.empty() && !d.takes[table]) return;
    const std::vector<SqlColumn>& columns = d.schema.tables[table].columns;
    const int row_width = static_cast<int>(columns.size()) + 1;  // parameters a row: row and columns
    TypedCellReader reader(rows.bytes);
    std::vector<TypedCell> cells;
    CellTexts texts;
    auto row = static_cast<std::int64_t>(rows.first_row);
    std::size_t left = rows.rows;
    // Inserts of typed_rows_an_insert rows while that many are left, then of
    // the largest size that fits what is left, down to one.
    std::size_t k = 0;
    while (left > 0) {
        while ((typed_rows_an_insert >> k) > left) ++k;
        const std::size_t size = typed_rows_an_insert >> k;
        sqlite3_stmt* s = typed_insert(d, table, k);
        if (sqlite3_bind_int64(s, 1, file_id) != SQLITE_OK) fail(d, "write");
        for (std::size_t r = 0; r < size; ++r, ++row) {
            cells.clear();
            for (TypedCell c = reader.next(); c.tag != CellTag::row_end; c = reader.next()) cells.push_back(c);
            bind_typed_row(d, s, 2 + static_cast<int>(r) * row_width, row, cells, rows.columns, columns, texts);
        }
        step(d, s);
        texts.clear();
        left -= size;
    }
}

void put_file_row(Database& d, std::int64_t file_id, std::string_view path, std::string_view resolved_path,
                  std::span<const std::string> values) {
    remove_rows_of(d, resolved_path);
    sqlite3_stmt* s = d.insert_file;
    if (sqlite3_bind_int64(s, 1, file_id) != SQLITE_OK ||
        sqlite3_bind_text(s, 2, path.data(), static_cast<int>(path.size()), SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(s, 3, resolved_path.data(), static_cast<int>(resolved_path.size()), SQLITE_STATIC) !=
            SQLITE_OK) {
        fail(d, "write");
    }
    const std::vector<SqlColumn>& columns = d.schema.file_columns;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        std::string_view value = c < values.size() ? std::string_view(values[c]) : std::string_view();
        bind_value(d, s, static_cast<int>(c + 4), value, columns[c].type);
    }
    step(d, s);
}

std::int64_t put_file(Database& d, const FileRows& f) {
    std::int64_t id = new_file_id(d);
    for (const TableRows& t : f.tables) put_typed_rows(d, id, t.table, t.rows);
    put_file_row(d, id, f.path, f.resolved_path, f.values);
    return id;
}

bool remove_file(Database& d, std::string_view resolved_path) {
    exec(d, "BEGIN IMMEDIATE");
    d.in_file = true;
    bool removed = remove_rows_of(d, resolved_path);
    commit(d);
    return removed;
}

std::vector<FileRecord> file_records(Database& d) {
    std::string sql = "SELECT file_id, path, resolved_path";
    for (const SqlColumn& c : d.schema.file_columns) sql += ", " + quoted(c.name);
    Statement st{prepare(d, sql + " FROM file ORDER BY file_id", "read")};
    std::vector<FileRecord> out;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        FileRecord r;
        r.file_id = sqlite3_column_int64(st.s, 0);
        r.path = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 1));
        r.resolved_path = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 2));
        for (int c = 3; c < sqlite3_column_count(st.s); ++c) {
            const unsigned char* v = sqlite3_column_text(st.s, c);
            r.values.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
        }
        out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) fail(d, "read");
    return out;
}

namespace {

// A file by device and inode: a shard given twice, or the output given as one.
struct ShardId {
    dev_t dev;
    ino_t ino;
    bool operator==(const ShardId&) const = default;
};

// A shard's fault, named by the shard: damaged, no database, or unreadable.
Error shard_error(const Database& s) {
    int code = sqlite3_errcode(s.db) & 0xff;
    if (code == SQLITE_CORRUPT) return Error(s.path + " is damaged: " + why(s.db));
    if (code == SQLITE_NOTADB) return Error(s.path + " is no database of tactrel: " + why(s.db));
    return Error("cannot read " + s.path + ": " + why(s.db));
}

// Runs `read` on the shard `s`: a failure of SQLite's there is the shard's.
template <class Read>
auto reading(const Database& s, Read&& read) {
    try {
        return read();
    } catch (const Error&) {
        int code = sqlite3_errcode(s.db);
        if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) throw;
        throw shard_error(s);
    }
}

// A shard to merge: its own read-only connection, for the checks, and the
// URI the output's connection attaches it by.
struct Shard {
    Database db;
    std::string uri;
};

// The shard at `name`, opened read-only (a missing one is never created)
// and checked to be a tactrel database of `schema` and this version.
Shard open_shard(const std::string& name, const DatabaseSchema& schema, const struct stat* out,
                 std::vector<ShardId>& given) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        throw Error(name + ": " + (errno == ENOENT ? std::string("no such file") : std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) throw Error(name + " is no database of tactrel: it is not a regular file");
    if (out && out->st_dev == st.st_dev && out->st_ino == st.st_ino) throw Error(name + " is the output itself");
    ShardId id{st.st_dev, st.st_ino};
    if (std::find(given.begin(), given.end(), id) != given.end()) throw Error(name + " is given twice");
    given.push_back(id);
    // The file itself, its links resolved: the output's connection, which
    // follows none, attaches it by that name.
    char* real = ::realpath(name.c_str(), nullptr);
    if (!real) throw Error("cannot read " + name + ": " + std::strerror(errno));
    std::string file(real);
    std::free(real);
    Shard s;
    s.db.path = name;
    // Read-only, never created. A shard with no WAL beside it holds all it
    // has in its one file (a batch ends with its WAL emptied): it is read as
    // the immutable file it is, so that SQLite makes no -wal or -shm beside
    // it. One with a WAL is read through it, as any reader would.
    struct stat wal {};
    bool whole = ::stat((file + "-wal").c_str(), &wal) != 0 && errno == ENOENT;
    s.uri = file_uri(file) + (whole ? "?mode=ro&immutable=1" : "?mode=ro");
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(s.uri.c_str(), &s.db.db, flags, nullptr) != SQLITE_OK) throw shard_error(s.db);
    sqlite3_busy_timeout(s.db.db, busy_milliseconds);
    const Database& d = s.db;
    if (reading(d, [&] { return single_integer(d, "SELECT count(*) FROM sqlite_schema"); }) == 0) {
        throw Error(name + " is no database of tactrel: it holds no tables");
    }
    std::int64_t version = reading(d, [&] { return single_integer(d, "PRAGMA user_version"); });
    if (version == 1) throw Error(earlier_version(name));
    std::string mismatch = reading(d, [&] { return schema_mismatch(d, "main", schema); });
    if (!mismatch.empty()) throw Error(name + " cannot be merged: " + mismatch);
    s.db.schema = schema;
    return s;
}

std::string tables_said(const std::string& list) { return list.empty() ? "every table" : "the tables " + list; }

// The tables the files of `d` have rows in, as `tables` reads them from
// their `file` rows; none where it holds no file (or `tables` reads none).
// A database whose files say two lists is refused.
std::optional<std::string> table_list_of(const Database& d, const TableList& tables) {
    if (!tables.list) return std::nullopt;
    Statement st{prepare(d, "SELECT DISTINCT " + quoted(tables.column) + " FROM file", "read")};
    std::optional<std::string> found;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st.s, 0);
        std::string list = tables.list(text ? reinterpret_cast<const char*>(text) : "");
        if (found && *found != list) {
            throw Error(d.path + " cannot be merged: its files have rows in " + tables_said(*found) + " or in " +
                        tables_said(list));
        }
        found = std::move(list);
    }
    if (rc != SQLITE_DONE) fail(d, "read");
    return found;
}

// The table list of the databases merged so far, and the one that said it.
struct MergedList {
    std::optional<std::string> list;
    std::string from;
};

// Refuses `d` where its files have rows in other tables than those of the
// databases before it.
void check_table_list(const Database& d, const TableList& tables, MergedList& merged) {
    std::optional<std::string> list = table_list_of(d, tables);
    if (!list) return;
    if (!merged.list) {
        merged = {list, d.path};
    } else if (*merged.list != *list) {
        throw Error(d.path + " cannot be merged with " + merged.from + ": its files have rows in " + tables_said(*list) +
                    ", those of " + merged.from + " in " + tables_said(*merged.list));
    }
}

// Whether two rows of `file` say the same after their file_id.
bool same_file_row(sqlite3_stmt* a, sqlite3_stmt* b) {
    int n = sqlite3_column_count(a);
    if (n != sqlite3_column_count(b)) return false;
    for (int c = 1; c < n; ++c) {
        if (sqlite3_column_type(a, c) != sqlite3_column_type(b, c)) return false;
        int size = sqlite3_column_bytes(a, c);
        const void* x = sqlite3_column_blob(a, c);
        const void* y = sqlite3_column_blob(b, c);
        if (size != sqlite3_column_bytes(b, c) || (size > 0 && std::memcmp(x, y, static_cast<std::size_t>(size)) != 0)) {
            return false;
        }
    }
    return true;
}

// What the output holds of shard `s`: nothing (false), or every file of it
// as it is (true: merged before); any other share is refused. An input in
// a shard before it (`seen`) is refused too.
bool merged_before(const Database& out, const Database& s, std::unordered_map<std::string, std::size_t>& seen,
                   std::span<const std::string> names, std::size_t index) {
    Statement files{prepare(s, "SELECT * FROM file ORDER BY file_id", "read")};
    Statement there{prepare(out, "SELECT * FROM file WHERE resolved_path = ?1", "read")};
    std::size_t count = 0, held = 0;
    std::string held_one;
    int rc;
    while ((rc = sqlite3_step(files.s)) == SQLITE_ROW) {
        ++count;
        const unsigned char* text = sqlite3_column_text(files.s, 2);
        std::string resolved = text ? reinterpret_cast<const char*>(text) : "";
        auto [at, added] = seen.try_emplace(resolved, index);
        if (!added) {
            throw Error("the input " + one_line(resolved) + " is in both " + names[at->second] + " and " + s.path);
        }
        sqlite3_bind_text(there.s, 1, resolved.data(), static_cast<int>(resolved.size()), SQLITE_STATIC);
        int found = sqlite3_step(there.s);
        if (found == SQLITE_ROW) {
            if (!same_file_row(files.s, there.s)) {
                throw Error("the input " + one_line(resolved) + " is in both " + s.path + " and " + out.path);
            }
            if (held++ == 0) held_one = resolved;
        } else if (found != SQLITE_DONE) {
            fail(out, "read");
        }
        sqlite3_reset(there.s);
    }
    if (rc != SQLITE_DONE) throw shard_error(s);
    if (held > 0 && held < count) {
        throw Error("the input " + one_line(held_one) + " is in both " + s.path + " and " + out.path);
    }
    return count > 0 && held == count;
}

// Rows of a shard's table held for one insert of many: their values, each
// a copy of its own (the shard's statement moves on), freed with them.
struct HeldRows {
    std::vector<std::int64_t> ids;
    std::vector<sqlite3_value*> values;  // width - 1 a row: the columns after file_id
    ~HeldRows() { clear(); }
    void clear() {
        for (sqlite3_value* v : values) sqlite3_value_free(v);
        values.clear();
        ids.clear();
    }
};

// Binds `rows` held rows from row `first` on to `s` and runs it once.
void insert_held(Database& d, sqlite3_stmt* s, const HeldRows& held, std::size_t first, std::size_t rows, int width) {
    const auto w = static_cast<std::size_t>(width - 1);
    for (std::size_t r = 0; r < rows; ++r) {
        int at = static_cast<int>(r) * width;
        if (sqlite3_bind_int64(s, at + 1, held.ids[first + r]) != SQLITE_OK) fail(d, "write");
        for (std::size_t c = 0; c < w; ++c) {
            if (sqlite3_bind_value(s, at + 2 + static_cast<int>(c), held.values[(first + r) * w + c]) != SQLITE_OK) {
                fail(d, "write");
            }
        }
    }
    step(d, s);
}

// Copies every row of table `table` of shard `s` into the output's open
// transaction, file ids moved by `offset`: rows_an_insert rows an insert
// through `many` (where given), the last ones one by one through `one`.
void copy_table(Database& d, const Database& s, const std::string& table, int width, std::int64_t offset,
                sqlite3_stmt* one, sqlite3_stmt* many) {
    Statement rows{prepare(s, "SELECT * FROM " + quoted(table) + " ORDER BY 1" + (many ? ", 2" : ""), "read")};
    if (sqlite3_column_count(rows.s) != width) throw Error(s.path + " cannot be merged: its table " + table + " is not of this version");
    HeldRows held;
    int rc;
    while ((rc = sqlite3_step(rows.s)) == SQLITE_ROW) {
        held.ids.push_back(sqlite3_column_int64(rows.s, 0) + offset);
        for (int c = 1; c < width; ++c) {
            sqlite3_value* v = sqlite3_value_dup(sqlite3_column_value(rows.s, c));
            if (!v) throw Error("cannot merge " + s.path + ": out of memory");
            held.values.push_back(v);
        }
        if (!many || held.ids.size() == rows_an_insert) {
            insert_held(d, many ? many : one, held, 0, held.ids.size(), width);
            held.clear();
        }
    }
    if (rc != SQLITE_DONE) throw shard_error(s);
    for (std::size_t r = 0; r < held.ids.size(); ++r) insert_held(d, one, held, r, 1, width);
}

// The smallest and the largest file id of the rows of `d`'s `file` and
// tables in schema `db` ("main" or an attached one); none without rows.
std::optional<std::pair<std::int64_t, std::int64_t>> file_id_span(const Database& d, const std::string& db) {
    std::string sql = "SELECT min(a), max(b) FROM (SELECT min(file_id) AS a, max(file_id) AS b FROM " + quoted(db) + ".file";
    for (const SqlTable& t : d.schema.tables) {
        sql += " UNION ALL SELECT min(file_id), max(file_id) FROM " + quoted(db) + "." + quoted(t.name);
    }
    Statement st{prepare(d, sql + ")", "read")};
    if (sqlite3_step(st.s) != SQLITE_ROW) fail(d, "read");
    if (sqlite3_column_type(st.s, 0) == SQLITE_NULL) return std::nullopt;
    return std::pair{sqlite3_column_int64(st.s, 0), sqlite3_column_int64(st.s, 1)};
}

// Whether a row of the output's `file` or tables has a file id from `low`
// to `high`.
bool file_ids_taken(const Database& d, std::int64_t low, std::int64_t high) {
    const std::string range = " WHERE file_id BETWEEN " + std::to_string(low) + " AND " + std::to_string(high);
    std::string sql = "SELECT EXISTS (SELECT 1 FROM main.file" + range + ")";
    for (const SqlTable& t : d.schema.tables) sql += " OR EXISTS (SELECT 1 FROM main." + quoted(t.name) + range + ")";
    return single_integer(d, sql) != 0;
}

// The shard's rows of `table` (columns `columns`, file_id first) into the
// output, file ids moved by `offset`, as the attached shard `alias` holds
// them: in key order, where a table that is still empty takes them as
// they are stored, and the others append them to their b-tree.
void copy_attached_table(Database& d, const Shard& s, const std::string& alias, const std::string& table,
                         const std::vector<std::string>& columns, std::int64_t offset) {
    std::string select = "*";
    if (offset != 0) {
        select = "file_id + " + std::to_string(offset);
        for (std::size_t c = 1; c < columns.size(); ++c) select += ", " + quoted(columns[c]);
    }
    std::string sql = "INSERT INTO main." + quoted(table) + " SELECT " + select + " FROM " + quoted(alias) + "." + quoted(table);
    if (sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return;
    int code = sqlite3_errcode(d.db) & 0xff;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) throw Error(s.db.path + " is damaged: " + why(d.db));
    fail(d, "write");
}

// Copies every row of shard `s` into the output's open transaction: its
// file ids kept where no row there has one of them (a shard numbered in a
// range of its own), else moved to follow the largest there. Through the
// output's connection where the shard is attached as `alias`, else (no
// alias) through the shard's own connection.
void copy_shard(Database& d, const Shard& s, const std::string& alias) {
    const DatabaseSchema& schema = d.schema;
    auto span = reading(s.db, [&] { return file_id_span(s.db, "main"); });
    if (!span) return;
    std::int64_t offset = 0;
    if (file_ids_taken(d, span->first, span->second)) {
        auto there = file_id_span(d, "main");
        offset = there->second - span->first + 1;
    }
    if (alias.empty()) {
        copy_table(d, s.db, "file", static_cast<int>(schema.file_columns.size()) + 3, offset, d.insert_file, nullptr);
        for (std::size_t t = 0; t < schema.tables.size(); ++t) {
            copy_table(d, s.db, schema.tables[t].name, static_cast<int>(schema.tables[t].columns.size()) + 2, offset,
                       d.insert_rows[t], d.insert_many[t]);
        }
        return;
    }
    copy_attached_table(d, s, alias, "file", file_column_names(schema), offset);
    for (const SqlTable& t : schema.tables) copy_attached_table(d, s, alias, t.name, table_column_names(t), offset);
}

// The most of a shard read through a map of its file: SQLite's own bound.
constexpr std::int64_t shard_map_bytes = 0x7fff0000;

// Attaches (or detaches) the shard `s` to the output's connection as `alias`.
void attach(const Database& d, const Shard* s, const std::string& alias) {
    Statement st{prepare(d, s ? "ATTACH ?1 AS ?2" : "DETACH ?2")};
    if (s) sqlite3_bind_text(st.s, 1, s->uri.data(), static_cast<int>(s->uri.size()), SQLITE_STATIC);
    sqlite3_bind_text(st.s, 2, alias.data(), static_cast<int>(alias.size()), SQLITE_STATIC);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        if (s) throw shard_error(s->db);
        fail(d, "write");
    }
    // A shard is read through a map of its file, not copied page by page
    // from the system's cache: a third of a merge's time went to those copies.
    if (s) exec(d, "PRAGMA " + quoted(alias) + ".mmap_size = " + std::to_string(shard_map_bytes));
}

// The output a merge writes: the database at `out`, or where it is new, a
// file of its own beside it, renamed into place once the merge is whole and
// removed (with SQLite's files of it) when it is not.
struct MergeOutput {
    std::string path;   // what is opened
    std::string final;  // where it goes; empty: `path` is the output itself
    bool done = false;
    ~MergeOutput() {
        if (final.empty() || done) return;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
    }
};

// Puts the merged new output in place, never over a file that appeared
// there meanwhile.
void rename_output(const MergeOutput& m) {
    if (::renameat2(AT_FDCWD, m.path.c_str(), AT_FDCWD, m.final.c_str(), RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        // No flags on this file system: a hard link never replaces either.
        if (::link(m.path.c_str(), m.final.c_str()) == 0) {
            ::unlink(m.path.c_str());
            return;
        }
        err = errno;
    }
    if (err == EEXIST) throw Error("cannot merge into " + m.final + ": it was made by another run meanwhile");
    throw Error("cannot merge into " + m.final + ": " + std::strerror(err));
}

}  // namespace

std::vector<std::string> merge_databases(const std::string& out, std::span<const std::string> shards,
                                         const DatabaseSchema& schema, const TableList& tables) {
    configure_sqlite();
    // 1. Every shard checked, read-only, before anything is written.
    struct stat out_st {};
    bool out_exists = ::stat(out.c_str(), &out_st) == 0;
    std::vector<Shard> open;
    std::vector<ShardId> given;
    MergedList merged_list;
    for (const std::string& name : shards) {
        open.push_back(open_shard(name, schema, out_exists ? &out_st : nullptr, given));
    }

    // 2. The output: the one there, or a new one under a name of its own.
    //    A WAL left beside a missing output would be read into the new one.
    MergeOutput target{out, "", false};
    struct stat wal {};
    if (!out_exists && ::stat((out + "-wal").c_str(), &wal) == 0) {
        throw Error("cannot merge into " + out + ": " + out + "-wal is there without its database; remove it first");
    }
    if (!out_exists) {
        target.final = out;
        target.path = out + ".merging-XXXXXX";
        int fd = ::mkstemp(target.path.data());
        if (fd < 0) throw Error("cannot write database " + out + ": " + std::strerror(errno));
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
        ::close(fd);
    }
    std::vector<std::string> skipped;
    {
        // Opened by a URI of its path, so that the shards can be attached
        // by theirs.
        Database d = open_database_as(target.path, file_uri(target.path), true, schema, {});
        d.path = out;
        // 3. No input twice: a shard the output holds whole was merged
        //    before. The files of the output and of every shard have rows
        //    in the same tables.
        check_table_list(d, tables, merged_list);
        for (const Shard& s : open) reading(s.db, [&] { check_table_list(s.db, tables, merged_list); });
        std::unordered_map<std::string, std::size_t> seen;
        std::vector<const Shard*> to_copy;
        for (std::size_t k = 0; k < open.size(); ++k) {
            bool before = reading(open[k].db, [&] { return merged_before(d, open[k].db, seen, shards, k); });
            if (before) {
                skipped.push_back(shards[k]);
            } else {
                to_copy.push_back(&open[k]);
            }
        }
        // 4. The rest, attached as many at a time as SQLite attaches to one
        //    connection. Into a new output, each such group in a
        //    transaction of its own: the output is renamed into place once
        //    whole. Into the one there, all in one transaction: the shards
        //    past the first group through their own connections.
        const std::size_t at_once = static_cast<std::size_t>(std::max(1, sqlite3_limit(d.db, SQLITE_LIMIT_ATTACHED, -1)));
        // A new output is written once, without a log: where the merge fails,
        // it is removed whatever it holds. It is a database in WAL mode again
        // once whole.
        const bool fresh = !target.final.empty();
        if (fresh) exec(d, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF");
        std::size_t from = 0;
        do {
            std::size_t attached = std::min(at_once, to_copy.size() - from);
            std::size_t until = fresh ? from + attached : to_copy.size();
            for (std::size_t k = 0; k < attached; ++k) attach(d, to_copy[from + k], "shard" + std::to_string(k));
            exec(d, "BEGIN IMMEDIATE");
            d.in_file = true;
            for (std::size_t k = from; k < until; ++k) {
                copy_shard(d, *to_copy[k], k - from < attached ? "shard" + std::to_string(k - from) : "");
            }
            commit(d);
            for (std::size_t k = 0; k < attached; ++k) attach(d, nullptr, "shard" + std::to_string(k));
            from = until;
        } while (from < to_copy.size());
        if (fresh) exec(d, "PRAGMA synchronous = NORMAL; PRAGMA journal_mode = WAL");
        // The output alone holds the shards once merged: no log beside it.
        checkpoint(d);
    }
    if (!target.final.empty()) rename_output(target);
    target.done = true;
    return skipped;
}

}  // namespace tactrel
