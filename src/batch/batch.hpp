#pragma once

// The batch command: many files converted by one command in worker
// processes that a failing file ends alone, their outcomes in
// DIR/summary.csv.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/inputs.hpp"
#include "batch/worker_protocol.hpp"
#include "conversion.hpp"

namespace tactrel {

struct BatchOptions {
    std::vector<InputSource> sources;
    std::string out;                 // the output folder DIR; empty: none (the tables go into `database` alone)
    std::string database;            // the corpus database FILE; empty: none
    std::string database_tables;     // the tables of it that take rows (--database-tables); empty: every one
    std::uint64_t max_file_bytes = default_max_file_bytes;  // a compressed file's bound, decompressed
    std::uint64_t max_members = default_max_members;        // the entries an archive is listed to
    unsigned jobs = 1;               // workers at a time
    double timeout_seconds = 60;     // 0: none
    std::size_t max_memory_mb = 2048;  // each worker's address space; 0: no limit
    double wait_seconds = 180;       // the longest wait for another run's lock on a table folder
    bool resume = false;
    bool force = false;
    std::uint64_t shard = 0;         // this run's shard, from 0
    std::uint64_t shards = 1;
    bool quiet = false;
    bool picture = false;            // piano-roll.svg beside each file's tables
    bool workbook = false;           // tables.xlsx beside each file's tables
    ConversionSettings settings;     // what every conversion is given
};

// Why `options.database` is refused before anything is written, or
// std::nullopt: the output folder or a file inside it (at any depth), an
// input or list named on the command line (same_file, is_inside_folder).
std::optional<std::string> refused_database(const BatchOptions& options);

// Runs the batch and returns its exit status: 0 when every file converted,
// 1 when any failed, 130 when it was interrupted. The closing line goes to
// standard output, the progress line to standard error when that is a
// terminal. Throws Error for what stops it before any file is converted
// (missing inputs, an output folder of another batch, ...).
int run_batch(const BatchOptions& options);

// The hidden mode of the batch's workers, in no help text: the batch starts
// `tactrel --batch-worker PID` (PID its own process) with its jobs, its
// reports and the output folder on these descriptors, and sends its
// options first on the jobs (WorkerOptions).
inline constexpr const char* worker_mode = "--batch-worker";
struct WorkerDescriptors {
    int jobs = 3;
    int report = 4;
    int out = 5;
};
inline constexpr WorkerDescriptors worker_fds{};

// The batch a worker's command line `argv` names, once it is sure that
// batch started this process with its descriptors. Throws Error when not.
pid_t batch_of_worker(int argc, char** argv);

// A worker of the batch `batch`: takes the batch's options, converts the
// files it is handed until the batch closes its jobs or it retires, then
// ends the process. Throws Error when the output folder the options name
// is not on its descriptor.
[[noreturn]] void run_batch_worker(pid_t batch);

// The options a worker of this batch is sent, with `settings` (the files'
// settings as the journal records them, settings_of).
WorkerOptions worker_options_of(const BatchOptions& options, const std::string& settings);

// The options that shape a file's outputs, as the journal and the database
// record them.
std::string settings_of(const BatchOptions& options);

}  // namespace tactrel
