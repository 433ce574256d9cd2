#include "batch/batch.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "batch/summary.hpp"
#include "error.hpp"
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

// The stop signals the batch was started with ignored (nohup, a background
// job of a script): its workers ignore them too.
bool ignored_at_start[std::size(stop_signals)] = {};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// A file's tables are written into a hidden folder beside their own, which
// takes their folder's place only once it is complete.
std::string partial_folder_of(const std::string& tables_folder) {
    fs::path p(tables_folder);
    std::string name = ".";
    name.append(p.filename().string()).append(".partial");
    return (p.parent_path() / name).string();
}

// Puts the complete folder `partial` in the place of `tables_folder` with one
// rename. An older folder there is swapped out whole, then removed, so that
// the place never holds tables of two conversions.
void put_in_place(const std::string& partial, const std::string& tables_folder) {
    const char* from = partial.c_str();
    const char* to = tables_folder.c_str();
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err == EEXIST && ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
        fs::remove_all(partial);
        return;
    }
    // A file system without the exchange: the old folder is moved aside first.
    if (err == EINVAL) {
        std::string old = partial + "-old";
        fs::remove_all(old);
        if (::rename(to, old.c_str()) == 0 || errno == ENOENT) {
            if (::rename(from, to) == 0) {
                fs::remove_all(old);
                return;
            }
        }
        err = errno;
    }
    throw Error("cannot put the tables into " + tables_folder + ": " + std::strerror(err));
}

