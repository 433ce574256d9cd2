#include "batch/worker.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/corpus_database.hpp"
#include "batch/out_folder.hpp"
#include "batch/spawn.hpp"
#include "batch/summary.hpp"
#include "batch/worker_protocol.hpp"
#include "error.hpp"
#include "files/archive.hpp"
#include "files/input_file.hpp"

namespace tactrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// Test builds only: a file whose name holds fault-rows has the first cell
// of its rows spoilt on their way to the batch, as a faulty worker would
// send them.
void spoil_rows(const std::string& path, FileRows& rows) {
    if (fs::path(path).filename().string().find("fault-rows") == std::string::npos) return;
    for (TableRows& t : rows.tables) {
        if (!t.rows.bytes.empty()) {
            t.rows.bytes[0] = 9;
            return;
        }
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

// The work folder a job names, opened: what the job names inside the
// output folder is checked here too, so that the tables go nowhere but to a
// work folder at its top and a table folder below it.
int open_job_folder(const WorkerOptions& o, int out_fd, const Job& job, const WorkFolder& work) {
    if (!is_plain_table_path(job.tables)) {
        throw Error("the job's table folder \"" + job.tables + "\" is no plain path below " + o.out);
    }
    if (!is_work_folder_name(job.work_name)) {
        throw Error("the job's work folder \"" + job.work_name + "\" is no work folder at the top of " + o.out);
    }
    int work_fd = open_work_folder(out_fd, work);
    if (work_fd < 0) throw Error("cannot write the tables: their work folder in " + o.out + " is gone");
    return work_fd;
}

// The file's row in the database, as far as the job tells it.
SummaryRow database_row(const WorkerOptions& o, const Job& job) {
    SummaryRow row;
    row.path = job.path;
    row.tables = job.tables;
    row.size = job.size;
    row.mtime_ns = job.mtime_ns;
    row.settings = o.settings_text;
    return row;
}

// A converted file's figures in its report, each on one line.
void put_figures(WorkerReport& r, const ConversionReport& report) {
    r.notes = report.notes;
    r.bars = report.bars;
    r.seconds = report.seconds;
    r.text_encoding = one_line(report.text_encoding);
    for (std::string& f : figure_fields(report.figures)) r.figures.push_back(one_line(f));
}

// Converts one file into its work folder and puts that in place; with a
// database, its typed rows are kept in `rows`, for the batch's writer, once
// the folder is in place.
WorkerReport convert_one(const WorkerOptions& o, int out_fd, pid_t batch, const Job& job,
                         std::span<const std::uint8_t> carried, std::optional<FileRows>& rows) {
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
            work_fd = open_job_folder(o, out_fd, job, work);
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
            // The tables the database leaves out, as the file's settings
            // record them, are not made.
            KeptRows kept;
            kept.taken = tables_taken(database_tables_of(o.settings_text));
            TypedRowsTaker taker = kept.taker();
            convert(in.bytes, handle_path, settings, report, &taker);
            put_tables_in_place();
            SummaryRow row = database_row(o, job);
            complete_row(row, report, start);
            rows = file_rows(row, job.resolved, std::move(kept.tables));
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
    if (r.outcome == Outcome::converted) put_figures(r, report);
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

// A file's messages, in one write where the pipe has room: a converted
// file's rows first (their frame, then their bytes), its report after them.
void send_file_messages(int report_fd, const WorkerReport& r, FileRows* rows,
                        [[maybe_unused]] const std::string& path) {
    std::string frame, report = report_frame(r);
    std::vector<std::string_view> parts;
    if (rows) {
#ifdef TACTREL_FAULT_HOOKS
        spoil_rows(path, *rows);
#endif
        frame = rows_frame(*rows);
        parts.push_back(frame);
        for (const TableRows& t : rows->tables) parts.push_back(t.rows.bytes);
    }
    parts.push_back(report);
    if (!send_all_of(report_fd, parts)) ::_exit(1);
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

// Takes the next whole frame from `jobs_fd` into `fields`; false once the
// batch has closed the pipe. A frame that is no frame ends the worker.
bool next_frame(int jobs_fd, std::string& buffer, std::vector<std::string>& fields) {
    while (true) {
        bool whole = false;
        try {
            whole = take_frame(buffer, fields);
        } catch (const Error&) {
            ::_exit(1);
        }
        if (whole) return true;
        char chunk[4096];
        ssize_t n = ::read(jobs_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// The worker's process made ready: it dies with its batch, the stop
// signals the batch ignored it ignores too, the others are at their
// defaults; its address space within --max-memory.
void prepare_worker_process([[maybe_unused]] const WorkerOptions& o, pid_t batch) {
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
}

}  // namespace

WorkerOptions take_worker_options(int jobs_fd, std::string& buffer) {
    std::vector<std::string> fields;
    if (!next_frame(jobs_fd, buffer, fields)) ::_exit(1);
    std::optional<WorkerOptions> options = options_of(fields);
    if (!options) ::_exit(1);
    return std::move(*options);
}

// The worker runs in a process of its own, so that a crash, a hang or a
// runaway allocation ends only it. It is a fresh program (see
// spawn_worker): it holds nothing of the batch but what it was given.
void run_worker(const WorkerOptions& o, int out_fd, pid_t batch, int jobs_fd, int report_fd, std::string buffer) {
    prepare_worker_process(o, batch);
    std::vector<std::string> fields;
    for (std::size_t done = 0; next_frame(jobs_fd, buffer, fields);) {
        std::optional<Job> job = job_of(fields);
        if (!job || (job->carried && job->carried_bytes > o.max_file_bytes)) ::_exit(1);
        std::vector<std::uint8_t> carried;
        if (job->carried && !take_carried(jobs_fd, buffer, job->carried_bytes, carried)) break;
        arm_time_limit(o.timeout_seconds);
        std::optional<FileRows> rows;
        WorkerReport r = convert_one(o, out_fd, batch, *job, carried, rows);
        arm_time_limit(0);
        // The retire rule is kept here alone: the batch reads the answer.
        r.retires = worker_retires(++done, r.outcome);
        send_file_messages(report_fd, r, r.outcome == Outcome::converted && rows ? &*rows : nullptr, job->path);
        if (r.retires) break;
    }
    ::_exit(0);
}

}  // namespace tactrel
