#pragma once

// The plan of a batch: its files and their places, what an earlier run
// left (its summary and journal in the output folder, its rows in the
// database) and which files are left to convert. Made once, before the
// first worker starts, and read only after.

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/batch.hpp"
#include "batch/inputs.hpp"
#include "batch/ledger.hpp"
#include "batch/out_folder.hpp"
#include "batch/summary.hpp"

namespace tactrel {

// A file's row of an earlier run, as far as this run needs it: whether and
// where it was converted, the input as it was then, its settings, and the
// line it was read from.
struct EarlierRow {
    bool converted = false;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string tables;
    std::string settings;
    std::string record;           // its line in the summary or the journal; empty for a row of the database
    std::uint64_t record_at = 0;  // where that line is in its file
    bool journal = false;         // the line is the journal's
    std::optional<SummaryRow> whole;  // the whole row of that line
};

// A file open for reading, closed with its holder.
class ReadHandle {
public:
    ReadHandle() = default;
    explicit ReadHandle(int fd) : fd_(fd) {}
    ReadHandle(ReadHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ReadHandle& operator=(ReadHandle&& other) noexcept;
    ~ReadHandle();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The rows of an earlier run, by path. The database's are held whole; the
// summary's and the journal's (and the journal's placements) by the hash of
// their path and where their line is, about 24 bytes a row, and read again
// from their file when a file asks for its row: a line whose path only
// shares the hash is no row of the file (which is converted again, at odds
// of one in 2^64 a pair).
struct EarlierRows {
    struct Held {
        bool converted = false;
        std::int64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::string tables;
        std::uint32_t settings = 0;  // in `settings`
    };
    struct Line {
        std::uint64_t hash = 0;  // of the path
        std::uint64_t at = 0;    // in its file
        std::uint32_t size = 0;
        std::uint32_t order = 0;  // put as the order-th line: a later line of a path takes an earlier one's place
        bool journal = false;
    };
    std::unordered_map<std::string, Held> rows;    // by path
    std::vector<std::string> settings = {""};      // the distinct settings of the rows; the first: none
    std::unordered_map<std::string, std::uint32_t> settings_index = {{"", 0}};
    std::uint32_t last = 0;  // the settings of the row put last
    std::vector<Line> lines;       // sorted by hash once read (index_lines)
    std::vector<Line> placements;  // the same, of the journal's placements
    ReadHandle summary, journal;   // the files the lines are in

    void put(const SummaryRow& r);
    void put_line(std::vector<Line>& to, const std::string& path, std::string_view record, std::uint64_t at,
                  bool journal);
    // The lines sorted by hash, each path's last line alone.
    void index_lines();
    std::optional<EarlierRow> find(const std::string& path) const;
    // The table folder the journal's placement of `path` names; empty: none.
    std::string placed(const std::string& path) const;
    std::size_t size() const { return rows.size() + lines.size(); }

private:
    std::string read_line(const Line& l) const;
};

struct Plan {
    BatchFiles files;
    std::vector<FileId> input_folders;  // never an output place
    std::string settings;               // this run's
    // The earlier summary's and journal's rows, by input path; and the
    // table folders the journal records as this batch's (its placements):
    // put in place, or about to be, whatever became of their file.
    EarlierRows in_folder;
    EarlierRows in_database;  // the database's rows, by resolved path
    std::vector<std::uint32_t> todo;  // the files left to convert, by index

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
