#pragma once

// The corpus database (--database FILE) as the tables of this program fill
// it: a table `file` with a row an input (its path and the columns of its
// summary row), and a table a conversion table, named as its file without
// .csv ("all.csv" is `event`, ALL being a word of SQL), its columns under
// their English names with the SQL type of their kind.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/summary.hpp"
#include "conversion.hpp"
#include "database/database.hpp"
#include "events/table_file.hpp"

namespace tactrel {

// The fields of all.csv kept in columns of their own, after track, tick and
// type: field3 to field7 (the widest record of fixed fields, SMPTE_offset,
// has five); the fields after them go together into `more_fields`, as
// all.csv writes them (a field holding a comma in its quotes).
inline constexpr std::size_t event_field_columns = 5;

DatabaseSchema corpus_schema();

// The database table of a conversion table.
std::string sql_table_name(const TableDescription& table);

// The conversion's typed rows on their way into one file's transaction, as
// the CSV text of their rows (no header line) that put_csv_rows reads.
struct DatabaseRows {
    Database& db;
    TableText text{};
    std::size_t table = tables.size();
    TypedRowsTaker taker();
};

// The `file` row's values after its path, from the summary row of the file:
// the summary's columns, then the settings the file was converted with.
std::vector<std::string> file_values(const SummaryRow& row);

// Converts `bytes` into the open database `db` as the file `row.path` of
// identity `resolved` (and into `data_dir` too unless it is empty): the
// file's rows and its `file` row in one transaction, which replaces any
// earlier rows of that identity. `row` is completed from `report`. Where the conversion fails, the
// transaction is abandoned and the failure rethrown; record it with
// put_failed_file.
// `before_commit`, when given, runs after the conversion and before the
// commit (the batch puts the file's table folder in place there): where it
// throws, the file's rows are abandoned too.
void convert_into_database(Database& db, std::span<const std::uint8_t> bytes, const std::string& data_dir,
                           const ConversionSettings& settings, SummaryRow& row, const std::string& resolved,
                           ConversionReport& report, const std::function<void()>& before_commit = {});

// A single run with --database FILE: tactrel::main's conversion of
// `args.input` into its data folder, and its rows into the database as
// well; a failed run leaves its `file` row alone there, with the message.
void main_with_database(const Options& args, ConversionReport& report);

// The `file` row of a file that failed, alone, in a transaction of its own
// that replaces any earlier rows of that identity (`resolved`).
void put_failed_file(Database& db, const SummaryRow& row, const std::string& resolved);

}  // namespace tactrel
