#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "events/table_file.hpp"
#include "files/output_file.hpp"

namespace tactrel {

// The event-table rows a chunk of a large table covers, unless set otherwise
// (the tests set it small, so that small files cross many chunks).
inline constexpr std::size_t default_chunk_rows = 4096;

// A few threads that format a table's text chunk by chunk, each chunk's
// rows straight into text of its own, and write the chunks to the table's
// file in chunk order: the file's bytes are the same whatever the threads.
// The calling thread formats chunks too, so that `threads` counts it; with
// one thread no thread is made and the chunks are formatted in order on
// the calling one. Made once for a conversion and used for each large table.
class TextChunks {
public:
    // Formats chunk i of a table into `text`, whose rows are numbered from
    // wherever the formatter starts them (TableText::start_rows_at).
    using Format = std::function<void(std::size_t chunk, TableText& text)>;

    explicit TextChunks(std::size_t threads, std::size_t chunk_rows = default_chunk_rows);
    ~TextChunks();
    TextChunks(const TextChunks&) = delete;
    TextChunks& operator=(const TextChunks&) = delete;

    std::size_t threads() const { return workers_.size() + 1; }
    std::size_t chunk_rows() const { return chunk_rows_; }
    // The chunks of `rows` rows: one at least, so that a table of none still runs.
    std::size_t chunks_of(std::size_t rows) const { return rows == 0 ? 1 : (rows + chunk_rows_ - 1) / chunk_rows_; }

    // Formats chunks 0 .. count-1 with `format` and writes each one's text
    // to `file` at its place in chunk order, once the sizes of the chunks
    // before it are known: each by the thread that formatted it, from its
    // own core's cache, one write at a time. Each thread holds at most
    // held_per_thread chunks at once. The first failure (of a
    // format or of the file) stops the others from starting new chunks, and
    // is thrown here once every thread has left the table; on success the
    // file's position is at the end of the last chunk. Called, like
    // finish() and settle(), on the thread that made the pool.
    void write(OutputFile& file, std::size_t count, const Format& format);

    // A whole piece of work, such as a small table written into its own
    // file, that a thread of the pool runs beside the chunks: the first one
    // free takes it before its next chunk.
    struct Task {
        std::function<void()> run;
        bool taken = false;
        bool done = false;
        std::exception_ptr failure = nullptr;
    };
    // Queues `task`, which must stay until finish() or settle() returns.
    void start(Task& task);
    // Waits for `task` (runs it here when no thread has taken it) and
    // throws its failure, if any.
    void finish(Task& task);
    // Takes `task` off the queue, or waits for it to end if it runs,
    // whatever its outcome: it is no one's after this.
    void settle(Task& task) noexcept;

    // The chunks a thread holds at once, formatted or being formatted and
    // not yet written: one being formatted while the one before waits for
    // its turn to be written.
    static constexpr std::size_t held_per_thread = 2;

private:
    // One table's chunks, while write() runs.
    struct Job {
        OutputFile* file;
        std::size_t count;
        const Format* format;
        std::size_t next_claim = 0;  // the next chunk to format
        std::size_t next_place = 0;  // the first chunk whose place in the file is not known
        std::uint64_t place_end = 0; // where chunk next_place goes: the end of those before it
        bool writing = false;        // a thread writes one of its chunks
        std::size_t working = 0;     // threads inside the job
        std::exception_ptr failure = nullptr;
    };

    // A chunk's text: being formatted, then formatted, then placed (its
    // offset known) until its thread has written it. A thread formats into
    // its own holds only, and writes them itself, so that the text stays
    // in its own core's cache from the chunk before to the write.
    struct Hold {
        TextBuffer text;
        bool formatted = false;
        bool placed = false;
        std::uint64_t offset = 0;
    };
    // What a thread of the pool owns: its holds, the ones of them free,
    // and where it sleeps when it has nothing to do (no free hold, a hold
    // not placed yet, or no job and no task).
    struct Seat {
        Hold holds[held_per_thread];
        std::size_t free[held_per_thread];
        std::size_t free_count = held_per_thread;
        std::condition_variable wake;
        bool asleep = false;  // in sleep(), waiting on `wake`
    };

    void work(std::unique_lock<std::mutex>& lock, std::size_t seat);
    void place(std::unique_lock<std::mutex>& lock);
    bool write_hold(std::unique_lock<std::mutex>& lock, Seat& seat, std::size_t h);
    void write_placed(std::unique_lock<std::mutex>& lock, std::size_t seat);
    bool write_for_another(std::unique_lock<std::mutex>& lock, std::size_t seat);
    void fail(std::unique_lock<std::mutex>& lock);
    void serve(std::size_t seat);
    void run_task(std::unique_lock<std::mutex>& lock);
    void sleep(std::unique_lock<std::mutex>& lock, std::size_t seat);
    void wake(std::size_t seat);
    void wake_all();

    std::size_t chunk_rows_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    // Seat 0 is the calling thread's, seat i worker i's.
    std::unique_ptr<Seat[]> seats_;
    std::size_t seat_count_;
    Job* job_ = nullptr;
    std::size_t job_number_ = 0;  // counts the jobs, so that a worker joins each once
    bool stopping_ = false;
    // The chunks claimed and not placed, chunk i's hold at ring_[i % size]:
    // seat * held_per_thread + its hold in the seat. No more chunks are out
    // than there are holds, so no two of them share an entry.
    std::vector<std::size_t> ring_;
    std::vector<Task*> tasks_;  // started, not taken yet, oldest first
};

// A value that a thread of `pool` works out (a TextChunks::Task) while the
// calling thread goes on: get() waits for it, or works it out there when
// no thread has taken it yet, and throws its failure. What `make` reads
// must not change until get() returns; destroyed first, it waits for a
// `make` that runs.
template <class T>
class WorkAhead {
public:
    template <class Make>
    WorkAhead(TextChunks& pool, Make make) : pool_(pool) {
        task_.run = [this, make = std::move(make)] { value_.emplace(make()); };
        pool_.start(task_);
    }
    ~WorkAhead() { pool_.settle(task_); }
    WorkAhead(const WorkAhead&) = delete;
    WorkAhead& operator=(const WorkAhead&) = delete;

    T& get() {
        pool_.finish(task_);
        return *value_;
    }

private:
    TextChunks& pool_;
    TextChunks::Task task_;
    std::optional<T> value_;
};

}  // namespace tactrel
