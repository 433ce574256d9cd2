#pragma once

// The corpus database (--database FILE) as the tables of this program fill
// it: a table `file` with a row an input (its path and the columns of its
// summary row), and a table a conversion table, named as its file without
// .csv ("all.csv" is `event`, ALL being a word of SQL), its columns under
// their English names with the SQL type of their kind.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/summary.hpp"
#include "conversion.hpp"
#include "database/database.hpp"
#include "events/typed_rows.hpp"

namespace tactrel {

// The fields of all.csv kept in columns of their own, after track, tick and
// type: field3 to field7 (the widest record of fixed fields, SMPTE_offset,
// has five); the fields after them go together into `more_fields`, as
// all.csv writes them (a field holding a comma in its quotes).
inline constexpr std::size_t event_field_columns = 5;

DatabaseSchema corpus_schema();

// The database table of a conversion table.
std::string sql_table_name(const TableDescription& table);

// --database-tables: the tables whose rows go into the database, as a list
// of their names in the database, in the order of `tables` ("note,track");
// empty for every table. A list of every table is the empty one.

// The list of the names `given` (separated by commas, in any order, a name
// given twice taken once); none where a name is no table's, or none is
// given: `unknown` then gets the first such name.
std::optional<std::string> database_tables_list(std::string_view given, std::string& unknown);

// The tables' names in the database, in the order of `tables`: "event,
// beats_and_tempo, ...".
std::string database_table_names();

// Which tables the list takes, by table, as DatabaseOpening::tables has
// them (empty: every table).
std::vector<bool> tables_taken(std::string_view list);

// A file's settings as its `file` row and the journal record them: `settings`
// with the list after it (";database-tables=note,track"), or as it is for
// every table, so that the settings of a run of every table stay as they
// were before the option.
std::string with_database_tables(std::string settings, std::string_view list);

// The list a file's settings record; "" for every table.
std::string database_tables_of(std::string_view settings);

// How a merge reads which tables a database's files have rows in.
TableList corpus_table_list();

// The `file` row's values after its path, from the summary row of the file:
// the summary's columns, then the settings the file was converted with.
std::vector<std::string> file_values(const SummaryRow& row);

// The file of summary row `row` and identity `resolved` as the database
// takes it, its rows `rows` (none for a failed file).
FileRows file_rows(const SummaryRow& row, const std::string& resolved, std::vector<TableRows> rows = {});

// A conversion's typed rows kept, each table's runs joined into one
// TableRows: the rows of the file a worker sends to the batch's writer.
// Only the tables `taken` names (tables_taken(); empty: every one) are
// made for it.
struct KeptRows {
    std::vector<TableRows> tables;
    std::vector<bool> taken;
    TypedRowsTaker taker();
};

// What the run knows of a file once it is converted, `start` being when
// its conversion began.
void complete_row(SummaryRow& row, const ConversionReport& report, std::chrono::steady_clock::time_point start);

// A single run with --database FILE: tactrel::main's conversion of
// `args.input` into its data folder, and its rows into the database as
// well, bound as they come; a failed run leaves its `file` row alone
// there, with the message. The rows wait in memory up to
// pending_rows_bound bytes, so that the transaction, which keeps any
// other writer waiting, lasts as long as the inserts and not as long as
// the conversion; past the bound it opens and takes the rest as it comes.
inline constexpr std::size_t pending_rows_bound = std::size_t{8} << 20;
void main_with_database(const Options& args, ConversionReport& report);

}  // namespace tactrel
