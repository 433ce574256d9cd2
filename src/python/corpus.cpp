// tactrel.read_database: one table of a corpus database as a DataFrame of
// the names and dtypes tactrel.read gives, plus the file each row is of.

#include <sqlite3.h>

#include <charconv>
#include <memory>

#include "batch/corpus_database.hpp"
#include "database/database.hpp"
#include "error.hpp"
#include "events/csv_rows.hpp"
#include "python/binding.hpp"

namespace tactrel::python {

namespace {

using K = ColumnKind;
// The leading columns of every frame: file_id, then path only with with_path, then row, which
// read_database later moves out into the index.
constexpr Column file_id_column{"file_id", "file_id", K::integer, "the file the row is of", ""};
constexpr Column path_column{"path", "path", K::text, "that file's path", ""};
constexpr Column row_column{"row", "row", K::integer, "the row's number in its file's table", ""};

// Deleters for unique_ptr, so the connection is closed and the statement finalized on every way
// out, including the throws from fail and bind_params; unique_ptr calls them only for a non-null
// pointer.
struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinishStatement {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// db is null only when sqlite3_open_v2 could not allocate a handle; then no error message exists
// to read, so "out of memory" is given.
[[noreturn]] void fail(const std::string& path, sqlite3* db) {
    throw Error("cannot read database " + path + ": " + one_line(db ? sqlite3_errmsg(db) : "out of memory"));
}

// A path as the path part of a file: URI, its bytes other than letters,
// digits and "/-._~" percent-encoded.
std::string uri_of(const std::string& path) {
    // For example, "/data/my db.sqlite" becomes "file:/data/my%20db.sqlite". With SQLITE_OPEN_URI
    // a '?', '#' or '%' would otherwise be read as URI syntax. Bytes from 0x80 up are taken
    // unsigned, so they encode as two hex digits too.
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (char byte : path) {
        auto c = static_cast<unsigned char>(byte);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("/-._~").find(byte) != std::string_view::npos;
        if (plain) {
            out.push_back(byte);
        } else {
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return out;
}

// Opened read-only, never made, no link followed, as the command opens one.
std::unique_ptr<sqlite3, CloseDatabase> open_read_only(const std::string& path) {
    sqlite3* db = nullptr;
    // No SQLITE_OPEN_CREATE, so a missing file is an error, never made. NOFOLLOW refuses a
    // symbolic link. URI is needed because uri_of builds one. NOMUTEX fits a connection used by
    // one thread at a time.
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(uri_of(path).c_str(), &db, flags, nullptr);
    // The handle is owned before rc is checked because sqlite3_open_v2 may hand back a handle even
    // on failure. fail reads its message before unwinding closes it.
    std::unique_ptr<sqlite3, CloseDatabase> held(db);
    if (rc != SQLITE_OK) fail(path, db);
    // While another connection holds a lock, a read waits up to 10000 ms rather than failing at
    // once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 10000);
    return held;
}

void check_schema(const std::string& path, sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) != SQLITE_OK) fail(path, db);
    std::unique_ptr<sqlite3_stmt, FinishStatement> held(s);
    if (sqlite3_step(s) != SQLITE_ROW) fail(path, db);
    std::int64_t version = sqlite3_column_int64(s, 0);
    if (version != database_schema_version) {
        throw Error(path + " is no database of tactrel of schema version " + std::to_string(database_schema_version) +
                    " (it says " + std::to_string(version) + ")");
    }
}

// Collects every Python name while searching, so a miss can list them all in the ValueError.
const TableDescription& table_named(const std::string& name) {
    std::string known;
    for (const TableDescription& d : tables) {
        if (python_name(d) == name) return d;
        known += (known.empty() ? "" : ", ") + python_name(d);
    }
    throw py::value_error("table must be one of " + known + ", not \"" + name + "\"");
}

// The query: the table's rows, in file and row order, the path beside them
// when asked; `where` sees the table's columns (and path) by their names.
std::string query_of(const TableDescription& d, const SqlTable& t, bool with_path, const std::string& where) {
    // The column order must follow the frame's (file_id, path, row, then the table's own), since
    // add_rows places each cell by position. The condition goes in parentheses so that an OR in it
    // cannot reach past it. The newline before ")" keeps a trailing -- comment in it from
    // swallowing the parenthesis. With path, a subquery joins file so the condition can name path.
    std::string columns = "file_id";
    if (with_path) columns += ", path";
    columns += ", \"row\"";
    for (const SqlColumn& c : t.columns) columns += ", \"" + c.name + "\"";
    std::string table = "\"" + python_name(d) + "\"";
    std::string from = with_path ? "(SELECT t.*, f.path AS path FROM " + table + " AS t JOIN file AS f USING (file_id))"
                                 : table;
    std::string sql = "SELECT " + columns + " FROM " + from;
    if (!where.empty()) sql += " WHERE (" + where + "\n)";
    return sql + " ORDER BY file_id, \"row\"";
}

// bool is tested with int because it is an int subclass, bound as 0 or 1. SQLITE_TRANSIENT makes
// SQLite copy the bytes, since the local string dies on return.
void bind_value(sqlite3_stmt* s, int at, const py::handle& value) {
    int rc;
    if (value.is_none()) {
        rc = sqlite3_bind_null(s, at);
    } else if (py::isinstance<py::bool_>(value) || py::isinstance<py::int_>(value)) {
        rc = sqlite3_bind_int64(s, at, value.cast<std::int64_t>());
    } else if (py::isinstance<py::float_>(value)) {
        rc = sqlite3_bind_double(s, at, value.cast<double>());
    } else if (py::isinstance<py::str>(value)) {
        std::string text = value.cast<std::string>();
        rc = sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    } else if (py::isinstance<py::bytes>(value)) {
        std::string bytes = value.cast<std::string>();
        rc = sqlite3_bind_blob(s, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    } else {
        throw py::type_error("params holds " + type_name(value) + ": give None, int, float, str or bytes");
    }
    if (rc != SQLITE_OK) throw py::value_error(std::string("params: ") + sqlite3_errstr(rc));
}

// Binds `params`: a sequence for ? and ?N, a mapping for :name.
void bind_params(sqlite3_stmt* s, const py::object& params) {
    // For a dict, each placeholder's name comes from the statement, and name + 1 skips its prefix,
    // so ":meter" looks up "meter". An anonymous ? in a dict call has no name and is refused.
    // Extra keys are ignored. A str is refused, though a sequence, so its characters are not bound
    // one by one. The default empty tuple fits a condition without placeholders.
    int wanted = sqlite3_bind_parameter_count(s);
    if (py::isinstance<py::dict>(params)) {
        py::dict named = params;
        for (int at = 1; at <= wanted; ++at) {
            const char* name = sqlite3_bind_parameter_name(s, at);
            if (!name || !named.contains(name + 1)) {
                throw py::value_error(std::string("params has no value for ") + (name ? name : "?"));
            }
            bind_value(s, at, named[name + 1]);
        }
        return;
    }
    if (py::isinstance<py::str>(params) || !py::isinstance<py::sequence>(params)) {
        throw py::type_error("params must be a sequence or a dict, not " + type_name(params));
    }
    py::sequence values = params;
    if (static_cast<int>(values.size()) != wanted) {
        throw py::value_error("params has " + std::to_string(values.size()) + " values; the condition takes " +
                              std::to_string(wanted));
    }
    for (int at = 1; at <= wanted; ++at) bind_value(s, at, values[static_cast<std::size_t>(at - 1)]);
}

// A field of more_fields: an integer where its text is one as the
// database stores it (digits after an optional '-', no leading zero, not
// "-0"), else its text.
void put_more_field(TypedRowSink& sink, std::string_view field) {
    // substr takes the bool as 0 or 1 to skip a '-'. Traces: "42" and "-7" become ints; "0"
    // becomes int 0; "007", "-0", "-" and "" stay text. A value beyond int64 makes from_chars
    // fail, so it stays text.
    std::string_view digits = field.substr(!field.empty() && field[0] == '-');
    bool canonical = !digits.empty() && (digits[0] != '0' || (digits.size() == 1 && field.size() == 1));
    std::int64_t value = 0;
    if (canonical) {
        auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
        canonical = ec == std::errc() && end == field.data() + field.size();
    }
    if (canonical) {
        sink.integer(value);
    } else {
        sink.text(field);
    }
}

// The cells of the statement's row, column after column, as typed cells;
// the last column `rest` (all.csv's more_fields) as the fields it holds.
void put_row(sqlite3_stmt* s, int columns, bool rest, TypedRowSink& sink, CsvRecord& record) {
    // A NULL in the rest column adds no cell: the record simply has no further fields, and
    // add_rows pads it. Any other NULL is an empty cell. Text and blob are both read through
    // sqlite3_column_blob before sqlite3_column_bytes; a zero-length value may give a null
    // pointer, hence "". The rest column's text is parsed as one CSV record, record reused across
    // rows.
    for (int c = 0; c < columns; ++c) {
        int type = sqlite3_column_type(s, c);
        if (type == SQLITE_NULL) {
            if (!(rest && c == columns - 1)) sink.empty();
            continue;
        }
        if (type == SQLITE_INTEGER) {
            sink.integer(sqlite3_column_int64(s, c));
            continue;
        }
        if (type == SQLITE_FLOAT) {
            sink.real(sqlite3_column_double(s, c));
            continue;
        }
        auto* bytes = reinterpret_cast<const char*>(sqlite3_column_blob(s, c));
        std::string_view text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
        if (rest && c == columns - 1) {
            std::size_t at = 0;
            record.used = 0;
            if (next_csv_record(text, at, record)) {
                for (std::string_view field : record.fields) put_more_field(sink, field);
            }
            continue;
        }
        sink.text(text);
    }
    sink.end_row();
}

py::object read_database(const py::object& path_object, const std::string& table, const py::object& where_object,
                         const py::object& params, bool with_path) {
    // os.fsencode gives bytes for str or os.PathLike, so a name that is not valid UTF-8 survives.
    // The arguments are checked before any file is touched. check_readable raises Python's OSError
    // before SQLite is involved. schema.tables is indexed by the table's position in tables, so
    // both lists must share their order.
    std::string path = py::bytes(py::module_::import("os").attr("fsencode")(path_object));
    const TableDescription& d = table_named(table);
    std::string where;
    if (!where_object.is_none()) {
        if (!py::isinstance<py::str>(where_object)) throw py::type_error("where must be a str, not " + type_name(where_object));
        where = where_object.cast<std::string>();
    }
    check_readable(path);
    DatabaseSchema schema = corpus_schema();
    const SqlTable& t = schema.tables[static_cast<std::size_t>(&d - tables.data())];
    bool rest = !t.columns.empty() && t.columns.back().type == SqlType::rest;

    std::vector<Column> leading = {file_id_column};
    if (with_path) leading.push_back(path_column);
    leading.push_back(row_column);
    FrameColumns frame = frame_columns(d, leading);
    // The database holds positions and clocks as their texts.
    for (FrameColumn& c : frame.columns) {
        if (c.kind == FrameKind::position || c.kind == FrameKind::clock) c.kind = FrameKind::text;
    }
    {
        // The statement is declared after the connection, so it is finalized before the connection
        // is closed when the block ends.
        auto db = open_read_only(path);
        check_schema(path, db.get());
        sqlite3_stmt* s = nullptr;
        const char* tail = nullptr;
        std::string sql = query_of(d, t, with_path, where);
        if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s, &tail) != SQLITE_OK) fail(path, db.get());
        std::unique_ptr<sqlite3_stmt, FinishStatement> held(s);
        // sqlite3_prepare_v2 compiles only the first statement. A condition that closes the query
        // and begins another leaves it in tail, so anything there but whitespace and semicolons is
        // refused. Read-only is then checked on what was compiled.
        if (tail && std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
            throw Error("where must be one condition, not more statements");
        }
        if (!sqlite3_stmt_readonly(s)) throw Error("where must only read");
        // Binding reads Python objects, so it happens before the GIL is released; nothing past the
        // release touches Python.
        bind_params(s, params);
        py::gil_scoped_release released;
        TypedRows run;
        TypedRowSink sink{run};
        CsvRecord record;
        int columns = sqlite3_column_count(s);
        for (;;) {
            int rc = sqlite3_step(s);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail(path, db.get());
            put_row(s, columns, rest, sink, record);
            // The typed rows are handed over every 1 MiB of cell bytes, so a large result is never
            // held twice whole; each add_rows reserves room for its run.
            if (run.bytes.size() >= (std::size_t{1} << 20)) {
                add_rows(frame, run);
                run.clear_rows();
            }
        }
        add_rows(frame, run);
    }
    // The row numbers are the index, as read() has them.
    std::size_t row_at = frame.leading - 1;
    // row is the last leading column (index 1, or 2 with path). It is moved into a one-column
    // frame whose data_frame gives its int64 values for a pandas Index named "row", and it is
    // erased from the frame itself.
    FrameColumns index_of{frame.table, {}, 0, 1, frame.rows};
    index_of.columns.push_back(std::move(frame.columns[row_at]));
    frame.columns.erase(frame.columns.begin() + static_cast<std::ptrdiff_t>(row_at));
    py::object rows = data_frame(index_of, py::none());
    py::object index = py::module_::import("pandas").attr("Index")(rows["row"], py::arg("name") = "row");
    return data_frame(frame, index);
}

constexpr const char* read_database_doc = R"doc(Reads one table of a corpus database (made by `tactrel batch --database FILE`)
into a DataFrame of the names and dtypes tactrel.read gives that table,
with file_id first (and path after it, with with_path=True), the row
number in its file as the index ("row"), in file and row order.

path
    The database file (str or os.PathLike). It is opened read-only and
    never made; a symbolic link is not followed.
table
    One of event, beats_and_tempo, note, text, marker, lyric, track,
    control (the names of Piece's tables; a ValueError for any other).
where
    An SQL condition on the table's columns (and path, with with_path),
    such as "pitch >= ? AND velocity > ?" or
    "file_id IN (SELECT file_id FROM file WHERE first_meter = :meter)";
    None: every row.
params
    The values of the condition's parameters, bound (never written into
    the SQL): a sequence for ?, a dict for :name.
with_path
    Whether to add each row's file path.

Positions and clocks are str as in read(). event's fields are the
database's: field3 to field7 an int or a str a cell as stored (a text that
reads as a whole number is an int there), the further ones from its
more_fields column, an empty text None. Raises tactrel.Error when the file
is no tactrel database or cannot be read, OSError when it cannot be opened.)doc";

}  // namespace

// with_path is keyword-only. params defaults to an empty tuple, which fits a condition with no
// placeholders.
void add_read_database(py::module_& m) {
    m.def("read_database", &read_database, py::arg("path"), py::arg("table"), py::arg("where") = py::none(),
          py::arg("params") = py::tuple(), py::kw_only(), py::arg("with_path") = false, read_database_doc);
}

}  // namespace tactrel::python
