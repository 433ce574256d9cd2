#pragma once

// DIR/summary.csv: one row a file of the batch, in input order, with its
// outcome; read back by --resume to skip the files already converted.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tactrel {

// One file's outcome.
struct SummaryRow {
    std::string path;
    std::string tables;               // its table folder below the output folder
    bool converted = false;
    std::string message;              // one line; empty when converted
    std::optional<std::size_t> notes; // the conversion's figures; none when it failed
    std::optional<std::int64_t> bars;
    std::optional<double> seconds;
    std::string text_encoding;
    std::vector<std::string> figures; // the piece's figures (figure_names); empty when it failed
    double milliseconds = 0.0;        // the file's wall time, reading to renaming its tables into place
    std::int64_t size = 0;            // the input file as it was converted
    std::int64_t mtime_ns = 0;
    std::string settings;             // the options that shaped its outputs, as the journal records them; empty: unknown
};

// A field of the summary as valid UTF-8 whatever the name it holds: a byte
// that starts no UTF-8 character is written \xNN, and with
// `escape_backslash` (paths and table folders, which --resume reads back) a
// backslash is written \\.
std::string utf8_field(std::string_view text, bool escape_backslash);

// A path or table folder as utf8_field wrote it, back as it was.
std::string unescaped_field(std::string_view text);

// The header line of the summary.
extern const std::string summary_header;

// The whole summary: the header, then the rows as given.
std::string summary_text(const std::vector<const SummaryRow*>& rows);

// The journal beside the summary, DIR/summary.journal: a line a finished
// file, appended as it finishes, so that a batch killed at any moment loses
// at most the files in flight. Each line is the file's summary row with the
// settings it was converted with as one more field.
extern const char* const journal_name;
extern const char* const journal_header;
std::string journal_line(const SummaryRow& row);
// The same from the row as put_summary_row wrote it and its settings.
std::string journal_line(std::string_view summary_row, const std::string& settings);

// Appends a row of the summary, without its line break, as summary_text
// writes it.
void put_summary_row(std::string& out, const SummaryRow& row);

// The rows of the journal text `text`, by input path, the last line of a
// file taking the place of earlier ones. A line cut short (the batch was
// killed while writing it) and lines that are no rows are left out.
std::unordered_map<std::string, SummaryRow> journal_rows(const std::string& text);
// The same rows one by one, in the journal's order, without a map of
// them, each with the text of its line; an `outline` of a row holds only
// its path, table folder, status, size, modification time and settings.
using RowCallback = std::function<void(SummaryRow& row, std::string_view record)>;
// The journal's placements (journal_placement) go to `placed`, where given.
using PlacementCallback = std::function<void(std::string path, std::string tables)>;
void each_journal_row(std::string_view text, const RowCallback& each, bool outline = false,
                      const PlacementCallback& placed = {});

// A text that comes a block at a time: appends the next block to the
// buffer; false when there is none.
using MoreText = std::function<bool(std::string& buffer)>;
// The blocks of the file open at `fd`, from where it is read to; throws
// Error when a read fails.
MoreText blocks_of_file(int fd);
// Reads up to `n` bytes at offset `at` of the file open at `fd` into `to`,
// as many as there are; returns how many it read (fewer at the file's end
// or where a read failed, errno then saying why).
std::size_t read_at(int fd, char* to, std::size_t n, std::uint64_t at);
// The readers above, for a text that comes a block at a time (a file is
// never held whole): each row or placement with its line and where that
// starts in the text.
using RowAtCallback = std::function<void(SummaryRow& row, std::string_view record, std::uint64_t at)>;
using PlacementAtCallback =
    std::function<void(std::string path, std::string tables, std::string_view record, std::uint64_t at)>;
void each_journal_row_in(const MoreText& more, const RowAtCallback& each, bool outline = false,
                         const PlacementAtCallback& placed = {});

// The journal's line that the table folder `table_folder` of the input `path` is
// this batch's: written before the folder is renamed into place, so that a
// batch killed at any moment after it (waiting for the database, say)
// leaves no folder it does not know as its own.
std::string journal_placement(const std::string& path, const std::string& table_folder);

// The whole row of one line of a summary or (`journal`) of a journal, as
// the readers above give it; none when the line is no row.
std::optional<SummaryRow> row_of_record(std::string_view record, bool journal);

// The rows of the summary at `path`, by input path. Throws Error when the
// file cannot be read or is no summary of a batch.
std::unordered_map<std::string, SummaryRow> read_summary(const std::string& path);
// The rows of the summary text `text` one by one, in its order; throws
// Error naming `path` as read_summary does.
void each_summary_row(std::string_view text, const std::string& path, const RowCallback& each, bool outline = false);
void each_summary_row_in(const MoreText& more, const std::string& path, const RowAtCallback& each,
                         bool outline = false);

}  // namespace tactrel
