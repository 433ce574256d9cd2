#pragma once

// The ledger of a batch: the files that have finished (their summary rows,
// kept as text), the journal they are appended to as they finish, the
// summary written from them while the batch runs and at its end, the
// failed files' rows in the database, and the counts of the closing line.
// Everything it decides about the summary and the journal is its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch.hpp"
#include "batch/corpus_database.hpp"
#include "batch/corpus_writer.hpp"
#include "batch/summary.hpp"

namespace tactrel {

// The summary rows of the files that have finished, each as the summary
// gives it, in blocks of text in the order they finished; by file, where
// its row is. Nothing else of a finished file is kept.
struct FinishedRows {
    struct RowAt {
        std::uint32_t block = 0;
        std::uint32_t at = 0;
        std::uint32_t size = 0;
        bool done = false;
        bool converted = false;
        bool with_settings = false;  // converted with this run's settings; else with none recorded
    };
    static constexpr std::size_t block_size = std::size_t{1} << 20;
    std::vector<std::string> blocks;
    std::vector<RowAt> of;  // by file

    void put(std::size_t file, std::string_view row, bool converted, bool with_settings);
    std::string_view row(std::size_t file) const;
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

    // A file converted by an earlier run, its row as this run writes it.
    void put_converted_before(std::size_t file, std::string_view text, bool with_settings);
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
    std::string summary() const;
    void write_in_folder(const char* name, const std::string& text);

    int journal_fd = -1;           // appended to as files finish
    bool made_journal = false;     // this run made it
    EarlierFolder earlier;
    std::size_t summary_bytes_written = 0;  // into summary.csv so far
    std::size_t lines_journaled = 0;        // rows this run appended
};

}  // namespace tactrel
