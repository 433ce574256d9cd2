#include "batch/scheduler.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "batch/spawn.hpp"
#include "error.hpp"

namespace tactrel {

volatile std::sig_atomic_t stop_signal = 0;

namespace {

constexpr int report_pipe_bytes = 1 << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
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

// The progress line on standard error: files finished, their rate in this
// run, failures, the time left at that rate.
struct Progress {
    const Ledger& ledger;
    std::size_t done_before = ledger.done;
    Clock::time_point start = Clock::now();

    void show(bool last) const {
        double elapsed = seconds_since(start);
        std::size_t this_run = ledger.done - done_before;
        double rate = elapsed > 0 ? static_cast<double>(this_run) / elapsed : 0;
        std::size_t files = ledger.finished.of.size();
        std::string left = rate > 0 ? clock_text(static_cast<double>(files - ledger.done) / rate) : "?";
        std::fprintf(stderr, "\r%zu/%zu files, %.1f files/s, %zu failed, %s left\x1b[K%s", ledger.done, files, rate,
                     ledger.failed, left.c_str(), last ? "\n" : "");
    }
};

bool converting(const Worker& w) { return w.state == WorkerState::busy || w.state == WorkerState::retiring; }

}  // namespace

std::optional<SummaryRow> outcome_of_end(const Worker& w, int wstatus, double timeout_seconds, bool stopping) {
    SummaryRow row;
    row.milliseconds = seconds_since(w.started) * 1000.0;
    int sig = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    if (!w.protocol_fault.empty()) {
        row.message = "the worker broke the batch's protocol: " + w.protocol_fault;
    } else if (w.timed_out || sig == SIGALRM) {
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

Scheduler::Scheduler(const BatchOptions& options, const Plan& batch_plan, Ledger& batch_ledger, int out_folder_fd,
                     NameSet taken, std::string frame, CorpusWriter* corpus_writer)
    : o(options),
      plan(batch_plan),
      ledger(batch_ledger),
      out_fd(out_folder_fd),
      names(std::move(taken)),
      options_frame(std::move(frame)),
      writer(corpus_writer) {
    tried_again.resize(plan.files.size());
}

// Where file `i`'s tables go: its folder's name where nothing is there, or
// a folder of conversion files only that the earlier summary gives to it;
// else the next free NAME~N.
Placement Scheduler::place(std::size_t i) {
    const BatchFile& f = plan.files[i];
    if (o.out.empty()) return Placement{};
    Placement out;
    bool blocked = false;
    TablePlace chosen = choose_table_place(f.tables, plan.recorded_tables(f), names, [&](const std::string& name) {
        FileId id;
        Place p = place_of(out_fd, name, &id);
        blocked = p == Place::blocked;
        // An input folder is never an output place, whatever it holds.
        bool input = std::find(plan.input_folders.begin(), plan.input_folders.end(), id) != plan.input_folders.end();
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

void Scheduler::record(std::size_t index, std::optional<SummaryRow> row, const Placement& placement) {
    if (row) ledger.record(index, plan.files[index], std::move(*row), placement.tables, placement.note);
}

void Scheduler::close_jobs(Worker& w) {
    if (w.jobs_fd >= 0) ::close(w.jobs_fd);
    w.jobs_fd = -1;
    w.state = WorkerState::closed;
}

// Hands `w` its next file: the one it converts where it is idle, else the
// one after it (ahead); false when none is left for it (a worker that has
// converted files gets none of those tried again) or it is gone.
bool Scheduler::hand_next(Worker& w) {
    while (true) {
        bool retry = w.handed == 0 && !retry_in_fresh.empty();
        std::optional<HandedFile> h;
        if (retry) {
            h = prepare(retry_in_fresh.back());
            retry_in_fresh.pop_back();
        } else if (!returned.empty()) {
            h = std::move(returned.front());
            returned.pop_front();
        } else if (next < plan.todo.size()) {
            h = prepare(plan.todo[next++]);
        } else {
            return false;
        }
        if (!h) continue;  // finished without a worker
        Handing outcome = hand(w, *h);
        if (outcome == Handing::handed) return true;
        if (outcome == Handing::worker_gone) {
            // The file goes to the next worker.
            if (retry) {
                retry_in_fresh.push_back(h->file);
            } else {
                returned.push_front(std::move(*h));
            }
            return false;
        }
    }
}

// File `index` made ready for a worker: its place, and the bytes of an
// archive's member; none where it is finished without a worker (its tables
// can go nowhere, its bytes cannot be read).
std::optional<HandedFile> Scheduler::prepare(std::size_t index) {
    const BatchFile& f = plan.files[index];
    HandedFile h;
    h.file = index;
    h.placement = place(index);
    if (h.placement.problem.empty() && !f.archive.empty()) h.placement.problem = read_member(f, h.carried);
    if (!h.placement.problem.empty()) {
        SummaryRow row;
        row.message = one_line(h.placement.problem);
        record(index, std::move(row), h.placement);
        return std::nullopt;
    }
    return h;
}

// Sends `h` to `w` in a work folder of its own, or finishes it without a
// worker where none can be made. It is the file `w` converts where `w` is
// idle, else the one after.
Scheduler::Handing Scheduler::hand(Worker& w, HandedFile& h) {
    const BatchFile& f = plan.files[h.file];
    if (!o.out.empty()) {
        try {
            h.work = make_work_folder(out_fd);
        } catch (const Error& e) {
            SummaryRow row;
            row.message = one_line(e.what());
            record(h.file, std::move(row), h.placement);
            return Handing::finished;
        }
    }
    Job job{f.path, h.placement.tables, h.placement.replace, h.work.name, static_cast<std::uint64_t>(h.work.id.dev),
            static_cast<std::uint64_t>(h.work.id.ino), f.size, f.mtime_ns, false, 0, f.resolved};
    job.carried = !f.archive.empty();
    job.carried_bytes = h.carried.size();
    // The folder is this batch's before its worker can put it in place.
    if (!h.noted) ledger.note_placement(f.path, h.placement.tables);
    h.noted = true;
    std::string frame = job_frame(job);
    const std::string_view parts[] = {frame, {reinterpret_cast<const char*>(h.carried.data()), h.carried.size()}};
    if (!send_all_of(w.jobs_fd, parts)) {
        if (out_fd >= 0) remove_work_folder(out_fd, h.work);
        return Handing::worker_gone;
    }
    ++w.handed;
    w.ahead = std::move(h);
    if (w.state == WorkerState::idle) {
        w.received.clear();
        start_ahead(w);
    }
    return Handing::handed;
}

// The file handed ahead becomes the one `w` converts: the worker starts on
// it as it reports the one before.
void Scheduler::start_ahead(Worker& w) {
    HandedFile h = std::move(*w.ahead);
    w.ahead.reset();
    w.file = h.file;
    w.work = h.work;
    w.placement = std::move(h.placement);
    w.started = Clock::now();
    w.timed_out = false;
    w.state = WorkerState::busy;
}

// The file handed ahead to `w`, which has not reported it, goes to the next
// worker (in a work folder of its own: nothing of this one's is kept).
void Scheduler::take_back_ahead(Worker& w) {
    if (!w.ahead) return;
    if (out_fd >= 0) remove_work_folder(out_fd, w.ahead->work);
    w.ahead->work = WorkFolder{};
    // A worker killed for what it sent may have gone on to this file and put
    // its tables in place: the folder there is then this batch's.
    if (!w.protocol_fault.empty()) w.ahead->placement.replace = true;
    returned.push_back(std::move(*w.ahead));
    w.ahead.reset();
}

// The bytes of archive member `index`, read by the batch itself through
// one cursor an archive, so that each archive is inflated once however its
// members go to the workers; the reason it cannot be read, else "".
std::string Scheduler::read_member(const BatchFile& f, std::vector<std::uint8_t>& bytes) {
    if (!archive || archive->path() != f.archive) archive = std::make_unique<ArchiveCursor>(f.archive);
    ArchiveMember m = archive->read(f.member, f.member_index, f.path.substr(f.archive.size() + 1), o.max_file_bytes);
    bytes = std::move(m.bytes);
    return m.failure;
}

// A new worker: this program started afresh in its hidden worker mode,
// its jobs, its reports and the output folder on the descriptors
// worker_fds names. A fresh program shares no memory with the batch,
// however many files the batch holds, and posix_spawn starts it without
// copying the batch's page tables.
void Scheduler::start_worker() {
    int jobs[2], reports[2];
    if (::pipe2(jobs, O_CLOEXEC) != 0) throw Error(std::string("cannot start a worker: ") + std::strerror(errno));
    if (::pipe2(reports, O_CLOEXEC) != 0) {
        ::close(jobs[0]);
        ::close(jobs[1]);
        throw Error(std::string("cannot start a worker: ") + std::strerror(errno));
    }
    // Room in its report pipe for a file's rows and report of up to a
    // mebibyte, so that most files' messages go in one write and are taken
    // in one read (where the system allows a pipe that large).
    ::fcntl(reports[0], F_SETPIPE_SZ, report_pipe_bytes);
    Worker w;
    int err = spawn_worker({jobs[0], reports[1], out_fd}, w.pid);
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
    // Its options first, once, then its file and the one after; a worker
    // already gone is seen at its end.
    if (!send_all(w.jobs_fd, options_frame.data(), options_frame.size()) || !hand_next(w)) {
        close_jobs(w);
    } else {
        hand_next(w);
    }
    running.push_back(std::move(w));
}

void Scheduler::on_stop() {
    stopping = true;
    for (Worker& w : running) {
        bool was_converting = converting(w);
        take_back_ahead(w);
        close_jobs(w);
        if (was_converting) {
            ::kill(w.pid, SIGTERM);
            w.state = WorkerState::retiring;  // its file is still its own
        }
    }
}

void Scheduler::on_report(Worker& w, const WorkerReport& r) {
    if (out_fd >= 0) remove_work_folder(out_fd, w.work);
    bool converted = r.outcome == Outcome::converted;
    if (r.outcome == Outcome::out_of_memory && w.reported > 0 && !tried_again[w.file]) {
        tried_again[w.file] = true;
        retry_in_fresh.push_back(w.file);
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
        // Its rows go to the database's one writer once its row is recorded.
        if (converted && writer && w.rows) writer->put(std::move(*w.rows));
    }
    w.rows.reset();
    ++w.reported;
    // The worker says when it retires; the batch keeps no rule of its own.
    bool last = w.state == WorkerState::retiring || r.retires;
    w.state = WorkerState::idle;
    if (last) {
        take_back_ahead(w);
        close_jobs(w);
    } else if (w.ahead) {
        start_ahead(w);
    }
}

void Scheduler::on_exit(std::size_t k) {
    Worker& w = running[k];
    ::close(w.report_fd);
    bool was_converting = converting(w);
    if (w.jobs_fd >= 0) ::close(w.jobs_fd);
    int wstatus = 0;
    while (::waitpid(w.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (was_converting) {
        if (out_fd >= 0) remove_work_folder(out_fd, w.work);
        // A terminal's Ctrl-C reaches the workers too, maybe before the
        // loop has seen it: the signal, not the loop, tells.
        record(w.file, outcome_of_end(w, wstatus, o.timeout_seconds, stopping || stop_signal != 0), w.placement);
    }
    take_back_ahead(w);
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
}

void Scheduler::on_timeout(Worker& w) {
    ::kill(w.pid, SIGKILL);
    w.timed_out = true;
}

// Takes the whole messages `w` has sent: a file's rows (their frame, then
// their bytes) and its report. Throws Error for what breaks the protocol.
void Scheduler::take_messages(Worker& w) {
    std::vector<std::string> fields;
    while (converting(w)) {
        if (w.incoming) {
            if (w.received.size() < w.incoming_bytes) return;
            std::string fault = fill_rows(*w.incoming, w.incoming_sizes,
                                          std::string_view(w.received).substr(0, w.incoming_bytes), tables.size());
            w.received.erase(0, w.incoming_bytes);
            if (!fault.empty()) throw Error("a worker's rows are no rows: " + fault);
            w.rows = std::move(w.incoming);
            w.incoming.reset();
            continue;
        }
        if (!take_frame(w.received, fields)) return;
        if (!fields.empty() && fields[0] == "rows") {
            if (!writer || w.rows) throw Error("a worker sent rows no one asked for");
            w.incoming = rows_of(fields, w.incoming_sizes, w.incoming_bytes);
            if (!w.incoming) throw Error("a worker's rows are no rows");
            continue;
        }
        std::optional<WorkerReport> r = report_of(fields);
        if (!r) throw Error("a worker's report is no report");
        if (writer && r->outcome == Outcome::converted && !w.rows) {
            throw Error("a worker reported a file converted without its rows");
        }
        on_report(w, *r);
    }
}

// Reads what worker `k` sent; false once it has ended.
bool Scheduler::on_readable(std::size_t k) {
    Worker& w = running[k];
    ssize_t n = ::read(w.report_fd, read_buffer.data(), read_buffer.size());
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    w.received.append(read_buffer.data(), static_cast<std::size_t>(n));
    try {
        take_messages(w);
    } catch (const Error& e) {
        // Its end is its file's outcome, named for what it sent.
        if (w.protocol_fault.empty()) w.protocol_fault = e.what();
        w.incoming.reset();
        w.rows.reset();
        ::kill(w.pid, SIGKILL);
    }
    return true;
}

// Idle workers get the next files; new ones start while there are fewer
// than `jobs` and files left for them.
void Scheduler::hand_out() {
    for (Worker& w : running) {
        if (w.state == WorkerState::idle && (stopping || !files_left() || !hand_next(w))) close_jobs(w);
        // A worker gone before it takes this one is seen at its end.
        if (w.state == WorkerState::busy && !w.ahead && !stopping && files_left()) hand_next(w);
    }
    std::size_t open = 0;
    for (const Worker& w : running) open += w.state != WorkerState::closed;
    for (; !stopping && open < o.jobs && files_left(); ++open) {
        std::size_t before = running.size();
        start_worker();
        if (running.size() == before) break;
    }
}

int Scheduler::poll_wait_ms() const {
    int wait_ms = 200;
    if (o.timeout_seconds <= 0) return wait_ms;
    for (const Worker& w : running) {
        if (w.state == WorkerState::idle || w.state == WorkerState::closed || w.timed_out) continue;
        double left = o.timeout_seconds - seconds_since(w.started);
        wait_ms = std::min(wait_ms, std::max(0, static_cast<int>(left * 1000) + 1));
    }
    return wait_ms;
}

bool Scheduler::overdue(const Worker& w) const {
    return converting(w) && o.timeout_seconds > 0 && !w.timed_out && seconds_since(w.started) >= o.timeout_seconds;
}

// The loop: it only polls and dispatches. The summary is replaced every few
// seconds (less often when writing it takes long), the progress line twice
// a second.
void Scheduler::run() {
    Progress progress{ledger};
    double summary_every = 2.0;
    Clock::time_point summary_at = Clock::now();
    Clock::time_point progress_at = Clock::now();
    std::vector<pollfd> fds;
    while ((!stopping && files_left()) || !running.empty()) {
        if (stop_signal && !stopping) on_stop();
        hand_out();
        // While the writer's queue is full, the workers' rows wait in their
        // pipes (a worker that ends is still seen) and the loop waits for
        // the writer to take files off it.
        bool full = writer && writer->full();
        fds.clear();
        for (const Worker& w : running) fds.push_back({w.report_fd, static_cast<short>(full ? 0 : POLLIN), 0});
        if (writer) fds.push_back({writer->wake_fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), poll_wait_ms());
        if (writer && fds.back().revents != 0) writer->clear_wake();
        for (std::size_t k = running.size(); k-- > 0;) {
            if (fds[k].revents != 0) {
                if (!on_readable(k)) on_exit(k);
            } else if (overdue(running[k])) {
                on_timeout(running[k]);
            }
        }
        if (ledger.summary_stale && seconds_since(summary_at) >= summary_every) {
            Clock::time_point t = Clock::now();
            try {
                ledger.write_summary_while_running();
            } catch (const Error& e) {
                std::fprintf(stderr, "\ntactrel: %s\n", one_line(e.what()).c_str());
            }
            summary_every = std::max(2.0, 20 * seconds_since(t));
            summary_at = Clock::now();
            ledger.summary_stale = false;
        }
        if (ledger.progress_shown && seconds_since(progress_at) >= 0.5) {
            progress.show(false);
            progress_at = Clock::now();
        }
    }
    if (ledger.progress_shown) progress.show(true);
}

}  // namespace tactrel
