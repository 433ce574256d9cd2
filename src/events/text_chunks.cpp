#include "events/text_chunks.hpp"

#include <algorithm>
#include <utility>

namespace tactrel {

TextChunks::TextChunks(std::size_t threads, std::size_t chunk_rows)
    : chunk_rows_(chunk_rows == 0 ? 1 : chunk_rows),
      seats_(std::make_unique<Seat[]>(std::max<std::size_t>(threads, 1))),
      seat_count_(std::max<std::size_t>(threads, 1)) {
    for (std::size_t s = 0; s < seat_count_; ++s) {
        for (std::size_t h = 0; h < held_per_thread; ++h) seats_[s].free[h] = h;
    }
    ring_.resize(seat_count_ * held_per_thread);
    for (std::size_t i = 1; i < seat_count_; ++i) workers_.emplace_back([this, i] { serve(i); });
}

TextChunks::~TextChunks() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_all();
    for (std::thread& t : workers_) t.join();
}

// Sleeps until another thread wakes this seat; the caller checks again
// what it waits for. Called and returns with the lock held.
void TextChunks::sleep(std::unique_lock<std::mutex>& lock, std::size_t seat) { seats_[seat].wake.wait(lock); }

// Wakes a seat, if it sleeps. Called with the lock let go, after the change
// the seat waits for was made under it: a thread woken while the waker
// still holds the lock would only sleep again on the lock.
void TextChunks::wake(std::size_t seat) { seats_[seat].wake.notify_one(); }

void TextChunks::wake_all() {
    for (std::size_t s = 0; s < seat_count_; ++s) wake(s);
}

// A worker: joins each job once, runs the tasks, and sleeps while there is
// neither, until the pool ends.
void TextChunks::serve(std::size_t seat) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t joined = 0;
    for (;;) {
        if (stopping_) return;
        if (!tasks_.empty()) {
            run_task(lock);
        } else if (job_ && job_number_ != joined) {
            joined = job_number_;
            work(lock, seat);
        } else {
            sleep(lock, seat);
        }
    }
}

void TextChunks::write(OutputFile& file, std::size_t count, const Format& format) {
    Job job{.file = &file, .count = count, .format = &format};
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    ++job_number_;
    // As many workers as there are chunks for, besides this thread.
    lock.unlock();
    for (std::size_t s = 1; s < seat_count_ && s < count; ++s) wake(s);
    lock.lock();
    work(lock, 0);
    // Every thread leaves the job before it ends: none touches the file or
    // the chunks after this returns.
    while (job.working != 0) sleep(lock, 0);
    job_ = nullptr;
    // After a failure chunks may be left unwritten: every hold is free again.
    for (std::size_t s = 0; s < seat_count_; ++s) {
        Seat& seat = seats_[s];
        for (std::size_t h = 0; h < held_per_thread; ++h) {
            seat.holds[h].ready = false;
            seat.free[h] = h;
        }
        seat.free_count = held_per_thread;
    }
    if (job.failure) std::rethrow_exception(job.failure);
}

// Claims chunks while there are any and this seat has a free hold, formats
// each into that hold without the lock, and writes what is finished in
// order. Called and returns with the lock held.
void TextChunks::work(std::unique_lock<std::mutex>& lock, std::size_t seat_number) {
    Job& job = *job_;
    Seat& seat = seats_[seat_number];
    ++job.working;
    for (;;) {
        if (!tasks_.empty()) {
            run_task(lock);
            continue;
        }
        if (job.failure || job.next_claim == job.count) break;
        // Both holds wait for their turn to be written: the thread that
        // writes them frees them and wakes this one.
        if (seat.free_count == 0) {
            sleep(lock, seat_number);
            continue;
        }
        std::size_t chunk = job.next_claim++;
        std::size_t h = seat.free[--seat.free_count];
        ring_[chunk % ring_.size()] = seat_number * held_per_thread + h;
        Hold& hold = seat.holds[h];
        lock.unlock();
        try {
            TableText text;
            text.out = std::move(hold.text);
            text.out.clear();
            struct GiveBack {
                TableText& text;
                TextBuffer& to;
                ~GiveBack() { to = std::move(text.out); }
            } give_back{text, hold.text};
            (*job.format)(chunk, text);
        } catch (...) {
            lock.lock();
            fail(lock);
            break;
        }
        lock.lock();
        hold.ready = true;
        write_finished(lock, seat_number);
    }
    // The job may end once the lock is let go: it is not touched after.
    if (--job.working == 0 && seat_number != 0) {
        lock.unlock();
        wake(0);
        lock.lock();
    }
}

// Writes the oldest chunks while they are finished and no other thread is
// writing; the lock is let go for each write. Each hold written goes back
// to its seat, which is woken if it sleeps for it; `seat` is this thread's.
void TextChunks::write_finished(std::unique_lock<std::mutex>& lock, std::size_t seat) {
    Job& job = *job_;
    while (!job.writing && !job.failure && job.next_write < job.next_claim) {
        std::size_t at = ring_[job.next_write % ring_.size()];
        Seat& owner = seats_[at / held_per_thread];
        Hold& hold = owner.holds[at % held_per_thread];
        if (!hold.ready) return;
        job.writing = true;
        lock.unlock();
        try {
            job.file->write(hold.text.view());
        } catch (...) {
            lock.lock();
            job.writing = false;
            fail(lock);
            return;
        }
        lock.lock();
        hold.ready = false;
        owner.free[owner.free_count++] = at % held_per_thread;
        ++job.next_write;
        job.writing = false;
        if (at / held_per_thread != seat) {
            lock.unlock();
            wake(at / held_per_thread);
            lock.lock();
        }
    }
}

void TextChunks::start(Task& task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(&task);
    }
    wake_all();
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
    // The calling thread is the one that waits for tasks (finish, settle);
    // the task may end once the lock is let go.
    lock.unlock();
    wake(0);
    lock.lock();
}

void TextChunks::finish(Task& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Not taken yet: it runs here, and any task queued before it first.
    while (!task.taken) run_task(lock);
    while (!task.done) sleep(lock, 0);
    if (task.failure) std::rethrow_exception(task.failure);
}

void TextChunks::settle(Task& task) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    auto queued = std::find(tasks_.begin(), tasks_.end(), &task);
    if (queued != tasks_.end()) {
        tasks_.erase(queued);
        return;
    }
    if (task.taken) {
        while (!task.done) sleep(lock, 0);
    }
}

// Keeps the first failure; the others stop claiming chunks, and those that
// sleep for a free hold wake to leave.
void TextChunks::fail(std::unique_lock<std::mutex>& lock) {
    if (!job_->failure) job_->failure = std::current_exception();
    lock.unlock();
    wake_all();
    lock.lock();
}

}  // namespace tactrel
