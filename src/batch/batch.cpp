#include "batch/batch.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "batch/out_folder.hpp"
#include "batch/corpus_database.hpp"
#include "batch/summary.hpp"
#include "batch/worker_protocol.hpp"
#include "error.hpp"
#include "files/archive.hpp"
#include "files/input_file.hpp"
#include "files/output_file.hpp"
#include "numbers.hpp"

namespace tactrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t stop_signal = 0;
void note_stop(int sig) { stop_signal = sig; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

#ifdef TACTREL_FAULT_HOOKS
// Test builds only: a file whose name holds fault-crash, fault-hang,
// fault-hog or fault-throw crashes, hangs, allocates without end, or throws
// what is no Error in its worker, as a faulty conversion would. The hog
// stops at 8 GiB where no limit stops it. A hanging worker names itself
// "fault-hang" (its /proc/PID/comm) first: tests wait for that to know it
// holds its file, its time limit armed.
void fault_hook(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    if (name.find("fault-crash") != std::string::npos) std::abort();
    if (name.find("fault-throw") != std::string::npos) throw std::logic_error("a fault of the conversion");
    if (name.find("fault-hang") != std::string::npos) {
        ::prctl(PR_SET_NAME, "fault-hang");
        for (;;) ::pause();
    }
    if (name.find("fault-hog") != std::string::npos) {
        constexpr std::size_t chunk = std::size_t{16} << 20;
        std::vector<std::unique_ptr<char[]>> held;
        while (held.size() < 512) {
            held.emplace_back(new char[chunk]);
            std::memset(held.back().get(), 1, chunk);
        }
        throw std::bad_alloc();
    }
}

// Test builds only: each worker appends its process id to the file that
// TACTREL_WORKER_PIDS names, so that a test can count the workers a batch
// started.
void note_worker_start() {
    const char* log = std::getenv("TACTREL_WORKER_PIDS");
    if (!log) return;
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = std::to_string(::getpid()) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
    }
    ::close(fd);
}
#endif

// Where a worker's conversion names its work folder (through the folder's
// descriptor), its messages name the table folder instead.
std::string shown_message(std::string message, const std::string& handle_path, const std::string& shown) {
    for (std::size_t at; (at = message.find(handle_path)) != std::string::npos;) message.replace(at, handle_path.size(), shown);
    return message;
}

// The options that shape a file's outputs, as the journal records them.
std::string settings_of(const BatchOptions& o) {
    std::string out = o.settings.full_note_columns ? "note-columns=full" : "note-columns=standard";
    out += o.settings.bom ? ";bom" : "";
    out += ";text-encoding=" + (o.settings.text_encoding ? o.settings.text_encoding->name : std::string("auto"));
    out += o.picture ? ";picture" : "";
    out += o.workbook ? ";xlsx" : "";
    return out;
}

// The worker's own connection to the corpus database, opened at its first
// file and closed when the worker ends: a connection is never carried
// across fork.
std::optional<Database> worker_db;
Database& worker_database(const BatchOptions& o) {
    if (!worker_db) worker_db.emplace(open_database(o.database, corpus_schema()));
    return *worker_db;
}

// The bytes of an input: a compressed MIDI file (song.mid.gz) inflated in
// memory within the bound, any other read as it is.
struct InputBytes {
    FileBytes file;
    std::vector<std::uint8_t> inflated;
    std::span<const std::uint8_t> bytes;
};
void read_input(const std::string& path, std::uint64_t max_bytes, InputBytes& in) {
    if (is_compressed_midi_name(path)) {
        in.inflated = read_compressed_file(path, max_bytes);
        in.bytes = in.inflated;
    } else {
        in.file = read_file_bytes(path);
        in.bytes = in.file.bytes();
    }
}

// Converts one file into its work folder and puts that in place; with a
// database, its rows go there too, committed once the folder is in place.
WorkerReport convert_one(const BatchOptions& o, int out_fd, pid_t batch, const Job& job,
                         std::span<const std::uint8_t> carried) {
    Clock::time_point start = Clock::now();
    std::string shown = o.out.empty() ? job.path : o.out + "/" + job.tables;
    std::string handle_path;
    ConversionReport report;
    WorkerReport r;
    int work_fd = -1;
    try {
#ifdef TACTREL_FAULT_HOOKS
        fault_hook(job.path);
#endif
        WorkFolder work{job.work_name, FileId{static_cast<dev_t>(job.work_dev), static_cast<ino_t>(job.work_ino)}};
        if (!o.out.empty()) {
            // What the job names inside the output folder is checked here
            // too: the tables go nowhere but to a work folder at its top and
            // a table folder below it.
            if (!is_plain_table_path(job.tables)) {
                throw Error("the job's table folder \"" + job.tables + "\" is no plain path below " + o.out);
            }
            if (!is_work_folder_name(job.work_name)) {
                throw Error("the job's work folder \"" + job.work_name + "\" is no work folder at the top of " + o.out);
            }
            work_fd = open_work_folder(out_fd, work);
            if (work_fd < 0) throw Error("cannot write the tables: their work folder in " + o.out + " is gone");
            // The tables go through the work folder's descriptor, never
            // through a name in the output folder that anyone could have replaced.
            handle_path = "/proc/self/fd/" + std::to_string(work_fd);
        }
        ConversionSettings settings = o.settings;
        if (o.picture) settings.picture = handle_path + "/piano-roll.svg";
        if (o.workbook) settings.workbook = handle_path + "/tables.xlsx";
        settings.input_name = fs::path(job.path).filename().string();
        InputBytes in;
        if (job.carried) {
            in.bytes = carried;
        } else {
            read_input(job.path, o.max_file_bytes, in);
        }
        auto put_tables_in_place = [&] {
            if (o.out.empty()) return;
            // A batch that has ended gets nothing more into its output folder.
            if (::getppid() != batch) ::_exit(1);
            put_in_place(out_fd, work, work_fd, job.tables, job.replace, o.wait_seconds, o.out);
        };
        if (o.database.empty()) {
            convert(in.bytes, handle_path, settings, report);
            put_tables_in_place();
        } else {
            SummaryRow row;
            row.path = job.path;
            row.tables = job.tables;
            row.size = job.size;
            row.mtime_ns = job.mtime_ns;
            row.settings = settings_of(o);
            convert_into_database(worker_database(o), in.bytes, handle_path, settings, row, job.resolved, report,
                                  put_tables_in_place);
        }
        r.outcome = Outcome::converted;
    } catch (const Error& e) {
        r.message = e.what();
    } catch (const std::bad_alloc&) {
        r.outcome = Outcome::out_of_memory;
        r.message = o.max_memory_mb > 0 ? "out of memory: the conversion needs more than --max-memory " +
                                              std::to_string(o.max_memory_mb) + " MB"
                                        : "out of memory";
    } catch (const std::exception& e) {
        r.outcome = Outcome::faulted;
        r.message = e.what();
    }
    if (work_fd >= 0) ::close(work_fd);
    if (!handle_path.empty()) r.message = shown_message(std::move(r.message), handle_path, shown);
    r.message = one_line(r.message);
    if (r.outcome == Outcome::converted) {
        r.notes = report.notes;
        r.bars = report.bars;
        r.seconds = report.seconds;
        r.text_encoding = one_line(report.text_encoding);
        for (std::string& f : figure_fields(report.figures)) r.figures.push_back(one_line(f));
    }
    r.micros = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    return r;
}

