#pragma once

// The one writer of a batch's corpus database: a thread of the batch
// process that owns the only connection to it. The workers' finished files
// (their typed rows) and the failed files' rows come to it through a queue
// bounded in bytes; it inserts several whole files a transaction and keeps
// the write-ahead log short. No worker opens the database, so none ever
// waits for its lock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "database/database.hpp"

namespace tactrel {

// A transaction closes once it holds about this many bytes of rows, or
// once it has been open this long, whichever comes first: a kill -9 then
// loses at most that much work, and the batch's other readers see files
// soon after they finish.
inline constexpr std::size_t transaction_bytes = std::size_t{8} << 20;
inline constexpr std::chrono::milliseconds transaction_time{500};

// The files waiting for the writer, at most about this many bytes of rows:
// past it the batch stops reading its workers' rows until the writer has
// caught up. A file larger than the bound is taken alone.
inline constexpr std::size_t writer_queue_bytes = std::size_t{64} << 20;

// The write-ahead log is checkpointed into the database beside the writer,
// by a thread of its own with a connection of its own, after the commit
// that has filled it to checkpoint_log_bytes, so that the writer never waits
// for a checkpoint inside its transactions. Once the log holds more than
// wal_size_limit bytes, the writer waits between two transactions for the
// checkpoint of its last commit, and its next transaction starts the log
// again: the log stays within that bound and one transaction more (or one
// large file's), unless a reader keeps the checkpoint from its end. It is
// cut back to wal_size_limit where it starts again.
inline constexpr std::int64_t wal_size_limit = std::int64_t{64} << 20;
// A checkpoint copies each page once however many commits in the log
// changed it (the last leaf of each table, the pages of an index whose keys
// come in no order): one after several commits writes fewer bytes to the
// disk than one after each (2.12 times the database's size against 2.20,
// 100,000 small files), and the one at three quarters of the bound is done
// before the log reaches it.
inline constexpr std::int64_t checkpoint_log_bytes = wal_size_limit / 4 * 3;

// What the writer did, for the bench: its busy time (inserts, commits, its
// waits for the checkpointer; not its waits for files), the part of it it
// waited for the checkpointer, the files and rows it put, its
// transactions, the checkpoints beside it, and the largest the log grew to.
struct WriterFigures {
    double busy_seconds = 0;
    double checkpoint_wait_seconds = 0;
    std::uint64_t checkpoints = 0;
    std::uint64_t files = 0;
    std::uint64_t rows = 0;
    std::uint64_t transactions = 0;
    std::int64_t largest_wal = 0;
};

struct CorpusWriter {
    // Opens the database at `path` (made with `schema` where it is new) and
    // starts the writer's thread. Throws Error as open_database does.
    CorpusWriter(const std::string& path, const DatabaseSchema& schema, const DatabaseOpening& how = {},
                 std::size_t queue_bound = writer_queue_bytes);
    CorpusWriter(const CorpusWriter&) = delete;
    CorpusWriter& operator=(const CorpusWriter&) = delete;
    // Finishes, if finish() was not called.
    ~CorpusWriter();

    // Hands the writer a whole file; it is never dropped, whatever the
    // queue holds (the caller stops taking rows while full()).
    void put(FileRows file);
    // Whether the queue is over its bound.
    bool full() const;
    // Readable each time the writer has taken files off a full queue: the
    // batch's loop waits on it with its workers' pipes. Read it empty with
    // clear_wake().
    int wake_fd() const { return wake_pipe[0]; }
    void clear_wake() const;

    // Writes every file handed in, commits, empties the log into the
    // database (its last checkpoint) and closes the connection; the first
    // fault the writer met, if any, is in `fault` (the files of its
    // transaction are then not in the database).
    void finish();
    std::string fault;
    bool log_emptied = true;  // false: another process kept the last checkpoint from emptying the log
    const std::string path;
    WriterFigures figures;

    // Tests: after `hold_after_files` files, the writer stops there, its
    // transaction open, and names itself "writer-holds" (its thread's /proc
    // comm), as a writer caught by kill -9 would be; until finish(), or
    // with `hold_until_killed` for good.
    std::size_t hold_after_files = 0;
    bool hold_until_killed = false;
    // Tests: the bounds of a transaction and of the log, and the log's size
    // that calls for a checkpoint, set before put().
    std::size_t transaction_bound = transaction_bytes;
    std::int64_t wal_bound = wal_size_limit;
    std::int64_t checkpoint_after = checkpoint_log_bytes;

private:
    void run();
    bool take(FileRows& out, std::optional<std::chrono::steady_clock::time_point> until);
    void write_transaction(FileRows first);
    void note_wal();
    void run_checkpoints();
    void note_commit();
    void wait_for_checkpoint();

    Database db;
    const std::size_t bound;
    mutable std::mutex lock;
    std::condition_variable arrived;
    std::deque<FileRows> queue;
    std::size_t queued_bytes = 0;
    bool finishing = false;
    bool was_full = false;
    int wake_pipe[2] = {-1, -1};
    std::thread thread;

    // The checkpointer: its connection, the commits the writer made, the
    // last of them a checkpoint was tried after (`tried`), and whether it
    // is to end. The log's pages after the writer's last commit are the
    // writer's own.
    Database checkpoints;
    std::mutex checkpoint_lock;
    std::condition_variable committed_cv, tried_cv;
    std::uint64_t committed = 0, tried = 0;
    bool checkpoints_end = false;
    bool wanted = false;  // a checkpoint is due
    std::int64_t wal_pages = 0;
    int page_size = 4096;
    std::thread checkpointer;
};

}  // namespace tactrel
