#pragma once

// The ledger of a batch: the files that have finished (their summary rows,
// kept as text), the journal they are appended to as they finish, the
// summary written from them while the batch runs and at its end, the
// failed files' rows in the database, and the counts of the closing line.
// Everything it decides about the summary and the journal is its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch.hpp"
#include "batch/corpus_database.hpp"
#include "batch/corpus_writer.hpp"
#include "batch/summary.hpp"

namespace tactrel {

// Where the summary row of each file that has finished is, 16 bytes a
// file: in the journal (the line this run appended, or an earlier run's),
// in the earlier run's summary, or, for a row no file holds (a file
// refused before any worker got it, a row the journal could not take, one
// that this run writes other than the earlier line), in `memory`. Nothing
// else of a finished file is kept.
struct FinishedRows {
    enum class Source : std::uint8_t { memory, journal, earlier_summary };
    struct RowAt {
        std::uint64_t at = 0;  // where the row starts in its source
        std::uint32_t size = 0;
        Source source = Source::memory;
        bool done = false;
        bool converted = false;
        bool with_settings = false;  // converted with this run's settings; else with none recorded
    };
    static_assert(sizeof(RowAt) <= 16, "a finished file is held in 16 bytes");
    std::vector<RowAt> of;      // by file
    std::string memory;         // the rows held in memory
    std::size_t row_bytes = 0;  // of the finished rows, a line break each

    void put(std::size_t file, RowAt where);
    void put_in_memory(std::size_t file, std::string_view row, bool converted, bool with_settings);
};

// What an earlier run left in the output folder, as far as the ledger
// writes on from it.
struct EarlierFolder {
    bool summary = false;       // summary.csv was there, of the batch this run goes on with
    bool journal_rows = false;  // its journal holds rows: the journal is made anew at the end
};

struct Ledger {
    Ledger(const BatchOptions& options, std::string settings, std::size_t files, int out_fd);
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;
    ~Ledger();

    const BatchOptions& o;
    const std::string settings;  // this run's, for the journal
    const int out_fd;            // the output folder; -1: none
    FinishedRows finished;
    std::size_t done = 0, failed = 0, skipped = 0, other_settings = 0;
    bool summary_stale = true;     // rows finished since the summary was last written
    bool progress_shown = false;   // the progress line is on standard error (a terminal)

    // The journal, opened for appending, never through a link; its header
    // when it is new. `earlier` is what an earlier run left.
    void open_journal(EarlierFolder earlier);
    // A batch refused before its first file leaves nothing in the output
    // folder: the journal goes again if this run made it and it is still
    // the one there.
    void remove_own_journal();

    // The earlier run's summary, open for reading (the ledger closes it):
    // rows converted before are read from it at the end.
    void keep_earlier_summary(int fd);
    // A file converted by an earlier run, its row as this run writes it
    // (`text`); `record` is the line it was read from, at `at` in the
    // earlier summary or (`journal`) the journal: the row is read from
    // there again where it is the line's start.
    void put_converted_before(std::size_t file, std::string_view text, bool with_settings, std::string_view record,
                              std::uint64_t at, bool journal);
    // A file refused before any worker got it (its problem in `row`): in
    // the summary and, unless it is there alone, the database.
    void put_refused(std::size_t file, const BatchFile& f, SummaryRow row);
    // A file that finished in this run: its row gets the file's own fields
    // and goes into the summary, the journal and (failed) the database.
    // `tables` and `note` are where its tables went and why there.
    void record(std::size_t file, const BatchFile& f, SummaryRow row, const std::string& table_folder,
                const std::string& note);
    // Before a worker may put a file's tables in place, the journal says
    // the folder is this batch's.
    void note_placement(const std::string& path, const std::string& table_folder);

    void write_summary_while_running();
    // The summary at the end, unless it is the one there already; then, when
    // this run added to an earlier run's journal, the journal made anew.
    void write_final_summary();
    // The database's one writer, which takes the failed files' rows too;
    // none without a database.
    CorpusWriter* writer = nullptr;

private:
    void append_journal(const std::string& line);
    void say_failed(const SummaryRow& row) const;
    void put_failure_in_database(const SummaryRow& row, const std::string& resolved);
    using Pieces = std::function<void(const std::function<void(std::string_view)>& put)>;
    void summary_pieces(const std::function<void(std::string_view)>& put) const;
    void journal_pieces(const std::function<void(std::string_view)>& put) const;
    std::size_t summary_size() const;
    void write_in_folder(const char* name, const Pieces& pieces);

    int journal_fd = -1;           // appended to as files finish, and read back for the summary
    std::uint64_t journal_size = 0;  // where the next line goes
    int earlier_summary_fd = -1;
    bool made_journal = false;     // this run made it
    EarlierFolder earlier;
    std::size_t summary_bytes_written = 0;  // into summary.csv so far
    std::size_t lines_journaled = 0;        // rows this run appended
};

}  // namespace tactrel