// Arms the worker's own limit for the file it converts, a little after the
// batch's own: should the batch be gone, the worker still ends on time.
void arm_time_limit(double seconds) {
    itimerval t{};
    if (seconds > 0) {
        double limit = seconds + 2;
        t.it_value.tv_sec = static_cast<time_t>(limit);
        t.it_value.tv_usec = static_cast<suseconds_t>((limit - static_cast<double>(t.it_value.tv_sec)) * 1e6);
    }
    ::setitimer(ITIMER_REAL, &t, nullptr);
}

// Writes all of `bytes` to `fd`; false where it cannot (the reader is gone).
bool send_all(int fd, const void* bytes, std::size_t size) {
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t w = ::write(fd, p, size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        size -= static_cast<std::size_t>(w);
    }
    return true;
}

void write_all(int fd, const std::string& text) {
    if (!send_all(fd, text.data(), text.size())) ::_exit(1);
}

// The bytes a job carries, `size` of them: what of them `buffer` already
// holds, then the rest from `fd`. False where the batch closed the pipe first.
bool take_carried(int fd, std::string& buffer, std::uint64_t size, std::vector<std::uint8_t>& out) {
    out.resize(size);
    std::size_t have = std::min<std::uint64_t>(size, buffer.size());
    std::copy_n(buffer.begin(), have, out.begin());
    buffer.erase(0, have);
    while (have < size) {
        ssize_t n = ::read(fd, out.data() + have, size - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// The worker process: takes job after job from `jobs_fd`, converts its file
// and writes its report to `report_fd`, until the batch closes the jobs or
// the worker retires. Runs in a process of its own, so that a crash, a hang
// or a runaway allocation ends only it; it dies with its batch. It is a
// fresh program (see start_worker): the stop signals the batch ignored it
// ignores too, the others are at their defaults.
[[noreturn]] void run_worker(const BatchOptions& o, int out_fd, pid_t batch, int jobs_fd, int report_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != batch) ::_exit(1);  // the batch ended before the line above
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGALRM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer build reserves terabytes of address space up front: no
    // limit on it can be set there.
    if (o.max_memory_mb > 0) {
        rlim_t bytes = static_cast<rlim_t>(o.max_memory_mb) << 20;
        rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_AS, &limit);
    }
#endif
#ifdef TACTREL_FAULT_HOOKS
    note_worker_start();
#endif
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_TOP_PAD, 16 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    std::string buffer;
    std::vector<std::string> fields;
    for (std::size_t done = 0;;) {
        bool whole = false;
        try {
            whole = take_frame(buffer, fields);
        } catch (const Error&) {
            ::_exit(1);
        }
        if (!whole) {
            char chunk[4096];
            ssize_t n = ::read(jobs_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        std::optional<Job> job = job_of(fields);
        if (!job || (job->carried && job->carried_bytes > o.max_file_bytes)) ::_exit(1);
        std::vector<std::uint8_t> carried;
        if (job->carried && !take_carried(jobs_fd, buffer, job->carried_bytes, carried)) break;
        arm_time_limit(o.timeout_seconds);
        WorkerReport r = convert_one(o, out_fd, batch, *job, carried);
        arm_time_limit(0);
        write_all(report_fd, report_frame(r));
        if (worker_retires(++done, r.outcome)) break;
    }
    // Closed, so that what the worker committed is not left to its log
    // alone: the last connection to close empties the log into the file.
    worker_db.reset();
    ::_exit(0);
}

// The descriptors a worker is started with, as the batch holds them.
struct WorkerFds {
    int jobs;    // the read end of its jobs
    int report;  // the write end of its reports
    int out;     // the output folder; -1: none
};

// Starts `/proc/self/exe --batch-worker PID batch ARGS...` with the
// descriptors `fds` at worker_fds' numbers and no other of the batch's
// (they are all close-on-exec). Returns 0 and the worker's `pid`, or the
// reason it could not start.
int spawn_worker(const BatchOptions& o, WorkerFds fds, pid_t& pid) {
    // Copies above the worker's numbers first, so that one put in place
    // never closes another still to come.
    int from[3] = {fds.jobs, fds.report, fds.out};
    int high[3] = {-1, -1, -1};
    int err = 0;
    for (int k = 0; k < 3 && err == 0; ++k) {
        if (from[k] < 0) continue;
        high[k] = ::fcntl(from[k], F_DUPFD_CLOEXEC, 10);
        if (high[k] < 0) err = errno;
    }
    std::vector<std::string> args = {"tactrel", worker_mode, std::to_string(::getpid()), "batch"};
    args.insert(args.end(), o.arguments.begin(), o.arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (err == 0) {
        ::posix_spawn_file_actions_init(&actions);
        const int to[3] = {worker_fds.jobs, worker_fds.report, worker_fds.out};
        for (int k = 0; k < 3; ++k) {
            if (high[k] >= 0) ::posix_spawn_file_actions_adddup2(&actions, high[k], to[k]);
        }
        err = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    for (int fd : high) {
        if (fd >= 0) ::close(fd);
    }
    return err;
}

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
    busy,      // converts one
    retiring,  // converts its last: no more files go to it
    closed,    // its jobs are closed; the batch waits for its end
};

struct Worker {
    pid_t pid = -1;
    int jobs_fd = -1;    // the write end of its jobs pipe; -1 once closed
    int report_fd = -1;  // the read end of its report pipe
    WorkerState state = WorkerState::idle;
    std::size_t file = 0;      // while busy or retiring: the file, by index
    std::size_t handed = 0;    // files handed to it
    Clock::time_point started;  // of its file
    std::string received;       // what it has sent of its file's report
    bool timed_out = false;
    WorkFolder work;  // of its file
    Placement placement;  // of its file
};

// The outcome of a worker that ended before it reported its file, from how
// it ended. None: it was stopped by the batch's stop.
std::optional<SummaryRow> outcome_of_end(const Worker& w, int wstatus, double timeout_seconds, bool stopping) {
    SummaryRow row;
    row.milliseconds = seconds_since(w.started) * 1000.0;
    int sig = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    if (w.timed_out || sig == SIGALRM) {
        row.message = "timed out after " + number_text(timeout_seconds) + " s (--timeout)";
    } else if (sig != 0) {
        if (stopping && (sig == SIGTERM || sig == SIGINT || sig == SIGHUP)) return std::nullopt;
        row.message = std::string(sig == SIGKILL ? "killed: " : "crashed: ") + strsignal(sig) + " (signal " +
                      std::to_string(sig) + ")";
        if (sig == SIGKILL) row.message += "; the system may have run out of memory";
    } else {
        row.message = "the worker ended with status " + std::to_string(WEXITSTATUS(wstatus)) + " and no report";
    }
    return row;
}

// Writes the summary into the output folder through its handle.
void write_summary_file(int out_fd, const std::string& out, const std::string& text) {
    std::string handle_path = "/proc/self/fd/" + std::to_string(out_fd);
    try {
        write_output_file(handle_path + "/summary.csv", text);
    } catch (const Error& e) {
        throw Error(shown_message(e.what(), handle_path, out));
    }
}

std::string clock_text(double seconds) {
    auto s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}


// The whole of the file `name` in the output folder, never through a link;
// none when it is not there.
std::optional<std::string> read_in_folder(int out_fd, const char* name) {
    int fd = ::openat(out_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Whether the file `name` in the output folder holds `text` and nothing
// else, read a piece at a time; false when it is not there.
bool holds_in_folder(int out_fd, const char* name, std::string_view text) {
    int fd = ::openat(out_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1 << 16];
    std::size_t at = 0;
    bool same = true;
    for (ssize_t n; same && (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        auto got = static_cast<std::size_t>(n);
        same = n > 0 && got <= text.size() - at && text.compare(at, got, std::string_view(buf, got)) == 0;
        at += n > 0 ? got : 0;
    }
    ::close(fd);
    return same && at == text.size();
}

// The summary rows of the files that have finished, each as the summary
// gives it, in blocks of text in the order they finished; by file, where
// its row is. Nothing else of a finished file is kept.
struct FinishedRows {
    struct Where {
        std::uint32_t block = 0;
        std::uint32_t at = 0;
        std::uint32_t size = 0;
        bool done = false;
        bool converted = false;
        bool with_settings = false;  // converted with this run's settings; else with none recorded
    };
    static constexpr std::size_t block_size = std::size_t{1} << 20;
    std::vector<std::string> blocks;
    std::vector<Where> of;  // by file

    void put(std::size_t file, std::string_view row, bool converted, bool with_settings) {
        if (blocks.empty() || blocks.back().size() + row.size() > std::max(block_size, blocks.back().capacity())) {
            blocks.emplace_back().reserve(std::max(block_size, row.size()));
        }
        std::string& b = blocks.back();
        of[file] = {static_cast<std::uint32_t>(blocks.size() - 1), static_cast<std::uint32_t>(b.size()),
                    static_cast<std::uint32_t>(row.size()), true, converted, with_settings};
        b.append(row);
    }
    std::string_view row(std::size_t file) const {
        const Where& w = of[file];
        return std::string_view(blocks[w.block]).substr(w.at, w.size);
    }
};

// A file's row of an earlier run, as far as this run needs it: whether and
// where it was converted, the input as it was then, its settings, and the
// line it was read from, while that is read.
struct EarlierRow {
    bool converted = false;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string tables;
    std::uint32_t settings = 0;  // in Earlier::settings
    std::string_view record;     // its line in the summary or the journal; empty for a row of the database
    bool journal = false;        // the line is the journal's
};
struct Earlier {
    std::unordered_map<std::string, EarlierRow> rows;  // by input path
    std::vector<std::string> settings = {""};          // the distinct settings of the rows; the first: none
    std::unordered_map<std::string, std::uint32_t> settings_index = {{"", 0}};
    std::uint32_t last = 0;  // the settings of the row put last

    void put(const SummaryRow& r, std::string_view record = {}, bool journal = false) {
        EarlierRow e;
        e.converted = r.converted;
        e.size = r.size;
        e.mtime_ns = r.mtime_ns;
        e.tables = r.tables;
        // Rows mostly share the settings of the row before them.
        if (r.settings != settings[last]) {
            auto [known, added] = settings_index.try_emplace(r.settings, static_cast<std::uint32_t>(settings.size()));
            if (added) settings.push_back(r.settings);
            last = known->second;
        }
        e.settings = last;
        e.record = record;
        e.journal = journal;
        rows.insert_or_assign(r.path, std::move(e));
    }
    const EarlierRow* find(const std::string& path) const {
        auto it = rows.find(path);
        return it == rows.end() ? nullptr : &it->second;
    }
};

// The batch in the parent process: its files, where each goes, the workers
// and their events, the summary.
struct Batch {
    explicit Batch(const BatchOptions& options) : o(options) {}
    const BatchOptions& o;
    int out_fd = -1;
    int lock_fd = -1;
    BatchFiles files;
    FinishedRows finished;
    Earlier earlier;                        // what an earlier run of this batch left
    std::array<std::string, 2> earlier_text;  // its summary and journal, while the files are planned
    NameSet names;                          // every table folder this run gives a file
    std::vector<FileId> input_folders;                    // never an output place
    Earlier in_database;                    // what the database holds, by resolved path
    // The table folders the journal records as this batch's, by input path:
    // put in place, or about to be, whatever became of their file.
    std::unordered_map<std::string, std::string> placed;
    std::vector<std::size_t> todo;
    std::size_t next = 0;
    // Files that ran out of memory in a worker that had converted others
    // before them: they get one more try in a fresh worker, whose memory no
    // earlier file has cut up, so that a file's outcome does not depend on
    // the files before it.
    std::vector<std::size_t> again;
    std::vector<bool> tried_again;
    std::vector<Worker> running;
    std::size_t done = 0, failed = 0, skipped = 0, other_settings = 0;
    bool stopping = false;
    bool summary_stale = true;
    std::string settings;                    // this run's, for the journal
    int journal_fd = -1;                     // appended to as files finish
    bool made_journal = false;               // this run made it
    bool had_summary = false;                // summary.csv was there, of the batch this run goes on with
    std::size_t summary_bytes = 0;           // written into summary.csv so far
    bool journal_had_rows = false;           // of an earlier run: the journal is made anew at the end
    std::size_t journaled = 0;               // lines this run appended
    std::unique_ptr<ArchiveCursor> archive;  // of the archive whose members are being handed out
    std::optional<Database> failures_db;     // the batch's own connection, for failed files' rows
    bool progress_shown = false;             // the progress line is on standard error (a terminal)

    bool files_left() const { return next < todo.size() || !again.empty(); }

    // 1. What an earlier run left and which files are left to convert.
    void plan() {
        finished.of.resize(files.size());
        tried_again.resize(files.size());
        settings = settings_of(o);
        if (!o.out.empty()) plan_folder();
        if (!o.database.empty()) plan_database();
        std::optional<FolderLookup> lookup;
        if (!o.out.empty()) lookup.emplace(out_fd);
        names.reserve(files.size() + earlier.rows.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const BatchFile& f = files[i];
            names.insert(f.tables);
            if (const EarlierRow* r = o.resume ? converted_before(f) : nullptr) {
                bool same = f.problem.empty() && r->converted && r->size == f.size && r->mtime_ns == f.mtime_ns &&
                            (o.out.empty() || is_folder_at(*lookup, r->tables));
                // A file converted with other settings than this run's is
                // converted again; one of a batch that recorded none is not.
                const std::string& recorded = earlier.settings[r->settings];
                if (same && !recorded.empty() && recorded != settings) {
                    ++other_settings;
                } else if (same) {
                    // Its row as this run writes it, from the line it was read from.
                    std::string text;
                    if (std::optional<SummaryRow> whole = row_of_record(r->record, r->journal)) {
                        put_summary_row(text, *whole);
                    }
                    finished.put(i, text, true, !recorded.empty());
                    ++done;
                    ++skipped;
                    names.insert(r->tables);
                    continue;
                }
            }
            if (!f.problem.empty()) {
                SummaryRow row;
                row.message = one_line(f.problem);
                row.path = f.path;
                row.size = f.size;
                row.mtime_ns = f.mtime_ns;
                row.settings = settings;
                std::string text;
                if (!o.out.empty()) put_summary_row(text, row);
                finished.put(i, text, false, true);
                ++done;
                ++failed;
                say_failed(row);
                if (!f.summary_only) put_failure_in_database(row, f.resolved);
            } else {
                todo.push_back(i);
            }
        }
        // The lines of the earlier rows are read.
        for (auto& [path, row] : earlier.rows) row.record = {};
        earlier_text = {};
    }

    // What an earlier run left in the output folder: its summary and journal.
    void plan_folder() {
        struct stat st {};
        bool have_summary = ::fstatat(out_fd, "summary.csv", &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (have_summary && (o.resume || o.force)) {
            had_summary = true;
            std::string shown = o.out + "/summary.csv";
            std::optional<std::string> text = read_in_folder(out_fd, "summary.csv");
            if (!text && o.resume) throw Error("cannot read " + shown + ": " + std::strerror(errno));
            if (text) earlier_text[0] = std::move(*text);
            try {
                each_summary_row(
                    earlier_text[0], shown, [&](const SummaryRow& r, std::string_view line) { earlier.put(r, line); },
                    true);
            } catch (const Error&) {
                if (o.resume) throw;
                // Another batch's summary tells which folders it made, when it is one.
                earlier = Earlier{};
            }
        }
        if (o.resume || o.force) {
            // The journal knows the files finished after the summary was
            // last written, and the settings of each.
            if (std::optional<std::string> text = read_in_folder(out_fd, journal_name)) {
                earlier_text[1] = std::move(*text);
                each_journal_row(
                    earlier_text[1],
                    [&](const SummaryRow& r, std::string_view line) {
                        earlier.put(r, line, true);
                        journal_had_rows = true;
                    },
                    true,
                    [&](std::string path, std::string tables) {
                        placed.insert_or_assign(std::move(path), std::move(tables));
                        journal_had_rows = true;
                    });
            }
        }
        open_journal();
    }

    // What an earlier run put into the database, by resolved path.
    void plan_database() {
        Database db = open_database(o.database, corpus_schema());
        if (!o.resume) return;
        for (const FileRecord& f : file_records(db)) {
            SummaryRow r;
            r.path = unescaped_field(f.resolved_path);
            std::map<std::string, std::string> v;
            for (std::size_t c = 0; c < db.schema.file_columns.size() && c < f.values.size(); ++c) {
                v[db.schema.file_columns[c].name] = f.values[c];
            }
            r.converted = v["status"] == "converted";
            r.tables = unescaped_field(v["tables"]);
            std::from_chars(v["size"].data(), v["size"].data() + v["size"].size(), r.size);
            std::from_chars(v["mtime_ns"].data(), v["mtime_ns"].data() + v["mtime_ns"].size(), r.mtime_ns);
            r.settings = v["settings"];
            in_database.put(r);
        }
    }

    // The earlier row that gives file `f` as converted, when one does: the
    // summary's or the journal's (by path) with --out, the database's (by
    // resolved path) with --database; with both, the summary's row where
    // the database holds the file converted from the same input with this
    // run's settings.
    const EarlierRow* converted_before(const BatchFile& f) const {
        const EarlierRow* in_folder = o.out.empty() ? nullptr : earlier.find(f.path);
        if (o.database.empty()) return in_folder;
        const EarlierRow* there = in_database.find(f.resolved);
        if (o.out.empty()) return there;
        bool both = in_folder && in_folder->converted && there && there->converted && there->size == f.size &&
                    there->mtime_ns == f.mtime_ns && in_database.settings[there->settings] == settings;
        return both ? in_folder : nullptr;
    }

    // The table folder an earlier run of this batch gave file `f`, which it
    // may replace: the one its converted row names, else the one the journal
    // recorded before putting it in place, else the one the database names.
    std::string recorded_tables(const BatchFile& f) const {
        const EarlierRow* row = earlier.find(f.path);
        if (row && row->converted && !row->tables.empty()) return row->tables;
        if (auto it = placed.find(f.path); it != placed.end()) return it->second;
        const EarlierRow* there = o.database.empty() ? nullptr : in_database.find(f.resolved);
        return there && there->converted ? there->tables : "";
    }

    // 2. Where file `i`'s tables go: its folder's name where nothing is
    //    there, or a folder of conversion files only that the earlier
    //    summary gives to it; else the next free NAME~N.
    Placement place(std::size_t i) {
        const BatchFile& f = files[i];
        if (o.out.empty()) return Placement{};
        Placement out;
        bool blocked = false;
        TablePlace chosen =
            choose_table_place(f.tables, recorded_tables(f), names, [&](const std::string& name) {
                FileId id;
                Place p = place_of(out_fd, name, &id);
                blocked = p == Place::blocked;
                // An input folder is never an output place, whatever it holds.
                bool input = std::find(input_folders.begin(), input_folders.end(), id) != input_folders.end();
                return p == Place::conversion_only && input ? Place::taken_folder : p;
            });
        if (chosen.tables.empty()) {
            out.problem = "cannot put the tables into " + o.out + "/" + f.tables + ": " +
                          (blocked ? "a folder on the way is a symbolic link or a file" : "no free name beside it");
            return out;
        }
        out.tables = chosen.tables;
        out.replace = chosen.replace;
        if (out.tables != f.tables) {
            names.insert(out.tables);
            out.note = "the tables are in " + out.tables + ": " + f.tables + " holds what this batch did not make";
        }
        return out;
    }

    void record(std::size_t index, std::optional<SummaryRow> row, const Placement& placement) {
        if (!row) return;
        const BatchFile& f = files[index];
        row->path = f.path;
        row->tables = row->converted ? placement.tables : "";
        if (row->converted) row->message = placement.note;
        row->size = f.size;
        row->mtime_ns = f.mtime_ns;
        row->settings = settings;
        failed += !row->converted;
        ++done;
        if (!row->converted) {
            say_failed(*row);
            put_failure_in_database(*row, f.resolved);
        }
        std::string text;
        put_summary_row(text, *row);
        // Without an output folder there is no summary: the row's text is not kept.
        finished.put(index, o.out.empty() ? std::string_view() : std::string_view(text), row->converted, true);
        if (journal_fd >= 0) {
            ++journaled;
            append_journal(journal_line(text, settings));
        }
        summary_stale = true;
    }

    void append_journal(const std::string& line) {
        if (journal_fd < 0) return;
        if (int err = write_whole(journal_fd, line)) {
            std::fprintf(stderr, "\ntactrel: cannot write %s/%s: %s\n", one_line(o.out).c_str(), journal_name,
                         std::strerror(err));
            ::close(journal_fd);
            journal_fd = -1;
        }
    }

    // A failed file's one line on standard error, "tactrel: PATH: MESSAGE"
    // as compilers and ripgrep give one, when its outcome is known (a
    // message that starts with the path already names it once). The
    // progress line, if shown, is cleared for it and drawn again below it.
    void say_failed(const SummaryRow& row) const {
        if (o.quiet) return;
        std::string_view message = row.message;
        if (message.starts_with(row.path + ": ")) message.remove_prefix(row.path.size() + 2);
        std::fprintf(stderr, "%stactrel: %s: %s\n", progress_shown ? "\r\x1b[K" : "", one_line(row.path).c_str(),
                     one_line(message).c_str());
    }

    // A failed file's row in the database, alone, in a transaction of its
    // own, through the batch's one connection, opened at the first failure:
    // a corpus of broken files costs no connection a file. Workers are
    // fresh programs, and SQLite opens its files close-on-exec, so no
    // worker inherits it. A converted file's rows are its worker's to write.
    void put_failure_in_database(const SummaryRow& row, const std::string& resolved) {
        if (o.database.empty()) return;
        try {
            if (!failures_db) failures_db.emplace(open_database(o.database, corpus_schema()));
            put_failed_file(*failures_db, row, resolved);
        } catch (const Error& e) {
            std::fprintf(stderr, "\ntactrel: %s\n", one_line(e.what()).c_str());
        }
    }

    // The journal, opened for appending, never through a link; its header
    // when it is new.
    void open_journal() {
        constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
        journal_fd = ::openat(out_fd, journal_name, flags | O_CREAT | O_EXCL, 0666);
        made_journal = journal_fd >= 0;
        if (journal_fd < 0 && errno == EEXIST) journal_fd = ::openat(out_fd, journal_name, flags);
        if (journal_fd < 0) throw Error("cannot write " + o.out + "/" + journal_name + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(journal_fd, &st) == 0 && st.st_size == 0) {
            std::string header = journal_header;
            if (int err = write_whole(journal_fd, header)) {
                throw Error("cannot write " + o.out + "/" + journal_name + ": " + std::strerror(err));
            }
        }
    }

    // A batch refused before its first file leaves nothing in the output
    // folder: the journal goes again if this run made it and it is still
    // the one there.
    void remove_own_journal() {
        if (journal_fd < 0 || !made_journal) return;
        struct stat made {}, there {};
        if (::fstat(journal_fd, &made) == 0 && ::fstatat(out_fd, journal_name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            made.st_dev == there.st_dev && made.st_ino == there.st_ino) {
            ::unlinkat(out_fd, journal_name, 0);
        }
        ::close(journal_fd);
        journal_fd = -1;
    }

    void close_jobs(Worker& w) {
        if (w.jobs_fd >= 0) ::close(w.jobs_fd);
        w.jobs_fd = -1;
        w.state = WorkerState::closed;
    }

    // Hands `w` its next file; false when none is left for it (a worker
    // that has converted files gets none of those tried again).
    bool hand_next(Worker& w) {
        while (true) {
            bool fresh_one = w.handed == 0 && !again.empty();
            if (!fresh_one && next >= todo.size()) return false;
            std::size_t index = fresh_one ? again.back() : todo[next];
            if (fresh_one) {
                again.pop_back();
            } else {
                ++next;
            }
            const BatchFile f = files[index];
            Placement p = place(index);
            std::vector<std::uint8_t> carried;
            if (p.problem.empty() && !f.archive.empty()) p.problem = read_member(f, carried);
            if (p.problem.empty() && !o.out.empty()) {
                try {
                    w.work = make_work_folder(out_fd);
                } catch (const Error& e) {
                    p.problem = e.what();
                }
            }
            if (!p.problem.empty()) {
                SummaryRow row;
                row.message = one_line(p.problem);
                record(index, std::move(row), p);
                continue;
            }
            Job job{f.path, p.tables, p.replace, w.work.name, static_cast<std::uint64_t>(w.work.id.dev),
                    static_cast<std::uint64_t>(w.work.id.ino), f.size, f.mtime_ns, false, 0, f.resolved};
            job.carried = !f.archive.empty();
            job.carried_bytes = carried.size();
            // The folder is this batch's before its worker can put it in place.
            if (!o.out.empty()) append_journal(journal_placement(f.path, p.tables));
            w.placement = std::move(p);
            std::string frame = job_frame(job);
            if (!send_all(w.jobs_fd, frame.data(), frame.size()) ||
                !send_all(w.jobs_fd, carried.data(), carried.size())) {
                // The worker is gone: the file goes to the next one.
                if (out_fd >= 0) remove_work_folder(out_fd, w.work);
                if (fresh_one) {
                    again.push_back(index);
                } else {
                    todo[--next] = index;
                }
                return false;
            }
            w.file = index;
            w.started = Clock::now();
            w.received.clear();
            w.timed_out = false;
            ++w.handed;
            // The retire rule, as the worker keeps it: its last file.
            w.state = worker_retires(w.handed, Outcome::converted) ? WorkerState::retiring : WorkerState::busy;
            return true;
        }
    }

    // The bytes of archive member `index`, read by the batch itself through
    // one cursor an archive, so that each archive is inflated once however its
    // members go to the workers; the reason it cannot be read, else "".
    std::string read_member(const BatchFile& f, std::vector<std::uint8_t>& bytes) {
        if (!archive || archive->path() != f.archive) archive = std::make_unique<ArchiveCursor>(f.archive);
        ArchiveMember m = archive->read(f.member, f.member_index, f.path.substr(f.archive.size() + 1), o.max_file_bytes);
        bytes = std::move(m.bytes);
        return m.failure;
    }

    // A new worker: this program started afresh in its hidden worker mode
    // with the batch's own arguments, its jobs, its reports and the output
    // folder on the descriptors worker_fds names. A fresh program shares no
    // memory with the batch, however many files the batch holds, and
    // posix_spawn starts it without copying the batch's page tables.
    void start_worker() {
        int jobs[2], reports[2];
        if (::pipe2(jobs, O_CLOEXEC) != 0) throw Error(std::string("cannot start a worker: ") + std::strerror(errno));
        if (::pipe2(reports, O_CLOEXEC) != 0) {
            ::close(jobs[0]);
            ::close(jobs[1]);
            throw Error(std::string("cannot start a worker: ") + std::strerror(errno));
        }
        Worker w;
        int err = spawn_worker(o, {jobs[0], reports[1], out_fd}, w.pid);
        ::close(jobs[0]);
        ::close(reports[1]);
        if (err != 0) {
            ::close(jobs[1]);
            ::close(reports[0]);
            if (running.empty()) throw Error(std::string("cannot start a worker: ") + std::strerror(err));
            return;  // one of the others ends first
        }
        w.jobs_fd = jobs[1];
        w.report_fd = reports[0];
        if (!hand_next(w)) close_jobs(w);
        running.push_back(std::move(w));
    }

    // The events, one handler each.
    void on_stop() {
        stopping = true;
        for (Worker& w : running) {
            bool converting = w.state == WorkerState::busy || w.state == WorkerState::retiring;
            close_jobs(w);
            if (converting) {
                ::kill(w.pid, SIGTERM);
                w.state = WorkerState::retiring;  // its file is still its own
            }
        }
    }

    void on_report(Worker& w, const WorkerReport& r) {
        if (out_fd >= 0) remove_work_folder(out_fd, w.work);
        bool converted = r.outcome == Outcome::converted;
        if (r.outcome == Outcome::out_of_memory && w.handed > 1 && !tried_again[w.file]) {
            tried_again[w.file] = true;
            again.push_back(w.file);
        } else {
            SummaryRow row;
            row.converted = converted;
            row.message = r.message;
            row.milliseconds = static_cast<double>(r.micros) / 1000.0;
            if (converted) {
                row.notes = r.notes;
                row.bars = r.bars;
                row.seconds = r.seconds;
                row.text_encoding = r.text_encoding;
                row.figures = r.figures;
            }
            record(w.file, std::move(row), w.placement);
        }
        bool last = w.state == WorkerState::retiring || worker_retires(w.handed, r.outcome);
        w.state = WorkerState::idle;
        if (last) close_jobs(w);
    }

    void on_exit(std::size_t k) {
        Worker& w = running[k];
        ::close(w.report_fd);
        bool converting = w.state == WorkerState::busy || w.state == WorkerState::retiring;
        if (w.jobs_fd >= 0) ::close(w.jobs_fd);
        int wstatus = 0;
        while (::waitpid(w.pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        if (converting) {
            if (out_fd >= 0) remove_work_folder(out_fd, w.work);
            // A terminal's Ctrl-C reaches the workers too, maybe before the
            // loop has seen it: the signal, not the loop, tells.
            record(w.file, outcome_of_end(w, wstatus, o.timeout_seconds, stopping || stop_signal != 0), w.placement);
        }
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
    }

    void on_timeout(Worker& w) {
        ::kill(w.pid, SIGKILL);
        w.timed_out = true;
    }

    // Reads what worker `k` sent; false once it has ended.
    bool on_readable(std::size_t k) {
        Worker& w = running[k];
        char buf[4096];
        ssize_t n = ::read(w.report_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        w.received.append(buf, static_cast<std::size_t>(n));
        std::vector<std::string> fields;
        try {
            while ((w.state == WorkerState::busy || w.state == WorkerState::retiring) && take_frame(w.received, fields)) {
                std::optional<WorkerReport> r = report_of(fields);
                if (!r) throw Error("a worker's report is no report");
                on_report(w, *r);
            }
        } catch (const Error&) {
            ::kill(w.pid, SIGKILL);  // its end is its outcome
        }
        return true;
    }

    // Idle workers get the next files; new ones start while there are fewer
    // than `jobs` and files left for them.
    void hand_out() {
        for (Worker& w : running) {
            if (w.state != WorkerState::idle) continue;
            if (stopping || !files_left() || !hand_next(w)) close_jobs(w);
        }
        std::size_t open = 0;
        for (const Worker& w : running) open += w.state != WorkerState::closed;
        for (; !stopping && open < o.jobs && files_left(); ++open) {
            std::size_t before = running.size();
            start_worker();
            if (running.size() == before) break;
        }
    }

    int poll_wait_ms() const {
        int wait_ms = 200;
        if (o.timeout_seconds <= 0) return wait_ms;
        for (const Worker& w : running) {
            if (w.state == WorkerState::idle || w.state == WorkerState::closed || w.timed_out) continue;
            double left = o.timeout_seconds - seconds_since(w.started);
            wait_ms = std::min(wait_ms, std::max(0, static_cast<int>(left * 1000) + 1));
        }
        return wait_ms;
    }

    bool overdue(const Worker& w) const {
        return (w.state == WorkerState::busy || w.state == WorkerState::retiring) && o.timeout_seconds > 0 &&
               !w.timed_out && seconds_since(w.started) >= o.timeout_seconds;
    }

    std::string summary() const {
        std::string text = summary_header;
        text.push_back('\n');
        std::size_t size = text.size();
        for (const FinishedRows::Where& w : finished.of) size += w.done ? w.size + 1 : 0;
        text.reserve(size);
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!finished.of[i].done) continue;
            text.append(finished.row(i));
            text.push_back('\n');
        }
        return text;
    }

    // The summary while the batch runs: no more often than keeps all that
    // is written into it under three times its final size, the final write
    // included; the journal has every finished file meanwhile.
    void write_summary_while_running() {
        if (o.out.empty()) return;
        std::string text = summary();
        double final_size = static_cast<double>(text.size()) * static_cast<double>(files.size()) /
                            static_cast<double>(std::max<std::size_t>(done, 1));
        if (static_cast<double>(summary_bytes + text.size()) > 2 * final_size) return;
        write_summary_file(out_fd, o.out, text);
        summary_bytes += text.size();
    }

    // The summary at the end, unless it is the one there already; then, when
    // this run added to an earlier run's journal, the journal made anew
    // from the summary's rows, each once.
    void write_final_summary() {
        if (o.out.empty()) return;
        std::string text = summary();
        // The summary there is left as it is when it holds these rows.
        if (!had_summary || summary_bytes > 0 || !holds_in_folder(out_fd, "summary.csv", text)) {
            write_summary_file(out_fd, o.out, text);
        }
        // A journal of this run alone is complete as it is.
        if (!journal_had_rows || journaled == 0) return;
        std::string journal = journal_header;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const FinishedRows::Where& w = finished.of[i];
            if (w.done && w.converted) journal += journal_line(finished.row(i), w.with_settings ? settings : "");
        }
        std::string handle_path = "/proc/self/fd/" + std::to_string(out_fd);
        try {
            write_output_file(handle_path + "/" + journal_name, journal);
        } catch (const Error& e) {
            throw Error(shown_message(e.what(), handle_path, o.out));
        }
    }
};

[[noreturn]] void refuse_worker_mode() {
    throw Error(std::string(worker_mode) + " is the mode of a batch's workers: only tactrel batch starts it");
}

}  // namespace

std::optional<std::string> refused_database(const BatchOptions& o) {
    if (o.database.empty()) return std::nullopt;
    std::string said = "argument --database: \"" + o.database + "\" ";
    if (!o.out.empty()) {
        if (same_file(o.database, o.out)) return said + "is the output folder";
        // The batch owns what is in its output folder: a database there
        // would be a foreign file in the way of its tables and of --resume.
        if (is_inside_folder(o.database, o.out)) return said + "is inside the output folder " + o.out;
    }
    for (const InputSource& s : o.sources) {
        if (same_file(o.database, s.path)) return said + (s.is_list ? "is the list " : "is the input ") + s.path;
    }
    return std::nullopt;
}

pid_t batch_of_worker(int argc, char** argv) {
    pid_t batch = 0;
    std::string_view pid = argc > 2 ? argv[2] : "";
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), batch);
    auto pipe_at = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    };
    bool started = argc > 3 && std::string_view(argv[3]) == "batch" && ec == std::errc() &&
                   end == pid.data() + pid.size() && batch > 1 && ::getppid() == batch &&
                   pipe_at(worker_fds.jobs) && pipe_at(worker_fds.report);
    if (!started) refuse_worker_mode();
    return batch;
}

void run_batch_worker(const BatchOptions& o, pid_t batch) {
    int out_fd = -1;
    if (!o.out.empty()) {
        struct stat st {};
        if (::fstat(worker_fds.out, &st) != 0 || !S_ISDIR(st.st_mode)) refuse_worker_mode();
        out_fd = worker_fds.out;
    }
    for (int fd : {worker_fds.jobs, worker_fds.report, out_fd}) {
        if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    run_worker(o, out_fd, batch, worker_fds.jobs, worker_fds.report);
}

int run_batch(const BatchOptions& o) {
    // 1. The files, their table folders, this run's shard of them.
    Batch b(o);
    {
        b.files = find_batch_files(o.sources, o.out, o.max_file_bytes, o.max_members);
        assign_table_folders(b.files);
        if (o.shards > 1) b.files.keep_if([&](const BatchFile& f) { return shard_of(f.relative, o.shards) == o.shard; });
    }
    for (const InputSource& s : o.sources) {
        struct stat st {};
        if (!s.is_list && ::stat(s.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            b.input_folders.push_back(FileId{st.st_dev, st.st_ino});
        }
    }
    if (::access("/proc/self/fd", X_OK) != 0) {
        throw Error("the batch writes through /proc/self/fd, which is not there: mount /proc");
    }

    // 2. The output folder, and what an earlier run of this batch converted.
    if (!o.out.empty()) b.out_fd = open_output_folder(o.out, o.resume, o.force, b.lock_fd);
    b.progress_shown = !o.quiet && ::isatty(2);
    try {
        b.plan();
    } catch (...) {
        b.remove_own_journal();
        throw;
    }

    // 3. A stop (Ctrl-C, SIGTERM, a hangup) is noted and acted on between
    //    two events of the loop below.
    struct sigaction sa {};
    sa.sa_handler = note_stop;
    sigemptyset(&sa.sa_mask);
    for (std::size_t k = 0; k < std::size(stop_signals); ++k) {
        struct sigaction old {};
        ::sigaction(stop_signals[k], nullptr, &old);
        // One the batch was started with ignored (nohup, a background job
        // of a script) stays ignored, in its workers too.
        if (old.sa_handler != SIG_IGN) ::sigaction(stop_signals[k], &sa, nullptr);
    }
    // A worker that has ended is seen as an error on the write to its jobs.
    std::signal(SIGPIPE, SIG_IGN);

    std::size_t done_before = b.done;
    bool show_progress = b.progress_shown;
    Clock::time_point loop_start = Clock::now();
    auto progress = [&](bool last) {
        double elapsed = seconds_since(loop_start);
        std::size_t this_run = b.done - done_before;
        double rate = elapsed > 0 ? static_cast<double>(this_run) / elapsed : 0;
        std::string left = rate > 0 ? clock_text(static_cast<double>(b.files.size() - b.done) / rate) : "?";
        std::fprintf(stderr, "\r%zu/%zu files, %.1f files/s, %zu failed, %s left\x1b[K%s", b.done, b.files.size(),
                     rate, b.failed, left.c_str(), last ? "\n" : "");
    };

    // 4. The loop: it only polls and dispatches. The summary is replaced
    //    every few seconds (less often when writing it takes long), the
    //    progress line twice a second.
    double summary_every = 2.0;
    Clock::time_point summary_at = Clock::now();
    Clock::time_point progress_at = Clock::now();
    std::vector<pollfd> fds;
    while ((!b.stopping && b.files_left()) || !b.running.empty()) {
        if (stop_signal && !b.stopping) b.on_stop();
        b.hand_out();
        fds.clear();
        for (const Worker& w : b.running) fds.push_back({w.report_fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), b.poll_wait_ms());
        for (std::size_t k = b.running.size(); k-- > 0;) {
            if (fds[k].revents != 0) {
                if (!b.on_readable(k)) b.on_exit(k);
            } else if (b.overdue(b.running[k])) {
                b.on_timeout(b.running[k]);
            }
        }
        if (b.summary_stale && seconds_since(summary_at) >= summary_every) {
            Clock::time_point t = Clock::now();
            try {
                b.write_summary_while_running();
            } catch (const Error& e) {
                std::fprintf(stderr, "\ntactrel: %s\n", one_line(e.what()).c_str());
            }
            summary_every = std::max(2.0, 20 * seconds_since(t));
            summary_at = Clock::now();
            b.summary_stale = false;
        }
        if (show_progress && seconds_since(progress_at) >= 0.5) {
            progress(false);
            progress_at = Clock::now();
        }
    }

    // 5. The database whole in its one file: the workers have ended (those
    //    that were killed without closing their connections too), the batch
    //    closes its own, and the log goes into the file.
    if (show_progress) progress(true);
    b.failures_db.reset();
    if (!o.database.empty()) {
        try {
            if (!checkpoint_database(o.database)) {
                std::fprintf(stderr, "tactrel: %s-wal stays beside the database, which another process has open: copy "
                                     "the database once that process has ended, or with its -wal\n",
                             one_line(o.database).c_str());
            }
        } catch (const Error& e) {
            std::fprintf(stderr, "tactrel: %s\n", one_line(e.what()).c_str());
        }
    }

    // 6. The summary, the closing line, the exit status.
    try {
        b.write_final_summary();
    } catch (const Error& e) {
        std::fprintf(stderr, "tactrel: %s\n", one_line(e.what()).c_str());
        return 1;
    }
    std::size_t converted = b.done - b.failed;
    std::string outcome = std::to_string(converted) + " converted";
    std::string before;
    if (b.skipped > 0) before = std::to_string(b.skipped) + " of them before";
    if (b.other_settings > 0) {
        before += (before.empty() ? "" : ", ") + std::to_string(b.other_settings) + " again with other settings";
    }
    if (!before.empty()) outcome += " (" + before + ")";
    outcome += ", " + std::to_string(b.failed) + " failed";
    std::string where = o.out.empty() ? "database: " + one_line(o.database) : "summary: " + one_line(o.out + "/summary.csv");
    if (!o.out.empty() && !o.database.empty()) where += ", database: " + one_line(o.database);
    if (b.stopping) {
        std::printf("interrupted after %zu of %zu files: %s; %s\n", b.done, b.files.size(), outcome.c_str(),
                    where.c_str());
    } else {
        std::printf("%zu files: %s; %s\n", b.files.size(), outcome.c_str(), where.c_str());
    }
    std::fflush(stdout);
    if (b.stopping) return 130;
    return b.failed > 0 ? 1 : 0;
}

}  // namespace tactrel
