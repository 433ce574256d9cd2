#include "batch/batch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/corpus_database.hpp"
#include "batch/corpus_writer.hpp"
#include "batch/ledger.hpp"
#include "batch/out_folder.hpp"
#include "batch/plan.hpp"
#include "batch/scheduler.hpp"
#include "batch/worker.hpp"
#include "database/database.hpp"
#include "error.hpp"
#include "files/output_file.hpp"

namespace tactrel {
namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

void note_stop(int sig) { stop_signal = sig; }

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
    bool started = argc == 3 && ec == std::errc() && end == pid.data() + pid.size() && batch > 1 &&
                   ::getppid() == batch && pipe_at(worker_fds.jobs) && pipe_at(worker_fds.report);
    if (!started) refuse_worker_mode();
    return batch;
}

void run_batch_worker(pid_t batch) {
    std::string buffer;
    WorkerOptions o = take_worker_options(worker_fds.jobs, buffer);
    int out_fd = -1;
    if (!o.out.empty()) {
        struct stat st {};
        if (::fstat(worker_fds.out, &st) != 0 || !S_ISDIR(st.st_mode)) refuse_worker_mode();
        out_fd = worker_fds.out;
    }
    for (int fd : {worker_fds.jobs, worker_fds.report, out_fd}) {
        if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    run_worker(o, out_fd, batch, worker_fds.jobs, worker_fds.report, std::move(buffer));
}

std::string settings_of(const BatchOptions& o) {
    std::string out = o.settings.full_note_columns ? "note-columns=full" : "note-columns=standard";
    out += o.settings.bom ? ";bom" : "";
    out += ";text-encoding=" + (o.settings.text_encoding ? o.settings.text_encoding->name : std::string("auto"));
    out += o.picture ? ";picture" : "";
    out += o.workbook ? ";xlsx" : "";
    return with_database_tables(out, o.database_tables);
}

WorkerOptions worker_options_of(const BatchOptions& o, const std::string& settings) {
    WorkerOptions w;
    w.out = o.out;
    w.database = o.database;
    w.max_file_bytes = o.max_file_bytes;
    w.timeout_seconds = o.timeout_seconds;
    w.max_memory_mb = o.max_memory_mb;
    w.wait_seconds = o.wait_seconds;
    w.picture = o.picture;
    w.workbook = o.workbook;
    w.settings = o.settings;
    w.settings_text = settings;
    return w;
}

namespace {

// The files of this run's shard, their table folders, and the input
// folders among the sources (never an output place).
BatchFiles files_of(const BatchOptions& o, std::vector<FileId>& input_folders) {
    BatchFiles files = find_batch_files(o.sources, o.out, o.max_file_bytes, o.max_members);
    assign_table_folders(files);
    if (o.shards > 1) files.keep_if([&](const BatchFile& f) { return shard_of(f.relative, o.shards) == o.shard; });
    for (const InputSource& s : o.sources) {
        struct stat st {};
        if (!s.is_list && ::stat(s.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            input_folders.push_back(FileId{st.st_dev, st.st_ino});
        }
    }
    if (::access("/proc/self/fd", X_OK) != 0) {
        throw Error("the batch writes through /proc/self/fd, which is not there: mount /proc");
    }
    return files;
}

// A stop (Ctrl-C, SIGTERM, a hangup) is noted and acted on between two
// events of the scheduler's loop.
void catch_stop_signals() {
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
}

// The database whole in its one file: the writer writes what it was
// handed, and its last checkpoint empties the log into the file. With
// TACTREL_WRITER_FIGURES set, its figures go to standard error, for the
// bench.
bool close_database(CorpusWriter* writer) {
    if (!writer) return true;
    writer->finish();
    if (!writer->log_emptied) {
        std::fprintf(stderr, "tactrel: %s-wal stays beside the database, which another process has open: copy "
                             "the database once that process has ended, or with its -wal\n",
                     one_line(writer->path).c_str());
    }
    if (std::getenv("TACTREL_WRITER_FIGURES")) {
        const WriterFigures& f = writer->figures;
        std::fprintf(stderr,
                     "tactrel writer: %llu files, %llu rows, %llu transactions, busy %.3f s (%.3f us a row), "
                     "largest WAL %lld bytes, %llu checkpoints beside it, waited for them %.3f s\n",
                     static_cast<unsigned long long>(f.files), static_cast<unsigned long long>(f.rows),
                     static_cast<unsigned long long>(f.transactions), f.busy_seconds,
                     f.rows ? f.busy_seconds * 1e6 / static_cast<double>(f.rows) : 0.0,
                     static_cast<long long>(f.largest_wal), static_cast<unsigned long long>(f.checkpoints),
                     f.checkpoint_wait_seconds);
    }
    if (writer->fault.empty()) return true;
    std::fprintf(stderr, "tactrel: %s\n", writer->fault.c_str());
    return false;
}

// The closing line on standard output.
void say_outcome(const BatchOptions& o, const Ledger& ledger, bool stopped) {
    std::size_t files = ledger.finished.of.size();
    std::size_t converted = ledger.done - ledger.failed;
    std::string outcome = std::to_string(converted) + " converted";
    std::string before;
    if (ledger.skipped > 0) before = std::to_string(ledger.skipped) + " of them before";
    if (ledger.other_settings > 0) {
        before += (before.empty() ? "" : ", ") + std::to_string(ledger.other_settings) + " again with other settings";
    }
    if (!before.empty()) outcome += " (" + before + ")";
    outcome += ", " + std::to_string(ledger.failed) + " failed";
    std::string where = o.out.empty() ? "database: " + one_line(o.database) : "summary: " + one_line(o.out + "/summary.csv");
    if (!o.out.empty() && !o.database.empty()) where += ", database: " + one_line(o.database);
    if (stopped) {
        std::printf("interrupted after %zu of %zu files: %s; %s\n", ledger.done, files, outcome.c_str(),
                    where.c_str());
    } else {
        std::printf("%zu files: %s; %s\n", files, outcome.c_str(), where.c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int run_batch(const BatchOptions& o) {
    // 1. The files, their table folders, this run's shard of them.
    std::vector<FileId> input_folders;
    BatchFiles files = files_of(o, input_folders);

    // 2. The output folder, and what an earlier run of this batch converted.
    int lock_fd = -1;
    int out_fd = o.out.empty() ? -1 : open_output_folder(o.out, o.resume, o.force, lock_fd);
    Ledger ledger(o, settings_of(o), files.size(), out_fd);
    // The database's one writer, before the plan: refused files go to it.
    std::optional<CorpusWriter> writer;
    if (!o.database.empty()) {
        writer.emplace(o.database, corpus_schema(),
                       DatabaseOpening{.first_file_id = first_file_id_of_shard(o.shard, o.shards),
                                       .tables = tables_taken(o.database_tables)});
#ifdef TACTREL_FAULT_HOOKS
        // Test builds only: the writer holds its transaction open after
        // TACTREL_WRITER_HOLD files, until the batch is killed.
        if (const char* hold = std::getenv("TACTREL_WRITER_HOLD")) {
            writer->hold_after_files = std::strtoul(hold, nullptr, 10);
            writer->hold_until_killed = true;
        }
#endif
        ledger.writer = &*writer;
    }
    const std::string options_frame_text = options_frame(worker_options_of(o, ledger.settings));
    ledger.progress_shown = !o.quiet && ::isatty(2);
    NameSet names;
    std::optional<Plan> plan;
    try {
        plan.emplace(make_plan(o, std::move(files), std::move(input_folders), out_fd, ledger, names));
    } catch (...) {
        ledger.remove_own_journal();
        throw;
    }

    // 3. The files left, converted by the workers.
    catch_stop_signals();
    Scheduler scheduler(o, *plan, ledger, out_fd, std::move(names), options_frame_text, writer ? &*writer : nullptr);
    scheduler.run();
    bool database_whole = close_database(writer ? &*writer : nullptr);

    // 4. The summary, the closing line, the exit status.
    try {
        ledger.write_final_summary();
    } catch (const Error& e) {
        std::fprintf(stderr, "tactrel: %s\n", one_line(e.what()).c_str());
        return 1;
    }
    say_outcome(o, ledger, scheduler.stopped());
    if (scheduler.stopped()) return 130;
    return ledger.failed > 0 || !database_whole ? 1 : 0;
}

}  // namespace tactrel
