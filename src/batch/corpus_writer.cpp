#include "batch/corpus_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "error.hpp"

namespace tactrel {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::uint64_t rows_of(const FileRows& f) {
    std::uint64_t n = 0;
    for (const TableRows& t : f.tables) n += t.rows.rows;
    return n;
}

}  // namespace

CorpusWriter::CorpusWriter(const std::string& database_path, const DatabaseSchema& schema, const DatabaseOpening& how,
                           std::size_t queue_bound)
    : path(database_path), db(open_database(database_path, schema, how)), bound(queue_bound) {
    // The writer's log is checkpointed by the checkpointer alone, and cut
    // back to the limit where it starts again, whatever one large file made
    // it grow to.
    page_size = watch_wal(db, &wal_pages, wal_size_limit);
    checkpoints = open_checkpointer(database_path);
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw Error(std::string("cannot start the database's writer: ") + std::strerror(errno));
    }
    checkpointer = std::thread([this] { run_checkpoints(); });
    thread = std::thread([this] { run(); });
}

CorpusWriter::~CorpusWriter() {
    finish();
    for (int fd : wake_pipe) {
        if (fd >= 0) ::close(fd);
    }
}

void CorpusWriter::put(FileRows file) {
    std::size_t bytes = file.bytes();
    {
        std::lock_guard<std::mutex> g(lock);
        queued_bytes += bytes;
        queue.push_back(std::move(file));
        was_full = was_full || queued_bytes > bound;
    }
    arrived.notify_one();
}

bool CorpusWriter::full() const {
    std::lock_guard<std::mutex> g(lock);
    return queued_bytes > bound;
}

void CorpusWriter::clear_wake() const {
    char buf[64];
    while (::read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

void CorpusWriter::finish() {
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> g(lock);
        finishing = true;
    }
    arrived.notify_all();
    thread.join();
    {
        std::lock_guard<std::mutex> g(checkpoint_lock);
        checkpoints_end = true;
    }
    committed_cv.notify_all();
    checkpointer.join();
    checkpoints = Database();
    // The last checkpoint: the database whole in its one file.
    try {
        log_emptied = checkpoint(db);
    } catch (const Error& e) {
        if (fault.empty()) fault = one_line(e.what());
    }
    db = Database();
}

// The next file of the queue into `out`, waiting for one until `until`
// (none: as long as it takes);
// false when none came by then or the batch is finishing with none left.
bool CorpusWriter::take(FileRows& out, std::optional<Clock::time_point> until) {
    std::unique_lock<std::mutex> g(lock);
    auto ready = [&] { return !queue.empty() || finishing; };
    if (until) {
        arrived.wait_until(g, *until, ready);
    } else {
        arrived.wait(g, ready);
    }
    if (queue.empty()) return false;
    out = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= std::min(queued_bytes, out.bytes());
    // A batch that stopped reading its workers for a full queue reads on.
    if (was_full && queued_bytes <= bound) {
        was_full = false;
        char one = 1;
        if (::write(wake_pipe[1], &one, 1) < 0) {
        }
    }
    return true;
}

// One transaction: `first`, then the files that come while it holds less
// than transaction_bound bytes and is younger than transaction_time. Each
// file goes in whole: the transaction closes between two files only.
void CorpusWriter::write_transaction(FileRows first) {
    Clock::time_point opened = Clock::now();
    Clock::time_point busy_from = opened;
    double busy = 0;
    std::size_t bytes = 0, files = 0;
    // Past its bound, the log starts again with this transaction once the
    // commits before it are in the database file.
    if (wal_pages * page_size > wal_bound) wait_for_checkpoint();
    begin_transaction(db);
    FileRows f = std::move(first);
    for (;;) {
        put_file(db, f);
        bytes += f.bytes();
        ++files;
        ++figures.files;
        figures.rows += rows_of(f);
        f = FileRows();
        if (hold_after_files > 0 && figures.files == hold_after_files) {
            // Tests only: held with the transaction open, as a kill -9 finds it.
            ::pthread_setname_np(::pthread_self(), "writer-holds");
            std::unique_lock<std::mutex> g(lock);
            arrived.wait(g, [&] { return finishing && !hold_until_killed; });
        }
        if (bytes >= transaction_bound) break;
        busy += seconds_since(busy_from);
        bool more = take(f, opened + transaction_time);
        busy_from = Clock::now();
        if (!more) break;
    }
    commit_transaction(db);
    note_commit();
    ++figures.transactions;
    figures.busy_seconds += busy + seconds_since(busy_from);
    note_wal();
}

// The checkpointer is told of each commit, and woken by the one that has
// filled the log to checkpoint_after.
void CorpusWriter::note_commit() {
    bool now = wal_pages * page_size >= checkpoint_after;
    {
        std::lock_guard<std::mutex> g(checkpoint_lock);
        ++committed;
        wanted = wanted || now;
    }
    if (now) committed_cv.notify_one();
}

// Waits, between two transactions, until a checkpoint has been tried after
// the writer's last commit: it has moved every commit into the file, or a
// reader kept it from the log's end (the log then grows until a later one).
void CorpusWriter::wait_for_checkpoint() {
    Clock::time_point from = Clock::now();
    std::unique_lock<std::mutex> g(checkpoint_lock);
    wanted = true;
    committed_cv.notify_one();
    tried_cv.wait(g, [&] { return tried >= committed; });
    figures.checkpoint_wait_seconds += seconds_since(from);
}

// The checkpointer's thread: after each commit (those that came while it
// worked at once), a checkpoint beside the writer. A fault of one is left
// to the writer's last checkpoint, which meets it again and names it: the
// commits stay safe in the log meanwhile.
void CorpusWriter::run_checkpoints() {
    for (;;) {
        std::uint64_t upto = 0;
        {
            std::unique_lock<std::mutex> g(checkpoint_lock);
            committed_cv.wait(g, [&] { return (wanted && committed > tried) || checkpoints_end; });
            if (checkpoints_end) break;
            upto = committed;
            wanted = false;
        }
        try {
            checkpoint_beside(checkpoints);
        } catch (const Error&) {
        }
        {
            std::lock_guard<std::mutex> g(checkpoint_lock);
            tried = upto;
            ++figures.checkpoints;
        }
        tried_cv.notify_all();
    }
}

void CorpusWriter::note_wal() {
    struct stat st {};
    if (::stat((db.path + "-wal").c_str(), &st) == 0 && st.st_size > figures.largest_wal) {
        figures.largest_wal = st.st_size;
    }
}

void CorpusWriter::run() {
    for (;;) {
        FileRows f;
        if (!take(f, std::nullopt)) return;
        if (!fault.empty()) continue;  // after a fault, the queue is emptied and nothing more written
        try {
            write_transaction(std::move(f));
        } catch (const Error& e) {
            fault = one_line(e.what());
            rollback_transaction(db);
        }
    }
}

}  // namespace tactrel
