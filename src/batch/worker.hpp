#pragma once

// The worker's side of the batch: a fresh program in the hidden worker
// mode that takes jobs from its pipe, converts each file into its work
// folder, puts the tables in place and reports. It owns the fault hooks of
// the test build, the conversion of one file, its time limit, the bytes a
// job carries and its own database connection.

#include <sys/types.h>

#include <string>

#include "batch/batch.hpp"

namespace tactrel {

// The options that shape a file's outputs, as the journal and the database
// record them.
std::string settings_of(const BatchOptions& options);

// Takes job after job from `jobs_fd`, converts its file and writes its
// report to `report_fd`, until the batch closes the jobs or the worker
// retires; then ends the process. `out_fd` is the output folder, -1: none.
[[noreturn]] void run_worker(const BatchOptions& options, int out_fd, pid_t batch, int jobs_fd, int report_fd);

}  // namespace tactrel
