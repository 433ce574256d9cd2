#include "database/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <utility>

#include <unistd.h>

#include "error.hpp"

namespace tactrel {
namespace {

// How long a writer waits for another one (a worker of the same batch) to
// commit its file: a file's transaction takes milliseconds to seconds.
constexpr int busy_milliseconds = 10 * 60 * 1000;

// Waits for the other writer's commit a millisecond at a time, up to
// busy_milliseconds (or longer, where the sleeps oversleep). SQLite's own
// wait sleeps up to 100 ms between tries: the worker would idle long
// after the commit it waits for, and two workers take turns at every file.
int wait_for_writer(void*, int tries) {
    if (tries >= busy_milliseconds) return 0;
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
        case SqlType::text: return "TEXT";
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

std::int64_t single_integer(const Database& d, const std::string& sql) {
    Statement st{prepare(d, sql, "read")};
    if (sqlite3_step(st.s) != SQLITE_ROW) fail(d, "read");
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
    std::vector<std::string> names = {"file_id", "path"};
    for (const SqlColumn& c : schema.file_columns) names.push_back(c.name);
    return names;
}

std::vector<std::string> table_column_names(const SqlTable& t) {
    std::vector<std::string> names = {"file_id", "row"};
    for (const SqlColumn& c : t.columns) names.push_back(c.name);
    return names;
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

void create_schema(const Database& d, const DatabaseSchema& schema) {
    std::string sql = "CREATE TABLE file (file_id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE";
    for (const SqlColumn& c : schema.file_columns) sql += ", " + (quoted(c.name) + " " + type_name(c.type));
    sql += ");\n";
    for (const SqlTable& t : schema.tables) {
        // Keyed by (file_id, row) with no rowid: one b-tree a table, and a
        // file's rows, which come in that order, are appended to it.
        sql += "CREATE TABLE " + quoted(t.name) + " (file_id INTEGER NOT NULL REFERENCES file(file_id), row INTEGER NOT NULL";
        for (const SqlColumn& c : t.columns) sql += ", " + (quoted(c.name) + " " + type_name(c.type));
        sql += ", PRIMARY KEY (file_id, row)) WITHOUT ROWID;\n";
    }
    sql += "PRAGMA user_version = " + std::to_string(database_schema_version) + ";\n";
    exec(d, sql);
}

// Binds `text` as a value of type `t`: a text that is no such number stays
// a text, an empty one is NULL. The text is bound where it is: it stays
// there until the row's insert has run.
void bind(const Database& d, sqlite3_stmt* s, int at, std::string_view text, SqlType t) {
    int rc = SQLITE_OK;
    const char* b = text.data();
    const char* e = b + text.size();
    if (text.empty()) {
        rc = sqlite3_bind_null(s, at);
    } else if (std::int64_t i = 0; (t == SqlType::integer || t == SqlType::any) && std::from_chars(b, e, i).ptr == e) {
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

// The cells of one CSV line, read in place: each a view of the line's own
// text, or of `scratch` where quotes had to be undone. A cell in double
// quotes holds commas, line breaks and doubled quotes. The texts in
// `scratch` stay until clear(): until the insert of the rows they are in.
struct CsvLine {
    std::vector<std::string_view> cells;
    std::deque<std::string> scratch;  // a deque: a new text never moves the ones before it
    std::size_t used = 0;

    std::string& new_scratch() {
        if (used == scratch.size()) scratch.emplace_back();
        std::string& s = scratch[used++];
        s.clear();
        return s;
    }
};

bool ends_cell(const char* p, const char* end) { return p == end || *p == ',' || *p == '\n' || *p == '\r'; }

// The quoted cell at `p` (past its opening quote), up to the end of the
// cell; `p` ends there.
std::string_view quoted_cell(const char*& p, const char* end, CsvLine& line) {
    const char* b = p;
    while (p < end && !(*p == '"' && !(p + 1 < end && p[1] == '"'))) p += *p == '"' ? 2 : 1;
    const char* e = std::min(p, end);
    if (p < end) ++p;
    if (std::find(b, e, '"') == e && ends_cell(p, end)) return {b, static_cast<std::size_t>(e - b)};
    // Doubled quotes, or text after the closing quote: the cell's text is built.
    std::string& s = line.new_scratch();
    for (const char* q = b; q < e; ++q) {
        s.push_back(*q);
        if (*q == '"') ++q;
    }
    while (!ends_cell(p, end)) s.push_back(*p++);
    return s;
}

// Reads the CSV line at `p` into `line`; `p` ends past the line.
void read_csv_line(const char*& p, const char* end, CsvLine& line) {
    line.cells.clear();
    for (;;) {
        if (p < end && *p == '"') {
            ++p;
            line.cells.push_back(quoted_cell(p, end, line));
        } else {
            const char* b = p;
            while (!ends_cell(p, end)) ++p;
            line.cells.emplace_back(b, static_cast<std::size_t>(p - b));
        }
        if (p < end && *p == ',') {
            ++p;
            continue;
        }
        if (p < end && *p == '\r') ++p;
        if (p < end && *p == '\n') ++p;
        return;
    }
}

// Binds the row in `line` to `s` from parameter `at` on: file_id, row, the
// columns; cells past the last column go into it, joined by commas.
void bind_row(const Database& d, sqlite3_stmt* s, int at, const std::vector<SqlColumn>& columns, CsvLine& line) {
    const std::size_t width = columns.size();
    std::vector<std::string_view>& cells = line.cells;
    if (cells.size() > width + 1 && width > 0) {
        std::string& joined = line.new_scratch();
        for (std::size_t c = width; c < cells.size(); ++c) {
            if (c > width) joined.push_back(',');
            joined.append(cells[c]);
        }
        cells.resize(width + 1);
        cells[width] = joined;
    }
    if (sqlite3_bind_int64(s, at, d.file_id) != SQLITE_OK) fail(d, "write");
    bind(d, s, at + 1, cells[0], SqlType::integer);
    for (std::size_t c = 0; c < width; ++c) {
        std::string_view cell = c + 1 < cells.size() ? cells[c + 1] : std::string_view();
        bind(d, s, at + 2 + static_cast<int>(c), cell, columns[c].type);
    }
}

// Puts the rows of `csv` into table `table` of the open transaction:
// rows_an_insert at a time, the last ones one by one.
void insert_rows(Database& d, std::size_t table, std::string_view csv) {
    const std::vector<SqlColumn>& columns = d.schema.tables[table].columns;
    const int row_width = static_cast<int>(columns.size()) + 2;
    CsvLine line;
    const char* p = csv.data();
    const char* end = p + csv.size();
    while (p < end) {
        // 1. Rows as they fit into one insert of many, while the text has
        //    that many lines left.
        const char* start = p;
        std::size_t lines = 0;
        for (const char* q = p; q < end && lines < rows_an_insert; ++lines) {
            q = std::find(q, end, '\n');
            if (q < end) ++q;
        }
        // (A line break inside quotes counts as a line here: then fewer than
        // rows_an_insert rows may be left, and they go one by one below.)
        if (lines == rows_an_insert) {
            sqlite3_stmt* many = d.insert_many[table];
            line.used = 0;
            std::size_t rows = 0;
            for (; rows < rows_an_insert && p < end; ++rows) {
                read_csv_line(p, end, line);
                bind_row(d, many, 1 + static_cast<int>(rows) * row_width, columns, line);
            }
            if (rows == rows_an_insert) {
                step(d, many);
                continue;
            }
            p = start;
        }
        // 2. The rest, one by one.
        sqlite3_stmt* one = d.insert_rows[table];
        while (p < end) {
            line.used = 0;
            read_csv_line(p, end, line);
            bind_row(d, one, 1, columns, line);
            step(d, one);
        }
    }
}

// Opens the file's transaction, takes its file_id and puts the rows that
// waited for it.
void open_file_transaction(Database& d) {
    exec(d, "BEGIN IMMEDIATE");
    d.in_file = true;
    d.file_id = single_integer(d, "SELECT coalesce(max(file_id), 0) + 1 FROM file");
    std::size_t at = 0;
    for (const PendingRows::Part& part : d.pending.parts) {
        insert_rows(d, part.table, std::string_view(d.pending.text).substr(at, part.end - at));
        at = part.end;
    }
    d.pending.text.clear();
    d.pending.parts.clear();
}

void commit(Database& d) {
    d.in_file = false;
    exec(d, "COMMIT");
}

// Lets go of the rows that waited, and of their memory after a large file.
void forget_pending(Database& d) {
    if (d.pending.text.capacity() > d.pending_bound / 8) d.pending.text = std::string();
    d.pending.text.clear();
    d.pending.parts.clear();
}

// Removes the rows of the file at `path`, inside the open transaction; false
// when there was none.
bool remove_rows_of(Database& d, std::string_view path) {
    std::int64_t id = 0;
    {
        Statement st{prepare(d, "SELECT file_id FROM file WHERE path = ?1")};
        sqlite3_bind_text(st.s, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st.s) == SQLITE_ROW) id = sqlite3_column_int64(st.s, 0);
    }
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
    std::swap(schema, other.schema);
    std::swap(in_file, other.in_file);
    std::swap(file_id, other.file_id);
    std::swap(pending, other.pending);
    std::swap(pending_bound, other.pending_bound);
    return *this;
}

Database::~Database() {
    sqlite3_finalize(insert_file);
    for (sqlite3_stmt* s : insert_rows) sqlite3_finalize(s);
    for (sqlite3_stmt* s : insert_many) sqlite3_finalize(s);
    // A transaction not committed is rolled back as the connection closes.
    sqlite3_close_v2(db);
}

Database open_database(const std::string& path, const DatabaseSchema& schema) {
    configure_sqlite();
    Database d;
    d.path = path;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &d.db, flags, nullptr) != SQLITE_OK) fail(d, "open");
    sqlite3_busy_handler(d.db, wait_for_writer, nullptr);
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

    // 1. The schema, made by the first of several writers to get here.
    exec(d, "BEGIN IMMEDIATE", "open");
    if (single_integer(d, "SELECT count(*) FROM sqlite_schema") == 0) create_schema(d, schema);
    std::string mismatch = schema_mismatch(d, "main", schema);
    bool ours = single_integer(d, "PRAGMA main.user_version") != 0;
    exec(d, "COMMIT", "open");
    // A database this program made carries its schema version; one without
    // (version 0) and with tables of its own is another program's.
    if (!mismatch.empty() && !ours) {
        throw Error(path + " is no tactrel database (it has other tables): give a new file or one this program made");
    }
    if (!mismatch.empty()) throw Error("cannot open database " + path + ": " + mismatch);

    // 2. The inserts.
    std::string sql = "INSERT INTO file VALUES (?1, ?2";
    for (std::size_t i = 0; i < schema.file_columns.size(); ++i) sql += ", ?" + std::to_string(i + 3);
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
    d.schema = schema;
    return d;
}

void begin_file(Database& d) {
    abandon_file(d);
}

void put_csv_rows(Database& d, std::size_t table, std::string_view csv) {
    if (d.in_file) return insert_rows(d, table, csv);
    if (d.pending.text.size() + csv.size() > d.pending_bound) {
        open_file_transaction(d);
        return insert_rows(d, table, csv);
    }
    d.pending.text.append(csv);
    d.pending.parts.push_back({table, d.pending.text.size()});
}

std::int64_t end_file(Database& d, std::string_view path, std::span<const std::string> values) {
    if (!d.in_file) open_file_transaction(d);
    remove_rows_of(d, path);
    sqlite3_stmt* s = d.insert_file;
    if (sqlite3_bind_int64(s, 1, d.file_id) != SQLITE_OK ||
        sqlite3_bind_text(s, 2, path.data(), static_cast<int>(path.size()), SQLITE_STATIC) != SQLITE_OK) {
        fail(d, "write");
    }
    const std::vector<SqlColumn>& columns = d.schema.file_columns;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        std::string_view value = c < values.size() ? std::string_view(values[c]) : std::string_view();
        bind(d, s, static_cast<int>(c + 3), value, columns[c].type);
    }
    step(d, s);
    commit(d);
    forget_pending(d);
    return d.file_id;
}

void abandon_file(Database& d) {
    forget_pending(d);
    if (!d.in_file) return;
    d.in_file = false;
    sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool remove_file(Database& d, std::string_view path) {
    exec(d, "BEGIN IMMEDIATE");
    d.in_file = true;
    bool removed = remove_rows_of(d, path);
    commit(d);
    return removed;
}

std::vector<FileRecord> file_records(Database& d) {
    std::string sql = "SELECT file_id, path";
    for (const SqlColumn& c : d.schema.file_columns) sql += ", " + quoted(c.name);
    Statement st{prepare(d, sql + " FROM file ORDER BY file_id", "read")};
    std::vector<FileRecord> out;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        FileRecord r;
        r.file_id = sqlite3_column_int64(st.s, 0);
        r.path = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 1));
        for (int c = 2; c < sqlite3_column_count(st.s); ++c) {
            const unsigned char* v = sqlite3_column_text(st.s, c);
            r.values.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
        }
        out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) fail(d, "read");
    return out;
}

