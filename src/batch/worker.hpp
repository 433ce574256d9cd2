#pragma once

// The worker's side of the batch: a fresh program in the hidden worker
// mode that takes jobs from its pipe, converts each file into its work
// folder, puts the tables in place and reports, a converted file's typed
// rows before its report when the batch has a database. It owns the fault
// hooks of the test build, the conversion of one file, its time limit and
// the bytes a job carries; it never opens the database.

#include <sys/types.h>

#include <string>

#include "batch/worker_protocol.hpp"

namespace tactrel {

// The options the batch sends first on the worker's jobs pipe `jobs_fd`;
// what of the pipe it read past them stays in `buffer`. Ends the worker
// where the batch closes the pipe first or sends no options.
WorkerOptions take_worker_options(int jobs_fd, std::string& buffer);

// Takes job after job from `jobs_fd` (`buffer` holds what was read of it
// already), converts its file and writes its report to `report_fd`, until
// the batch closes the jobs or the worker retires; then ends the process.
// `out_fd` is the output folder, -1: none.
[[noreturn]] void run_worker(const WorkerOptions& options, int out_fd, pid_t batch, int jobs_fd, int report_fd,
                             std::string buffer);

}  // namespace tactrel
