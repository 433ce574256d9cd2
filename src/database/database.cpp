#include "database/database.hpp"

#include <sqlite3.h>

#include <charconv>
#include <utility>

#include "error.hpp"

namespace tactrel {
namespace {

// How long a writer waits for another one (a worker of the same batch) to
// commit its file: a file's transaction takes milliseconds to seconds.
constexpr int busy_milliseconds = 10 * 60 * 1000;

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
// a text, an empty one is NULL.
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
        rc = sqlite3_bind_text(s, at, b, static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) fail(d, "write");
}

void step(const Database& d, sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) fail(d, "write");
}

// The fields of the CSV line at `p`, up to its end; `p` ends past the line.
// A field in double quotes holds commas, line breaks and doubled quotes.
void csv_fields(const char*& p, const char* end, std::vector<std::string>& fields, std::size_t& count) {
    count = 0;
    for (;;) {
        if (count == fields.size()) fields.emplace_back();
        std::string& f = fields[count++];
        f.clear();
        if (p < end && *p == '"') {
            for (++p; p < end; ++p) {
                if (*p == '"') {
                    if (p + 1 < end && p[1] == '"') {
                        ++p;
                    } else {
                        ++p;
                        break;
                    }
                }
                f.push_back(*p);
            }
        }
        while (p < end && *p != ',' && *p != '\n' && *p != '\r') f.push_back(*p++);
        if (p < end && *p == ',') {
            ++p;
            continue;
        }
        if (p < end && *p == '\r') ++p;
        if (p < end && *p == '\n') ++p;
        return;
    }
}

void commit(Database& d) {
    d.in_file = false;
    exec(d, "COMMIT");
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
    std::swap(schema, other.schema);
    std::swap(in_file, other.in_file);
    return *this;
}

Database::~Database() {
    sqlite3_finalize(insert_file);
    for (sqlite3_stmt* s : insert_rows) sqlite3_finalize(s);
    // A transaction not committed is rolled back as the connection closes.
    sqlite3_close_v2(db);
}

Database open_database(const std::string& path, const DatabaseSchema& schema) {
    Database d;
    d.path = path;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &d.db, flags, nullptr) != SQLITE_OK) fail(d, "open");
    sqlite3_busy_timeout(d.db, busy_milliseconds);
    sqlite3_extended_result_codes(d.db, 1);
    // WAL: readers never wait for the writer, and a transaction cut off by
    // kill -9 is rolled back at the next open. NORMAL sync loses at most the
    // last commits on a power cut, never the database.
    exec(d, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = OFF;", "open");
    // A file's rows in pages of its own: a cache of 64 MB keeps the indexes'
    // last pages at hand.
    exec(d, "PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY;", "open");

    // 1. The schema, made by the first of several writers to get here.
    exec(d, "BEGIN IMMEDIATE", "open");
    if (single_integer(d, "SELECT count(*) FROM sqlite_schema") == 0) create_schema(d, schema);
    std::string mismatch = schema_mismatch(d, "main", schema);
    exec(d, "COMMIT", "open");
    if (!mismatch.empty()) throw Error("cannot open database " + path + ": " + mismatch);

    // 2. The inserts.
    std::string sql = "INSERT INTO file VALUES (?1, ?2";
    for (std::size_t i = 0; i < schema.file_columns.size(); ++i) sql += ", ?" + std::to_string(i + 3);
    d.insert_file = prepare(d, sql + ")");
    for (const SqlTable& t : schema.tables) {
        sql = "INSERT INTO " + quoted(t.name) + " VALUES (?1, ?2";
        for (std::size_t i = 0; i < t.columns.size(); ++i) sql += ", ?" + std::to_string(i + 3);
        d.insert_rows.push_back(prepare(d, sql + ")"));
    }
    d.schema = schema;
    return d;
}

std::int64_t begin_file(Database& d) {
    exec(d, "BEGIN IMMEDIATE");
    d.in_file = true;
    return single_integer(d, "SELECT coalesce(max(file_id), 0) + 1 FROM file");
}

void put_csv_rows(Database& d, std::size_t table, std::int64_t file_id, std::string_view csv) {
    sqlite3_stmt* s = d.insert_rows.at(table);
    const std::vector<SqlColumn>& columns = d.schema.tables[table].columns;
    const std::size_t width = columns.size();
    std::vector<std::string> fields;
    std::size_t count = 0;
    const char* p = csv.data();
    const char* end = p + csv.size();
    while (p < end) {
        csv_fields(p, end, fields, count);
        // Cells past the table's last column belong to it, as the file has them.
        while (count > width + 1 && width > 0) {
            fields[count - 2] += "," + fields[count - 1];
            --count;
        }
        if (sqlite3_bind_int64(s, 1, file_id) != SQLITE_OK) fail(d, "write");
        bind(d, s, 2, fields[0], SqlType::integer);
        for (std::size_t c = 0; c < width; ++c) {
            std::string_view cell = c + 1 < count ? std::string_view(fields[c + 1]) : std::string_view();
            bind(d, s, static_cast<int>(c + 3), cell, columns[c].type);
        }
        step(d, s);
    }
}

void end_file(Database& d, std::int64_t file_id, std::string_view path, std::span<const std::string> values) {
    remove_rows_of(d, path);
    sqlite3_stmt* s = d.insert_file;
    if (sqlite3_bind_int64(s, 1, file_id) != SQLITE_OK ||
        sqlite3_bind_text(s, 2, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        fail(d, "write");
    }
    const std::vector<SqlColumn>& columns = d.schema.file_columns;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        std::string_view value = c < values.size() ? std::string_view(values[c]) : std::string_view();
        bind(d, s, static_cast<int>(c + 3), value, columns[c].type);
    }
    step(d, s);
    commit(d);
}

void abandon_file(Database& d) {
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
