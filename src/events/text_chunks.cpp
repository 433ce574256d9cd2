#include "events/text_chunks.hpp"

#include <algorithm>
#include <utility>

namespace tactrel {

TextChunks::TextChunks(std::size_t threads, std::size_t chunk_rows)
    : chunk_rows_(chunk_rows == 0 ? 1 : chunk_rows),
      seats_(std::make_unique<Seat[]>(std::max<std::size_t>(threads, 1))),
      seat_count_(std::max<std::size_t>(threads, 1)) {
    // Room for a chunk of the widest rows there are many of (all.csv's,
    // about 75 bytes), so that a hold does not grow by copies: its pages
    // are touched only as text is written there.
    for (std::size_t s = 0; s < seat_count_; ++s) {
        for (std::size_t h = 0; h < held_per_thread; ++h) {
            seats_[s].free[h] = h;
            seats_[s].holds[h].text.reserve(chunk_rows_ * 96);
        }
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
void TextChunks::sleep(std::unique_lock<std::mutex>& lock, std::size_t seat) {
    seats_[seat].asleep = true;
    seats_[seat].wake.wait(lock);
    seats_[seat].asleep = false;
}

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
    job.place_end = file.position();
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
            seat.holds[h].formatted = seat.holds[h].placed = false;
            seat.free[h] = h;
        }
        seat.free_count = held_per_thread;
    }
    if (job.failure) std::rethrow_exception(job.failure);
    lock.unlock();
    file.set_position(job.place_end);
}

// Writes this seat's placed chunks, claims the next chunk into a free hold
// while there are chunks and free holds, formats it without the lock and
// places what is formatted; sleeps while its holds wait for their places.
// Leaves once no chunk is left to claim and its own are written. Called
// and returns with the lock held.
void TextChunks::work(std::unique_lock<std::mutex>& lock, std::size_t seat_number) {
    Job& job = *job_;
    Seat& seat = seats_[seat_number];
    ++job.working;
    for (;;) {
        if (!tasks_.empty()) {
            run_task(lock);
            continue;
        }
        write_placed(lock, seat_number);
        if (job.failure) break;
        if (job.next_claim == job.count) {
            if (seat.free_count == held_per_thread) break;
            if (!write_for_another(lock, seat_number)) sleep(lock, seat_number);
            continue;
        }
        // Both holds wait: for their places, which the thread that formats
        // the chunk before them gives, or for their turn to be written.
        if (seat.free_count == 0) {
            if (!write_for_another(lock, seat_number)) sleep(lock, seat_number);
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
        hold.formatted = true;
        place(lock);
    }
    // The job may end once the lock is let go: it is not touched after.
    if (--job.working == 0 && seat_number != 0) {
        lock.unlock();
        wake(0);
        lock.lock();
    }
}

// Gives the formatted chunks from next_place on their offsets, in chunk
// order, up to the first one not formatted yet.
void TextChunks::place(std::unique_lock<std::mutex>&) {
    Job& job = *job_;
    while (job.next_place < job.next_claim) {
        std::size_t at = ring_[job.next_place % ring_.size()];
        Hold& hold = seats_[at / held_per_thread].holds[at % held_per_thread];
        if (!hold.formatted) break;
        hold.formatted = false;
        hold.placed = true;
        hold.offset = job.place_end;
        job.place_end += hold.text.size;
        ++job.next_place;
    }
}

// Writes hold h of `seat` at its place with the lock let go, as the one
// writer meanwhile, then gives the hold back to its seat. False when the
// write failed: the job's failure is then set and the hold stays taken.
bool TextChunks::write_hold(std::unique_lock<std::mutex>& lock, Seat& seat, std::size_t h) {
    Job& job = *job_;
    Hold& hold = seat.holds[h];
    job.writing = true;
    lock.unlock();
    try {
        job.file->write_at(hold.text.view(), hold.offset);
    } catch (...) {
        lock.lock();
        job.writing = false;
        fail(lock);
        return false;
    }
    lock.lock();
    job.writing = false;
    hold.placed = false;
    seat.free[seat.free_count++] = h;
    return true;
}

// Writes this seat's placed chunks, each at its offset, while no other
// thread writes: one write at a time, as the file takes them one at a time
// anyway (a second writer would only spin in the kernel for the file's
// lock). The lock is let go for each write; a written hold is free again.
// A hold may be placed while another is written, so the holds are looked
// at again until none is. Then, with no one writing, a seat that sleeps
// with a placed chunk is woken to write it.
void TextChunks::write_placed(std::unique_lock<std::mutex>& lock, std::size_t seat_number) {
    Job& job = *job_;
    Seat& seat = seats_[seat_number];
    while (!job.failure && !job.writing) {
        std::size_t h = 0;
        while (h < held_per_thread && !seat.holds[h].placed) ++h;
        if (h == held_per_thread) break;
        if (!write_hold(lock, seat, h)) return;
    }
    if (job.writing || job.failure) return;
    for (std::size_t s = 0; s < seat_count_; ++s) {
        const Seat& other = seats_[s];
        if (s == seat_number || !other.asleep) continue;
        if (std::any_of(std::begin(other.holds), std::end(other.holds), [](const Hold& x) { return x.placed; })) {
            lock.unlock();
            wake(s);
            lock.lock();
            return;
        }
    }
}

// Before this thread sleeps, with no one writing: writes a placed chunk
// of a seat that does not sleep, whose thread is busy with another chunk
// or waits for a core (more threads than cores), so that the file is not
// left idle meanwhile. Returns whether it wrote one.
bool TextChunks::write_for_another(std::unique_lock<std::mutex>& lock, std::size_t seat_number) {
    Job& job = *job_;
    if (job.writing || job.failure) return false;
    for (std::size_t s = 0; s < seat_count_; ++s) {
        Seat& other = seats_[s];
        if (s == seat_number || other.asleep) continue;
        for (std::size_t h = 0; h < held_per_thread; ++h) {
            Hold& hold = other.holds[h];
            if (!hold.placed) continue;
            hold.placed = false;  // this thread's to write now
            if (!write_hold(lock, other, h)) return true;
            lock.unlock();
            wake(s);
            lock.lock();
            return true;
        }
    }
    return false;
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
