#pragma once

// The plan of a batch: its files and their places, what an earlier run
// left (its summary and journal in the output folder, its rows in the
// database) and which files are left to convert. Made once, before the
// first worker starts, and read only after.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "batch/batch.hpp"
#include "batch/inputs.hpp"
#include "batch/ledger.hpp"
#include "batch/out_folder.hpp"
#include "batch/summary.hpp"

namespace tactrel {

// A file's row of an earlier run, as far as this run needs it: whether and
// where it was converted, the input as it was then, its settings, and the
// line it was read from, while that is read.
struct EarlierRow {
    bool converted = false;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string tables;
    std::uint32_t settings = 0;  // in EarlierRows::settings
    std::string_view record;     // its line in the summary or the journal; empty for a row of the database
    std::uint64_t record_at = 0;  // where that line is in its file
    bool journal = false;         // the line is the journal's
};
struct EarlierRows {
    std::unordered_map<std::string, EarlierRow> rows;  // by input path
    std::vector<std::string> settings = {""};          // the distinct settings of the rows; the first: none
    std::unordered_map<std::string, std::uint32_t> settings_index = {{"", 0}};
    std::uint32_t last = 0;  // the settings of the row put last

    void put(const SummaryRow& r, std::string_view record = {}, std::uint64_t record_at = 0, bool journal = false);
    const EarlierRow* find(const std::string& path) const;
};

struct Plan {
    BatchFiles files;
    std::vector<FileId> input_folders;  // never an output place
    std::string settings;               // this run's
    EarlierRows in_folder;              // the earlier summary's and journal's rows, by input path
    EarlierRows in_database;            // the database's rows, by resolved path
    // The table folders the journal records as this batch's, by input path:
    // put in place, or about to be, whatever became of their file.
    std::unordered_map<std::string, std::string> placed;
    std::vector<std::size_t> todo;  // the files left to convert, by index

    // The table folder an earlier run of this batch gave file `f`, which it
    // may replace: the one its converted row names, else the one the journal
    // recorded before putting it in place, else the one the database names.
    std::string recorded_tables(const BatchFile& f) const;
};

// The plan of the batch of `files` (this run's shard, their table folders
// assigned) into the output folder `out_fd` (-1: none). The files finished
// already (converted before, refused) go into `ledger`, whose journal it
// opens; `names` gets every table folder the plan gives a file.
Plan make_plan(const BatchOptions& options, BatchFiles files, std::vector<FileId> input_folders, int out_fd,
               Ledger& ledger, NameSet& names);

}  // namespace tactrel
