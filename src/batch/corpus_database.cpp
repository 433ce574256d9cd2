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

// The typed rows as the CSV text put_csv_rows reads: each table's rows
// numbered from 0, without its header line.
void put_rows(void* context, std::size_t table, const TypedRows& typed, bool) {
    auto* rows = static_cast<DatabaseRows*>(context);
    if (table != rows->table) {
        rows->text = TableText();
        rows->table = table;
    }
    replay_rows(typed.bytes, rows->text);
    put_csv_rows(rows->db, table, rows->text.text());
    rows->text.out.clear();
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

TypedRowsTaker DatabaseRows::taker() { return TypedRowsTaker{put_rows, this}; }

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

// Runs `convert(taker)` inside one file's transaction.
template <class Convert>
void in_file_transaction(Database& db, SummaryRow& row, const std::string& resolved, const ConversionReport& report,
                         Convert&& convert, const std::function<void()>& before_commit = {}) {
    auto start = std::chrono::steady_clock::now();
    begin_file(db);
    DatabaseRows rows{db};
    TypedRowsTaker taker = rows.taker();
    try {
        convert(&taker);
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
        db, row, resolved, report, [&](const TypedRowsTaker* taker) { convert(bytes, data_dir, settings, report, taker); },
        before_commit);
}

void main_with_database(const Options& args, ConversionReport& report) {
    Database db = open_database(args.database, corpus_schema());
    SummaryRow row;
    row.path = args.input;
    row.tables = args.data_dir;
    std::string resolved = resolved_path(args.input);
    struct stat st {};
    if (::stat(args.input.c_str(), &st) == 0) {
        row.size = st.st_size;
        row.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    try {
        in_file_transaction(db, row, resolved, report, [&](const TypedRowsTaker* taker) { main(args, report, taker); });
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
