#pragma once

// The scheduler of a batch: its workers and their states, where each file's
// tables go when a worker gets it, one handler per event (a report, a
// worker's end, a timeout, a stop), and the loop that only polls and
// dispatches. What finishes goes to the ledger.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "batch/corpus_writer.hpp"
#include "batch/ledger.hpp"
#include "batch/out_folder.hpp"
#include "batch/plan.hpp"
#include "batch/worker_protocol.hpp"
#include "files/archive.hpp"

namespace tactrel {

using Clock = std::chrono::steady_clock;

// The stop signal the batch was sent (SIGINT, SIGTERM, SIGHUP); 0: none.
extern volatile std::sig_atomic_t stop_signal;

// Where a file's tables go, decided when its worker gets it.
struct Placement {
    std::string tables;
    bool replace = false;
    std::string note;     // for the summary: why the tables are not where the name asks
    std::string problem;  // why they can go nowhere; empty: none
};

// A worker as the batch sees it.
enum class WorkerState {
    idle,      // waits for a file
    busy,      // converts one; the next may wait in its jobs pipe
    retiring,  // converts its last: no more files go to it
    closed,    // its jobs are closed; the batch waits for its end
};

// A file handed to a worker: where its tables go, its work folder, and the
// bytes its job carried (an archive's member), kept while it waits in the
// worker's pipe so that it can go to another worker whole.
struct HandedFile {
    std::size_t file = 0;  // by index
    Placement placement;
    WorkFolder work;
    std::vector<std::uint8_t> carried;
    bool noted = false;  // its placement is in the journal
};

struct Worker {
    pid_t pid = -1;
    int jobs_fd = -1;    // the write end of its jobs pipe; -1 once closed
    int report_fd = -1;  // the read end of its report pipe
    WorkerState state = WorkerState::idle;
    std::size_t file = 0;      // while busy or retiring: the file, by index
    std::size_t handed = 0;    // files handed to it
    std::size_t reported = 0;  // files it has reported
    // While busy: the file it converts next, handed before it asks, so that
    // it never waits for the batch. It is never started until the file
    // before it is reported; should the worker end or retire first, it
    // goes to another worker.
    std::optional<HandedFile> ahead;
    Clock::time_point started;  // of its file
    std::string received;       // what it has sent of its file's report
    bool timed_out = false;
    std::string protocol_fault;  // what it sent that breaks the protocol; the batch killed it for that
    std::optional<FileRows> incoming;  // rows whose frame has come, their bytes still coming
    std::vector<std::size_t> incoming_sizes;  // those bytes, table by table
    std::uint64_t incoming_bytes = 0;         // and all of them
    std::optional<FileRows> rows;      // its file's rows, whole and checked, until its report
    WorkFolder work;  // of its file
    Placement placement;  // of its file
};

// The outcome of a worker that ended before it reported its file, from how
// it ended. None: it was stopped by the batch's stop.
std::optional<SummaryRow> outcome_of_end(const Worker& w, int wstatus, double timeout_seconds, bool stopping);

struct Scheduler {
    // `options_frame` is what every worker is sent first (options_frame()).
    // `writer` takes the converted files' rows (none: no database); while
    // its queue is full, the workers are not read.
    Scheduler(const BatchOptions& options, const Plan& plan, Ledger& ledger, int out_fd, NameSet names,
              std::string options_frame, CorpusWriter* writer);

    // Converts the plan's files left to convert, until they are all
    // finished or the batch is stopped.
    void run();
    bool stopped() const { return stopping; }

private:
    bool files_left() const { return next < plan.todo.size() || !retry_in_fresh.empty() || !returned.empty(); }
    Placement place(std::size_t i);
    bool hand_next(Worker& w);
    std::optional<HandedFile> prepare(std::size_t index);
    enum class Handing { handed, finished, worker_gone };
    Handing hand(Worker& w, HandedFile& h);
    void take_back_ahead(Worker& w);
    void start_ahead(Worker& w);
    std::string read_member(const BatchFile& f, std::vector<std::uint8_t>& bytes);
    void start_worker();
    void close_jobs(Worker& w);
    void hand_out();
    void on_stop();
    void on_report(Worker& w, const WorkerReport& r);
    void take_messages(Worker& w);
    void on_exit(std::size_t k);
    void on_timeout(Worker& w);
    bool on_readable(std::size_t k);
    int poll_wait_ms() const;
    bool overdue(const Worker& w) const;
    void record(std::size_t index, std::optional<SummaryRow> row, const Placement& placement);

    const BatchOptions& o;
    const Plan& plan;
    Ledger& ledger;
    const int out_fd;
    NameSet names;  // every table folder this run gives a file
    const std::string options_frame;
    CorpusWriter* const writer;
    std::vector<char> read_buffer = std::vector<char>(std::size_t{1} << 20);
    std::size_t next = 0;  // in plan.todo
    // Files that ran out of memory in a worker that had converted others
    // before them: they get one more try in a fresh worker, whose memory no
    // earlier file has cut up, so that a file's outcome does not depend on
    // the files before it.
    std::vector<std::size_t> retry_in_fresh;
    std::vector<bool> tried_again;  // by file
    // Files handed ahead to a worker that ended or retired before it
    // started them: they go to the next worker first, as they were placed.
    std::deque<HandedFile> returned;
    std::vector<Worker> running;
    bool stopping = false;
    std::unique_ptr<ArchiveCursor> archive;  // of the archive whose members are being handed out
};

}  // namespace tactrel
