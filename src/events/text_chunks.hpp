#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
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
    // to `file` in order, by whichever thread holds the oldest finished
    // chunk; at most a few chunks per thread are held at once. The first
    // failure (of a format or of the file) stops the others from starting
    // new chunks, and is thrown here once every thread has left the table.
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

private:
    // One table's chunks, while write() runs.
    struct Job {
        OutputFile* file;
        std::size_t count;
        const Format* format;
        std::size_t next_claim = 0;  // the next chunk to format
        std::size_t next_write = 0;  // the next chunk to write
        bool writing = false;        // a thread is writing chunk next_write
        std::size_t working = 0;     // threads inside the job
        std::exception_ptr failure = nullptr;
    };

    void work(std::unique_lock<std::mutex>& lock);
    void write_finished(std::unique_lock<std::mutex>& lock);
    void fail(std::unique_lock<std::mutex>& lock);
    void serve();
    void run_task(std::unique_lock<std::mutex>& lock);

    std::size_t chunk_rows_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a chunk was claimed, finished or written; a job came or went
    Job* job_ = nullptr;
    std::size_t job_number_ = 0;  // counts the jobs, so that a worker joins each once
    bool stopping_ = false;
    // The chunks held: chunk i in texts_[i % size], finished when ready_ says so.
    std::vector<TextBuffer> texts_;
    std::vector<bool> ready_;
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