#ifdef TACTREL_FAULT_HOOKS
// Test builds only: a file whose name holds fault-crash, fault-hang or
// fault-hog crashes, hangs, or allocates without end in its worker, as a
// faulty conversion would. The hog stops at 8 GiB where no limit stops it.
void fault_hook(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    if (name.find("fault-crash") != std::string::npos) std::abort();
    if (name.find("fault-hang") != std::string::npos) {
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
#endif

// What a worker tells the batch, one field a line: status, message, notes,
// bars, seconds, text encoding, the piece's figures (separated by tabs),
// microseconds.
std::string worker_report(bool converted, const std::string& message, const ConversionReport& report,
                          std::int64_t micros) {
    std::string out = converted ? "converted\n" : "failed\n";
    out.append(one_line(message)).push_back('\n');
    put_int(out, static_cast<std::int64_t>(report.notes));
    out.push_back('\n');
    put_int(out, report.bars);
    out.push_back('\n');
    put_double(out, report.seconds);
    out.push_back('\n');
    out.append(one_line(report.text_encoding)).push_back('\n');
    if (converted) {
        std::vector<std::string> figures = figure_fields(report.figures);
        for (std::size_t i = 0; i < figures.size(); ++i) out.append(i ? "\t" : "").append(one_line(figures[i]));
    }
    out.push_back('\n');
    put_int(out, micros);
    out.push_back('\n');
    return out;
}

// Reads a worker's report into `row`; false when it is not whole.
bool read_worker_report(const std::string& text, SummaryRow& row) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    if (lines.size() != 8 || (lines[0] != "converted" && lines[0] != "failed")) return false;
    auto number = [](const std::string& s, auto& v) {
        return std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc();
    };
    row.converted = lines[0] == "converted";
    row.message = lines[1];
    std::int64_t micros = 0;
    if (!number(lines[7], micros)) return false;
    row.milliseconds = static_cast<double>(micros) / 1000.0;
    if (row.converted) {
        std::size_t notes = 0;
        std::int64_t bars = 0;
        double seconds = 0;
        if (!number(lines[2], notes) || !number(lines[3], bars) || !number(lines[4], seconds)) return false;
        row.notes = notes;
        row.bars = bars;
        row.seconds = seconds;
        row.text_encoding = lines[5];
        row.figures.clear();
        for (std::size_t from = 0;;) {
            std::size_t tab = lines[6].find('\t', from);
            row.figures.push_back(lines[6].substr(from, tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        if (row.figures.size() != figure_names.size()) return false;
    }
    return true;
}

// A worker converts file after file, as the batch hands them to it: it
// keeps its memory from one file to the next instead of giving it back, for
// on a virtual machine a fresh page costs more than converting into it. A
// worker ends after a file that failed, so that nothing a failed conversion
// left behind meets the next file, and after `files_a_worker` files.
constexpr std::size_t files_a_worker = 256;

// Converts one file into its partial folder and puts that in place. Returns
// the report for the batch.
std::string convert_one(const BatchOptions& o, const BatchFile& f, bool& converted) {
    Clock::time_point start = Clock::now();
    std::string tables_folder = o.out + "/" + f.tables;
    std::string partial = partial_folder_of(tables_folder);
    ConversionReport report;
    converted = false;
    std::string message;
    try {
#ifdef TACTREL_FAULT_HOOKS
        fault_hook(f.path);
#endif
        fs::remove_all(partial);
        fs::create_directories(fs::path(partial).parent_path());
        ConversionSettings settings = o.settings;
        if (o.picture) settings.picture = partial + "/piano-roll.svg";
        if (o.workbook) settings.workbook = partial + "/tables.xlsx";
        settings.input_name = fs::path(f.path).filename().string();
        FileBytes bytes = read_file_bytes(f.path);
        convert(bytes.bytes(), partial, settings, report);
        put_in_place(partial, tables_folder);
        converted = true;
    } catch (const Error& e) {
        message = e.what();
    } catch (const std::bad_alloc&) {
        message = o.max_memory_mb > 0
                      ? "out of memory: the conversion needs more than --max-memory " + std::to_string(o.max_memory_mb) + " MB"
                      : "out of memory";
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (!converted) {
        std::error_code ec;
        fs::remove_all(partial, ec);
    }
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return worker_report(converted, message, report, static_cast<std::int64_t>(micros));
}

// The worker process: reads the index of a file a line from `jobs_fd`,
// converts it and writes its report to `report_fd`, until the batch closes
// the jobs or a file fails. Runs in a process of its own, so that a crash,
// a hang or a runaway allocation ends only it.
[[noreturn]] void run_worker(const BatchOptions& o, const std::vector<BatchFile>& files, int jobs_fd, int report_fd) {
    for (std::size_t k = 0; k < std::size(stop_signals); ++k) {
        std::signal(stop_signals[k], ignored_at_start[k] ? SIG_IGN : SIG_DFL);
    }
    std::signal(SIGPIPE, SIG_DFL);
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
    // Freed memory stays with the worker for the next file.
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_TOP_PAD, 16 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    std::string line;
    for (std::size_t count = 0; count < files_a_worker;) {
        char c;
        ssize_t n = ::read(jobs_fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        std::size_t index = 0;
        std::from_chars(line.data(), line.data() + line.size(), index);
        line.clear();
        bool converted = false;
        std::string text = convert_one(o, files[index], converted);
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t w = ::write(report_fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ::_exit(1);
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        ++count;
        if (!converted) break;
    }
    ::_exit(0);
}

// A worker that has been started and not yet reaped.
struct Worker {
    pid_t pid = -1;
    int jobs_fd = -1;      // the write end of its jobs pipe; -1 once closed
    int report_fd = -1;    // the read end of its report pipe
    std::optional<std::size_t> file;  // the file it converts, by index; none while idle
    std::size_t handed = 0;           // files handed to it
    bool retiring = false;            // it ends after its file: it failed, or had its share
    Clock::time_point started;        // of its file
    std::string report;               // what it has sent of its file's report
    bool timed_out = false;
};

// The outcome of a worker that ended, from its report, or from how it ended
// when it could not report. None: it was stopped by the batch's stop.
std::optional<SummaryRow> outcome_of(const Worker& w, int wstatus, const BatchOptions& o, bool stopping) {
    SummaryRow row;
    if (read_worker_report(w.report, row)) return row;
    row.milliseconds = seconds_since(w.started) * 1000.0;
    if (w.timed_out) {
        row.message = "timed out after " + number_text(o.timeout_seconds) + " s (--timeout)";
    } else if (WIFSIGNALED(wstatus)) {
        int sig = WTERMSIG(wstatus);
        if (stopping && (sig == SIGTERM || sig == SIGINT || sig == SIGHUP)) return std::nullopt;
        row.message = std::string(sig == SIGKILL ? "killed: " : "crashed: ") + strsignal(sig) + " (signal " +
                      std::to_string(sig) + ")";
        if (sig == SIGKILL) row.message += "; the system may have run out of memory";
    } else {
        row.message = "the worker ended with status " + std::to_string(WEXITSTATUS(wstatus)) + " and no report";
    }
    return row;
}

// The output folder, made when missing, and locked for this batch: a
// second batch into it stops at once. A folder holding anything (another
// batch's files) is refused unless the batch resumes it or is forced.
int prepare_output_folder(const BatchOptions& o) {
    std::error_code ec;
    fs::file_status st = fs::status(o.out, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st)) throw Error("the output folder " + o.out + " is a file");
        bool empty = fs::is_empty(o.out, ec);
        if (ec) throw Error("cannot read the output folder " + o.out + ": " + ec.message());
        if (!empty && !o.resume && !o.force) {
            if (fs::exists(o.out + "/summary.csv", ec)) {
                throw Error("the output folder " + o.out +
                            " holds another batch (summary.csv): give --resume to go on with it, or --force to "
                            "convert into it anyway");
            }
            throw Error("the output folder " + o.out + " is not empty: give a new or empty folder, or --force");
        }
    } else if (!fs::create_directories(o.out, ec) && ec) {
        throw Error("cannot create folder " + o.out + ": " + ec.message());
    }
    int fd = ::open(o.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot open the output folder " + o.out + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        throw Error(errno == EWOULDBLOCK ? "another batch is converting into " + o.out
                                         : "cannot lock " + o.out + ": " + std::strerror(errno));
    }
    return fd;  // held until the process ends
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

}  // namespace

int run_batch(const BatchOptions& o) {
    // 1. The files, their table folders, this run's shard of them.
    std::vector<BatchFile> all = find_batch_files(o.sources, o.out);
    assign_table_folders(all);
    std::vector<BatchFile> files;
    for (BatchFile& f : all) {
        if (o.shards <= 1 || shard_of(f.relative, o.shards) == o.shard) files.push_back(std::move(f));
    }
    all = {};

    // 2. The output folder, and what an earlier run of this batch converted.
    int lock_fd = prepare_output_folder(o);
    std::string summary_path = o.out + "/summary.csv";
    std::vector<std::optional<SummaryRow>> outcomes(files.size());
    std::size_t skipped = 0;
    if (o.resume && fs::exists(summary_path)) {
        auto earlier = read_summary(summary_path);
        std::error_code ec;
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto it = earlier.find(files[i].path);
            if (it == earlier.end()) continue;
            const SummaryRow& r = it->second;
            if (r.converted && files[i].problem.empty() && r.tables == files[i].tables && r.size == files[i].size &&
                r.mtime_ns == files[i].mtime_ns && fs::is_directory(o.out + "/" + r.tables, ec)) {
                outcomes[i] = r;
                ++skipped;
            }
        }
    }
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (outcomes[i]) continue;
        if (!files[i].problem.empty()) {
            SummaryRow row;
            row.message = one_line(files[i].problem);
            outcomes[i] = std::move(row);
        } else {
            todo.push_back(i);
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!outcomes[i]) continue;
        outcomes[i]->path = files[i].path;
        outcomes[i]->tables = files[i].tables;
        outcomes[i]->size = files[i].size;
        outcomes[i]->mtime_ns = files[i].mtime_ns;
    }

    // 3. A stop (Ctrl-C, SIGTERM, a hangup) is noted and acted on between
    //    two events of the loop below.
    struct sigaction sa {};
    sa.sa_handler = note_stop;
    sigemptyset(&sa.sa_mask);
    for (std::size_t k = 0; k < std::size(stop_signals); ++k) {
        struct sigaction old {};
        ::sigaction(stop_signals[k], nullptr, &old);
        ignored_at_start[k] = old.sa_handler == SIG_IGN;
        if (!ignored_at_start[k]) ::sigaction(stop_signals[k], &sa, nullptr);
    }

    std::size_t done = files.size() - todo.size();
    std::size_t failed = 0;
    for (const auto& r : outcomes) failed += r && !r->converted;

    bool show_progress = !o.quiet && ::isatty(2);
    auto write_summary = [&] {
        std::vector<const SummaryRow*> rows;
        rows.reserve(files.size());
        for (const auto& r : outcomes) {
            if (r) rows.push_back(&*r);
        }
        write_output_file(summary_path, summary_text(rows));
    };
    Clock::time_point loop_start = Clock::now();
    auto progress = [&](bool last) {
        double elapsed = seconds_since(loop_start);
        std::size_t this_run = done - (files.size() - todo.size());
        double rate = elapsed > 0 ? static_cast<double>(this_run) / elapsed : 0;
        std::string left = rate > 0 ? clock_text(static_cast<double>(files.size() - done) / rate) : "?";
        std::fprintf(stderr, "\r%zu/%zu files, %.1f files/s, %zu failed, %s left\x1b[K%s", done, files.size(), rate,
                     failed, left.c_str(), last ? "\n" : "");
    };

    // 4. The workers, at most `jobs` at a time. The summary is replaced
    //    every few seconds (less often when writing it takes long), the
    //    progress line twice a second.
    std::vector<Worker> running;
    std::size_t next = 0;
    bool stopping = false;
    bool summary_stale = true;
    double summary_every = 2.0;
    Clock::time_point summary_at = Clock::now();
    Clock::time_point progress_at = Clock::now();
    std::vector<pollfd> fds;
    // A worker that has ended is seen as an error on the write to its jobs.
    std::signal(SIGPIPE, SIG_IGN);

    // The outcome of file `index`, from its worker.
    auto record = [&](std::size_t index, std::optional<SummaryRow> row) {
        if (!row || !row->converted) {
            std::error_code ec;
            fs::remove_all(partial_folder_of(o.out + "/" + files[index].tables), ec);
        }
        if (!row) return;
        const BatchFile& f = files[index];
        row->path = f.path;
        row->tables = row->converted ? f.tables : "";
        row->size = f.size;
        row->mtime_ns = f.mtime_ns;
        failed += !row->converted;
        ++done;
        outcomes[index] = std::move(*row);
        summary_stale = true;
    };
    auto close_jobs = [](Worker& w) {
        if (w.jobs_fd >= 0) ::close(w.jobs_fd);
        w.jobs_fd = -1;
    };
    // Files that ran out of memory in a worker that had converted others
    // before them: they get one more try in a fresh worker, whose memory
    // no earlier file has cut up, so that a file's outcome does not depend
    // on the files before it.
    std::vector<std::size_t> again;
    std::vector<bool> tried_again(files.size());
    auto files_left = [&] { return next < todo.size() || !again.empty(); };
    // Hands the next file to `w`; false when its jobs pipe is gone or it is
    // not fresh and only files for fresh workers are left.
    auto hand_next = [&](Worker& w) {
        bool fresh_one = w.handed == 0 && !again.empty();
        if (!fresh_one && next >= todo.size()) return false;
        std::size_t index = fresh_one ? again.back() : todo[next];
        std::string line = std::to_string(index) + "\n";
        if (::write(w.jobs_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        if (fresh_one) {
            again.pop_back();
        } else {
            ++next;
        }
        w.file = index;
        w.started = Clock::now();
        w.report.clear();
        w.timed_out = false;
        w.retiring = ++w.handed >= files_a_worker;
        return true;
    };

    while ((!stopping && files_left()) || !running.empty()) {
        if (stop_signal && !stopping) {
            stopping = true;
            for (Worker& w : running) {
                close_jobs(w);
                if (w.file) ::kill(w.pid, SIGTERM);
            }
        }
        // Idle workers get the next files; new ones start while there are
        // fewer than `jobs` and files left for them.
        for (Worker& w : running) {
            if (!stopping && !w.file && !w.retiring && w.jobs_fd >= 0 && next < todo.size() && !hand_next(w)) {
                close_jobs(w);
            }
            if (!w.file && (stopping || next >= todo.size() || w.retiring)) close_jobs(w);
        }
        std::size_t busy = 0;
        for (const Worker& w : running) busy += w.jobs_fd >= 0;
        while (!stopping && busy < o.jobs && files_left()) {
            int jobs[2], reports[2];
            if (::pipe2(jobs, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0) {
                throw Error(std::string("cannot start a worker: ") + std::strerror(errno));
            }
            std::fflush(nullptr);
            Worker w;
            w.pid = ::fork();
            if (w.pid == 0) {
                // The lock stays with the batch: a worker left hanging after
                // the batch was killed does not hold the output folder.
                ::close(lock_fd);
                // The other workers' pipes: a jobs pipe held open here would
                // never tell its worker that the jobs have ended.
                for (const Worker& other : running) {
                    if (other.jobs_fd >= 0) ::close(other.jobs_fd);
                    ::close(other.report_fd);
                }
                ::close(jobs[1]);
                ::close(reports[0]);
                run_worker(o, files, jobs[0], reports[1]);
            }
            ::close(jobs[0]);
            ::close(reports[1]);
            if (w.pid < 0) {
                ::close(jobs[1]);
                ::close(reports[0]);
                if (running.empty()) throw Error(std::string("cannot start a worker: ") + std::strerror(errno));
                break;  // wait for one to end, then try again
            }
            w.jobs_fd = jobs[1];
            w.report_fd = reports[0];
            if (!hand_next(w)) close_jobs(w);
            running.push_back(std::move(w));
            ++busy;
        }

        // Wait for a report, a worker's end, or the next timeout.
        int wait_ms = 200;
        if (o.timeout_seconds > 0) {
            for (const Worker& w : running) {
                if (!w.file || w.timed_out) continue;
                double left = o.timeout_seconds - seconds_since(w.started);
                wait_ms = std::min(wait_ms, std::max(0, static_cast<int>(left * 1000) + 1));
            }
        }
        fds.clear();
        for (const Worker& w : running) fds.push_back({w.report_fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), wait_ms);

        for (std::size_t k = running.size(); k-- > 0;) {
            Worker& w = running[k];
            if (fds[k].revents == 0) {
                if (w.file && o.timeout_seconds > 0 && !w.timed_out && seconds_since(w.started) >= o.timeout_seconds) {
                    ::kill(w.pid, SIGKILL);
                    w.timed_out = true;
                }
                continue;
            }
            char buf[4096];
            ssize_t n = ::read(w.report_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                w.report.append(buf, static_cast<std::size_t>(n));
                SummaryRow row;
                if (w.file && std::count(w.report.begin(), w.report.end(), '\n') >= 7 &&
                    read_worker_report(w.report, row)) {
                    // A worker ends after a file that failed.
                    if (!row.converted) w.retiring = true;
                    if (!row.converted && row.message.starts_with("out of memory") && w.handed > 1 &&
                        !tried_again[*w.file]) {
                        tried_again[*w.file] = true;
                        again.push_back(*w.file);
                        std::error_code ec;
                        fs::remove_all(partial_folder_of(o.out + "/" + files[*w.file].tables), ec);
                    } else {
                        record(*w.file, std::move(row));
                    }
                    w.file.reset();
                    w.report.clear();
                }
                continue;
            }
            // The report pipe closed: the worker has ended.
            ::close(w.report_fd);
            close_jobs(w);
            int wstatus = 0;
            while (::waitpid(w.pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            // A terminal's Ctrl-C reaches the workers too, maybe before this
            // loop has seen it: the signal, not the loop, tells.
            if (w.file) record(*w.file, outcome_of(w, wstatus, o, stopping || stop_signal != 0));
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
        }

        if (summary_stale && seconds_since(summary_at) >= summary_every) {
            Clock::time_point t = Clock::now();
            try {
                write_summary();
            } catch (const Error& e) {
                std::fprintf(stderr, "\ntactrel: %s\n", one_line(e.what()).c_str());
            }
            summary_every = std::max(2.0, 20 * seconds_since(t));
            summary_at = Clock::now();
            summary_stale = false;
        }
        if (show_progress && seconds_since(progress_at) >= 0.5) {
            progress(false);
            progress_at = Clock::now();
        }
    }

    // 5. The summary, the closing line, the exit status.
    if (show_progress) progress(true);
    try {
        write_summary();
    } catch (const Error& e) {
        std::fprintf(stderr, "tactrel: %s\n", one_line(e.what()).c_str());
        return 1;
    }
    std::size_t converted = done - failed;
    std::string outcome = std::to_string(converted) + " converted";
    if (skipped > 0) outcome += " (" + std::to_string(skipped) + " of them before)";
    outcome += ", " + std::to_string(failed) + " failed";
    std::string where = one_line(summary_path);
    if (stopping) {
        std::printf("interrupted after %zu of %zu files: %s; summary: %s\n", done, files.size(), outcome.c_str(),
                    where.c_str());
    } else {
        std::printf("%zu files: %s; summary: %s\n", files.size(), outcome.c_str(), where.c_str());
    }
    std::fflush(stdout);
    if (stopping) return 130;
    return failed > 0 ? 1 : 0;
}

}  // namespace tactrel
