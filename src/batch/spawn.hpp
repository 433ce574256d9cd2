#pragma once

// Starting a worker: this program afresh in its hidden worker mode, given
// its jobs, its reports and the output folder on the descriptors
// worker_fds names and no other of the batch's; and the writes into the
// pipes between the two.

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>


namespace tactrel {

// The descriptors a worker is started with, as the batch holds them.
struct WorkerFds {
    int jobs;    // the read end of its jobs
    int report;  // the write end of its reports
    int out;     // the output folder; -1: none
};

// Starts `/proc/self/exe --batch-worker PID` (PID this process) with the descriptors `fds` at worker_fds' numbers (the
// batch's own are all close-on-exec). Returns 0 and the worker's `pid`, or
// the reason it could not start.
int spawn_worker(WorkerFds fds, pid_t& pid);

// Writes all of `bytes` to `fd`; false where it cannot (the reader is gone).
bool send_all(int fd, const void* bytes, std::size_t size);

// Writes all of `parts`, one after the other, to `fd` in as few writes as
// the pipe takes (one, where it has room for them all), so that the reader
// wakes once for a message of several parts; a pipe that does not block
// is waited on for room. False where it cannot (the reader is gone).
bool send_all_of(int fd, std::span<const std::string_view> parts);

}  // namespace tactrel
