#include "batch/corpus_database.hpp"

#include <algorithm>
#include <chrono>

#include <sys/stat.h>

#include "batch/inputs.hpp"
#include "error.hpp"
#include "events/csv_rows.hpp"

namespace tactrel {
namespace {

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

void put_rows(void* context, std::size_t table, std::string_view text) {
    auto* rows = static_cast<DatabaseRows*>(context);
    // 1. Each table's text starts with its header line (after a byte-order
    //    mark with --bom): labels, not rows.
    if (!rows->in_rows[table]) {
        std::size_t line_end = text.find('\n');
        if (line_end == std::string_view::npos) return;
        text.remove_prefix(line_end + 1);
        rows->in_rows[table] = true;
    }
    put_csv_rows(rows->db, table, text);
}

}  // namespace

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

std::string with_database_tables(std::string settings, std::string_view list) {
    if (list.empty()) return settings;
    return settings + (settings.empty() ? "" : ";") + std::string(tables_setting) + std::string(list);
}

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

TableRowsSink DatabaseRows::sink() { return TableRowsSink{put_rows, this}; }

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

namespace {

// What the run knows of a file once it is converted.
void complete(SummaryRow& row, const ConversionReport& report, std::chrono::steady_clock::time_point start) {
    row.converted = true;
    row.message.clear();
    row.notes = report.notes;
    row.bars = report.bars;
    row.seconds = report.seconds;
    row.text_encoding = report.text_encoding;
    row.figures = figure_fields(report.figures);
    row.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs `convert(sink)` inside one file's transaction.
template <class Convert>
void in_file_transaction(Database& db, SummaryRow& row, const std::string& resolved, const ConversionReport& report,
                         Convert&& convert, const std::function<void()>& before_commit = {}) {
    auto start = std::chrono::steady_clock::now();
    begin_file(db);
    DatabaseRows rows{db};
    TableRowsSink sink = rows.sink();
    try {
        convert(&sink);
        if (before_commit) before_commit();
    } catch (...) {
        abandon_file(db);
        throw;
    }
    complete(row, report, start);
    end_file(db, utf8_field(row.path, true), utf8_field(resolved, true), file_values(row));
}

}  // namespace

void convert_into_database(Database& db, std::span<const std::uint8_t> bytes, const std::string& data_dir,
                           const ConversionSettings& settings, SummaryRow& row, const std::string& resolved,
                           ConversionReport& report, const std::function<void()>& before_commit) {
    in_file_transaction(
        db, row, resolved, report, [&](const TableRowsSink* sink) { convert(bytes, data_dir, settings, report, sink); },
        before_commit);
}

void main_with_database(const Options& args, ConversionReport& report) {
    Database db = open_database(args.database, corpus_schema(), {.tables = tables_taken(args.database_tables)});
    SummaryRow row;
    // A run of every table records no settings, as before the option.
    row.settings = with_database_tables("", args.database_tables);
    row.path = args.input;
    row.tables = args.data_dir;
    std::string resolved = resolved_path(args.input);
    struct stat st {};
    if (::stat(args.input.c_str(), &st) == 0) {
        row.size = st.st_size;
        row.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    try {
        in_file_transaction(db, row, resolved, report, [&](const TableRowsSink* sink) { main(args, report, sink); });
    } catch (const Error& e) {
        row.converted = false;
        row.message = one_line(e.what());
        put_failed_file(db, row, resolved);
        throw;
    }
}

void put_failed_file(Database& db, const SummaryRow& row, const std::string& resolved) {
    begin_file(db);
    end_file(db, utf8_field(row.path, true), utf8_field(resolved, true), file_values(row));
}

}  // namespace tactrel
