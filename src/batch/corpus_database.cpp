/*
 * Maps the program's conversion tables onto a SQLite-style corpus schema and fills it from one
 * run's rows. It also parses and records the --database-tables list. corpus_schema builds the
 * `file` table and one table per conversion table; the table list is checked by
 * database_tables_list, turned into a per-table mask by tables_taken, and stored in a file's
 * settings through with_database_tables. For a single run, main_with_database hands stream_run to
 * tactrel::main as the rows' taker. StreamedRows buffers the rows until a byte bound, then opens
 * the file's transaction, and the `file` row is written last in that same transaction.
 */
#include "batch/corpus_database.hpp"

#include <algorithm>
#include <chrono>

#include <sys/stat.h>

#include "batch/inputs.hpp"
#include "error.hpp"
#include "events/csv_rows.hpp"

namespace tactrel {
namespace {

// Position and clock columns have no SQL type of their own and are stored as text; the final
// return covers a value outside the enum.
SqlType sql_type(ColumnKind k) {
    switch (k) {
        case ColumnKind::integer: return SqlType::integer;
        case ColumnKind::real: return SqlType::real;
        case ColumnKind::text:
        case ColumnKind::position:
        case ColumnKind::clock: return SqlType::text;
    }
    return SqlType::text;
}

// Callback for KeptRows' taker: a run for the same table as the last kept one is appended to it,
// so first_row stays that of the table's first run while bytes and row counts add up. The last-run
// flag is ignored.
void keep_run(void* context, std::size_t table, const TypedRows& rows, bool) {
    auto& tables = static_cast<KeptRows*>(context)->tables;
    // A table's runs come one after the other: joined into one.
    if (tables.empty() || tables.back().table != table) {
        TableRows t;
        t.table = table;
        t.rows.first_row = rows.first_row;
        tables.push_back(std::move(t));
    }
    TypedRows& kept = tables.back().rows;
    kept.bytes.append(rows.bytes);
    kept.rows += rows.rows;
    kept.columns = rows.columns;
}

}  // namespace

// Drops the last four characters, the ".csv" extension: "note.csv" gives "note", and "all.csv"
// gives `event`.
std::string sql_table_name(const TableDescription& table) {
    std::string name(table.file.substr(0, table.file.size() - 4));
    return name == "all" ? "event" : name;
}

DatabaseSchema corpus_schema() {
    DatabaseSchema schema;
    // The file table's columns are the summary's after path (which
    // end_file binds by itself), settings last.
    for (const Column& c : summary_table.columns.subspan(1)) {
        schema.file_columns.push_back({std::string(c.name), sql_type(c.kind)});
    }
    for (const TableDescription& d : tables) {
        SqlTable t{sql_table_name(d), {}};
        for (const Column& c : d.columns) t.columns.push_back({std::string(c.name), sql_type(c.kind)});
        // Extra field columns are numbered after the fixed ones: with three fixed columns they are
        // field3 to field7, and any further fields go to more_fields.
        if (d.further_fields) {
            for (std::size_t i = 0; i < event_field_columns; ++i) {
                t.columns.push_back({"field" + std::to_string(d.columns.size() + i), SqlType::any});
            }
            t.columns.push_back({"more_fields", SqlType::rest});
        }
        schema.tables.push_back(std::move(t));
    }
    // Meter questions ("which files have a bar of 3/4", "how many meters a
    // file takes") read this index instead of the whole table, whose rows
    // are a file's bars: about 1 % of the database.
    schema.indexes.push_back({"beats_and_tempo_meter", "beats_and_tempo", {"numerator", "denominator", "file_id"}});
    return schema;
}

TypedRowsTaker KeptRows::taker() { return TypedRowsTaker{keep_run, this, &taken}; }

// The do-while always reads at least one name, so an empty `given` or a trailing comma yields an
// empty name. That name matches no table, so the call returns none with `unknown` empty. The
// result follows the order of `tables`, not the given order, and a list naming every table comes
// back as "".
std::optional<std::string> database_tables_list(std::string_view given, std::string& unknown) {
    std::vector<bool> taken(tables.size(), false);
    std::size_t at = 0;
    do {
        std::size_t comma = std::min(given.find(',', at), given.size());
        std::string_view name = given.substr(at, comma - at);
        auto known = std::find_if(tables.begin(), tables.end(), [&](const TableDescription& d) { return sql_table_name(d) == name; });
        if (known == tables.end()) {
            unknown = std::string(name);
            return std::nullopt;
        }
        taken[static_cast<std::size_t>(known - tables.begin())] = true;
        at = comma + 1;
    } while (at <= given.size());
    std::string list;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        if (!taken[t]) continue;
        if (!list.empty()) list += ',';
        list += sql_table_name(tables[t]);
    }
    bool every = std::find(taken.begin(), taken.end(), false) == taken.end();
    return every ? "" : list;
}

std::string database_table_names() {
    std::string names;
    for (const TableDescription& d : tables) {
        if (!names.empty()) names += ", ";
        names += sql_table_name(d);
    }
    return names;
}

// Unknown names in the list are ignored here; an empty list gives an empty mask, meaning every
// table.
std::vector<bool> tables_taken(std::string_view list) {
    if (list.empty()) return {};
    std::vector<bool> taken(tables.size(), false);
    for (std::size_t t = 0; t < tables.size(); ++t) {
        std::string name = sql_table_name(tables[t]);
        for (std::size_t at = 0; at <= list.size();) {
            std::size_t comma = std::min(list.find(',', at), list.size());
            if (list.substr(at, comma - at) == name) taken[t] = true;
            at = comma + 1;
        }
    }
    return taken;
}

