#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/smf_writer.hpp"
#include "tables.hpp"

namespace testing_support {

// The tables a run writes into its data folder, by name, sorted.
inline const std::vector<std::string> table_files = [] {
    std::vector<std::string> names;
    for (const tactrel::TableDescription& d : tactrel::tables) names.emplace_back(d.file);
    std::sort(names.begin(), names.end());
    return names;
}();

// A fresh empty folder under the system's temporary folder, removed with the object.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

struct RunResult {
    int status;           // exit status, or 128 + the signal's number when a signal ended the run
    std::string out;      // standard output
    std::string err;      // standard error
    long max_rss_kb = 0;  // the largest resident set of the run and the processes it waited for
};

// How the binary is started, beyond its arguments and folder.
struct RunOptions {
    // The binary to run; empty: tactrel.
    std::string binary;
    // RLIMIT_AS of the run in bytes, set in the child before exec; 0 for none.
    std::size_t address_space_limit = 0;
    // Standard output goes to this file instead of being captured ("/dev/full").
    std::string stdout_path;
    // Standard output is closed.
    bool close_stdout = false;
    // Runs in the child just before exec: its process id is the binary's.
    std::function<void()> before_exec;
};

// A run of the binary that has been started and not yet waited for. It
// leads a process group of its own, which its workers join; whatever a
// test's assertions do, the object ends the run and everything left in its
// group (SIGKILL) when it goes, and reaps the run.
struct StartedRun {
    pid_t pid = -1;
    std::unique_ptr<TempDir> io;  // holds the captured output
    std::string out_path, err_path;
    bool waited = false;  // reaped by wait_for

    StartedRun() = default;
    StartedRun(StartedRun&& other) noexcept;
    StartedRun& operator=(StartedRun&& other) noexcept;
    ~StartedRun();
};

// Runs the tactrel binary (or options.binary) with `args` (each passed as one argument) in folder `cwd`.
RunResult run_tactrel(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options = {});

// The same in two halves: start it, then wait for its end.
StartedRun start_tactrel(const std::vector<std::string>& args, const std::string& cwd,
                         const RunOptions& options = {});
RunResult wait_for(StartedRun& run);

void write_file(const std::string& path, const smfw::Bytes& bytes);
void write_file(const std::string& path, const std::string& text);
std::string read_file_text(const std::string& path);
bool file_exists(const std::string& path);

}  // namespace testing_support
