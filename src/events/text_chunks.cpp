#include "events/text_chunks.hpp"

#include <algorithm>
#include <utility>

namespace tactrel {

TextChunks::TextChunks(std::size_t threads, std::size_t chunk_rows)
    : chunk_rows_(chunk_rows == 0 ? 1 : chunk_rows) {
    std::size_t held = threads < 2 ? 1 : 2 * threads;
    texts_.resize(held);
    ready_.assign(held, false);
    for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { serve(); });
}

TextChunks::~TextChunks() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
}

// A worker: joins each job once, until the pool ends.
void TextChunks::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t joined = 0;
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !tasks_.empty() || (job_ && job_number_ != joined); });
        if (stopping_) return;
        if (!tasks_.empty()) {
            run_task(lock);
            continue;
        }
        joined = job_number_;
        work(lock);
    }
}

void TextChunks::write(OutputFile& file, std::size_t count, const Format& format) {
    Job job{.file = &file, .count = count, .format = &format};
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    ++job_number_;
    changed_.notify_all();
    work(lock);
    // Every thread leaves the job before it ends: none touches the file or
    // the chunks after this returns.
    changed_.wait(lock, [&] { return job.working == 0; });
    job_ = nullptr;
    for (std::size_t i = 0; i < ready_.size(); ++i) {
        ready_[i] = false;
        texts_[i].clear();
    }
    if (job.failure) std::rethrow_exception(job.failure);
}

// Claims chunks while there are any and room to hold them, formats each
// without the lock, and writes what is finished in order. Called and
// returns with the lock held.
void TextChunks::work(std::unique_lock<std::mutex>& lock) {
    Job& job = *job_;
    ++job.working;
    for (;;) {
        if (!tasks_.empty()) {
            run_task(lock);
            continue;
        }
        if (job.failure || job.next_claim == job.count) break;
        // Chunk i goes where chunk i - held was: it waits until that one is written.
        if (job.next_claim >= job.next_write + texts_.size()) {
            changed_.wait(lock);
            continue;
        }
        std::size_t chunk = job.next_claim++;
        std::size_t at = chunk % texts_.size();
        lock.unlock();
        try {
            TableText text;
            text.out = std::move(texts_[at]);
            text.out.clear();
            struct GiveBack {
                TableText& text;
                TextBuffer& to;
                ~GiveBack() { to = std::move(text.out); }
            } give_back{text, texts_[at]};
            (*job.format)(chunk, text);
        } catch (...) {
            lock.lock();
            fail(lock);
            break;
        }
        lock.lock();
        ready_[at] = true;
        write_finished(lock);
    }
    --job.working;
    changed_.notify_all();
}

// Writes the oldest chunks while they are finished and no other thread is
// writing; the lock is let go for each write.
void TextChunks::write_finished(std::unique_lock<std::mutex>& lock) {
    Job& job = *job_;
    while (!job.writing && !job.failure && job.next_write < job.count && ready_[job.next_write % texts_.size()]) {
        std::size_t at = job.next_write % texts_.size();
        job.writing = true;
        lock.unlock();
        try {
            job.file->write(texts_[at].view());
        } catch (...) {
            lock.lock();
            job.writing = false;
            fail(lock);
            return;
        }
        lock.lock();
        texts_[at].clear();
        ready_[at] = false;
        ++job.next_write;
        job.writing = false;
        changed_.notify_all();
    }
}

void TextChunks::start(Task& task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(&task);
    }
    changed_.notify_all();
}

// Runs the oldest task queued. Called and returns with the lock held.
void TextChunks::run_task(std::unique_lock<std::mutex>& lock) {
    Task& task = *tasks_.front();
    tasks_.erase(tasks_.begin());
    task.taken = true;
    lock.unlock();
    try {
        task.run();
    } catch (...) {
        task.failure = std::current_exception();
    }
    lock.lock();
    task.done = true;
    changed_.notify_all();
}

void TextChunks::finish(Task& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!task.taken) {
        // Not taken yet: it runs here, and any task queued before it first.
        while (!task.taken) run_task(lock);
    }
    changed_.wait(lock, [&] { return task.done; });
    if (task.failure) std::rethrow_exception(task.failure);
}

void TextChunks::settle(Task& task) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    auto queued = std::find(tasks_.begin(), tasks_.end(), &task);
    if (queued != tasks_.end()) {
        tasks_.erase(queued);
        return;
    }
    if (task.taken) changed_.wait(lock, [&] { return task.done; });
}

// Keeps the first failure; the others stop claiming chunks.
void TextChunks::fail(std::unique_lock<std::mutex>&) {
    if (!job_->failure) job_->failure = std::current_exception();
    changed_.notify_all();
}

}  // namespace tactrel