namespace {
constexpr std::string_view tables_setting = "database-tables=";
}  // namespace

// Example: settings "x" and list "note" give "x;database-tables=note"; an empty list leaves the
// settings untouched.
std::string with_database_tables(std::string settings, std::string_view list) {
    if (list.empty()) return settings;
    return settings + (settings.empty() ? "" : ";") + std::string(tables_setting) + std::string(list);
}

// Returns the value of the first ';'-separated part that starts with the key; a missing key gives
// "".
std::string database_tables_of(std::string_view settings) {
    for (std::size_t at = 0; at < settings.size();) {
        std::size_t end = std::min(settings.find(';', at), settings.size());
        std::string_view part = settings.substr(at, end - at);
        if (part.starts_with(tables_setting)) return std::string(part.substr(tables_setting.size()));
        at = end + 1;
    }
    return "";
}

TableList corpus_table_list() {
    return {"settings", [](std::string_view settings) { return database_tables_of(settings); }};
}


// The row is first written as summary CSV and then parsed back, so each database value is exactly
// the summary's text. The path field is dropped and the settings are appended.
std::vector<std::string> file_values(const SummaryRow& row) {
    // The summary's own text of the row, so that the database and the
    // summary say the same.
    std::string text;
    put_summary_row(text, row);
    CsvRecord record;
    std::size_t at = 0;
    next_csv_record(text, at, record);
    std::vector<std::string> fields(record.fields.begin() + 1, record.fields.end());
    fields.push_back(row.settings);
    return fields;
}

FileRows file_rows(const SummaryRow& row, const std::string& resolved, std::vector<TableRows> rows) {
    FileRows f;
    f.path = utf8_field(row.path, true);
    f.resolved_path = utf8_field(resolved, true);
    f.values = file_values(row);
    f.tables = std::move(rows);
    return f;
}

void complete_row(SummaryRow& row, const ConversionReport& report, std::chrono::steady_clock::time_point start) {
    row.converted = true;
    row.message.clear();
    row.notes = report.notes;
    row.bars = report.bars;
    row.seconds = report.seconds;
    row.text_encoding = report.text_encoding;
    row.figures = figure_fields(report.figures);
    row.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

namespace {

// A single run's rows on their way into its file's transaction: they wait
// (kept) up to pending_rows_bound bytes; past it the transaction opens,
// takes them and then every run as it comes.
struct StreamedRows {
    Database& db;
    KeptRows pending;
    std::size_t pending_bytes = 0;
    // Zero means no transaction is open yet; new_file_id is relied on to return nonzero ids.
    std::int64_t file_id = 0;  // once the transaction is open

    // Pending rows are flushed in their kept order before any later run is written directly.
    void open() {
        begin_transaction(db);
        file_id = new_file_id(db);
        for (const TableRows& t : pending.tables) put_typed_rows(db, file_id, t.table, t.rows);
        pending.tables.clear();
    }
};

// Once the transaction is open, runs go straight to the database. Before that, they are kept and
// counted, and the run that pushes the total past pending_rows_bound (8 MiB) opens the
// transaction.
void stream_run(void* context, std::size_t table, const TypedRows& rows, bool last) {
    auto* s = static_cast<StreamedRows*>(context);
    if (s->file_id != 0) return put_typed_rows(s->db, s->file_id, table, rows);
    keep_run(&s->pending, table, rows, last);
    s->pending_bytes += rows.bytes.size();
    if (s->pending_bytes > pending_rows_bound) s->open();
}

}  // namespace

void main_with_database(const Options& args, ConversionReport& report) {
    // The same mask is passed to open_database and, below, to the taker, so tables left out are
    // neither created nor filled.
    Database db = open_database(args.database, corpus_schema(), {.tables = tables_taken(args.database_tables)});
    SummaryRow row;
    // A run of every table records no settings, as before the option.
    row.settings = with_database_tables("", args.database_tables);
    row.path = args.input;
    row.tables = args.data_dir;
    std::string resolved = resolved_path(args.input);
    struct stat st {};
    // If stat fails, size and mtime keep their defaults. mtime is in nanoseconds: 2 s and 5 ns
    // give 2000000005.
    if (::stat(args.input.c_str(), &st) == 0) {
        row.size = st.st_size;
        row.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    auto start = std::chrono::steady_clock::now();
    StreamedRows rows{db, {}};
    // The tables the database leaves out are not made.
    std::vector<bool> taken = tables_taken(args.database_tables);
    TypedRowsTaker taker{stream_run, &rows, &taken};
    try {
        main(args, report, &taker);
        // A conversion whose rows stayed under the bound opens its transaction only here, writing
        // every kept row at once.
        if (rows.file_id == 0) rows.open();
        complete_row(row, report, start);
        FileRows f = file_rows(row, resolved);
        put_file_row(db, rows.file_id, f.path, f.resolved_path, f.values);
        commit_transaction(db);
    } catch (const Error& e) {
        rollback_transaction(db);
        row.converted = false;
        row.message = one_line(e.what());
        begin_transaction(db);
        put_file(db, file_rows(row, resolved));
        commit_transaction(db);
        throw;
    }
}

}  // namespace tactrel