void merge_databases(const std::string& out, std::span<const std::string> shards, const DatabaseSchema& schema) {
    Database d = open_database(out, schema);
    for (const std::string& shard : shards) {
        auto refuse = [&](const std::string& why) {
            throw Error("cannot merge " + shard + " into " + out + ": " + why);
        };
        {
            Statement attach{prepare(d, "ATTACH DATABASE ?1 AS shard", "read")};
            sqlite3_bind_text(attach.s, 1, shard.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(attach.s) != SQLITE_DONE) refuse(why(d.db));
        }
        struct Detaches {
            Database& d;
            ~Detaches() { sqlite3_exec(d.db, "DETACH DATABASE shard", nullptr, nullptr, nullptr); }
        } detaches{d};
        if (single_integer(d, "SELECT count(*) FROM shard.sqlite_schema") == 0) refuse("it is no database of tactrel");
        std::string mismatch = schema_mismatch(d, "shard", schema);
        if (!mismatch.empty()) refuse(mismatch);

        // 1. One transaction a shard: the output holds it whole or not at all.
        exec(d, "BEGIN IMMEDIATE");
        d.in_file = true;
        {
            Statement twice{prepare(d, "SELECT path FROM shard.file JOIN main.file USING (path) LIMIT 1", "read")};
            if (sqlite3_step(twice.s) == SQLITE_ROW) {
                std::string path = reinterpret_cast<const char*>(sqlite3_column_text(twice.s, 0));
                abandon_file(d);
                refuse("the input " + one_line(path) + " is in both");
            }
        }
        // 2. New file ids after the output's last, in the shard's order.
        std::string offset =
            std::to_string(single_integer(d, "SELECT coalesce(max(file_id), 0) FROM main.file") -
                           single_integer(d, "SELECT coalesce(min(file_id), 1) - 1 FROM shard.file"));
        std::string sql;
        auto copy = [&](const std::string& table, const std::vector<std::string>& names) {
            std::string list;
            for (std::size_t i = 1; i < names.size(); ++i) list += ", " + quoted(names[i]);
            sql += "INSERT INTO main." + quoted(table) + " SELECT file_id + " + offset + list + " FROM shard." +
                   quoted(table) + " ORDER BY file_id;\n";
        };
        copy("file", file_column_names(schema));
        for (const SqlTable& t : schema.tables) copy(t.name, table_column_names(t));
        exec(d, sql);
        commit(d);
    }
}

}  // namespace tactrel
