// The threads that format a table's chunks: the file takes the chunks in
// order whatever order they finish in, and a failure in any chunk reaches
// the caller as the one error, with no file left.

#include "events/text_chunks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "error.hpp"
#include "support/run_tool.hpp"

using testing_support::file_exists;
using testing_support::read_file_text;
using testing_support::TempDir;

namespace {

// Each chunk's text: its number and the row it starts at.
void put_chunk(std::size_t chunk, tactrel::TableText& text) {
    text.start_rows_at(static_cast<std::int64_t>(10 * chunk));
    text.begin_row();
    text.integer(static_cast<std::int64_t>(chunk));
    text.end_row();
}

std::string chunks_text(std::size_t count) {
    std::string all;
    for (std::size_t c = 0; c < count; ++c) all += std::to_string(10 * c) + "," + std::to_string(c) + "\n";
    return all;
}

}  // namespace

// The first chunk of each window is held until the later ones of that
// window are finished, so that they finish first; the file still has them
// in order. With one thread nothing can wait for a later chunk, so none does.
TEST(TextChunks, ChunksReachTheFileInOrderWhateverOrderTheyFinishIn) {
    struct Case {
        const char* name;
        std::size_t threads, chunks;
    };
    const Case cases[] = {
        {"one thread", 1, 9},
        {"two threads", 2, 9},
        {"four threads, many windows", 4, 41},
        {"more threads than chunks", 4, 2},
        {"one chunk", 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        tactrel::TextChunks pool(c.threads);
        std::mutex m;
        std::condition_variable cv;
        std::vector<bool> finished(c.chunks, false);  // chunks whose text is made, bar those held
        tactrel::OutputFile file(dir.path + "/t.csv");
        pool.write(file, c.chunks, [&](std::size_t chunk, tactrel::TableText& text) {
            put_chunk(chunk, text);
            std::unique_lock<std::mutex> lock(m);
            if (c.threads > 1 && chunk % c.threads == 0) {
                // Until the others of its window are finished: chunks are
                // claimed in order, so other threads hold them by now. (A
                // generous bound, never reached unless they cannot run.)
                std::size_t last = std::min(chunk + c.threads, c.chunks);
                cv.wait_for(lock, std::chrono::seconds(60), [&] {
                    return std::all_of(finished.begin() + static_cast<std::ptrdiff_t>(chunk) + 1,
                                       finished.begin() + static_cast<std::ptrdiff_t>(last), [](bool f) { return f; });
                });
            } else {
                finished[chunk] = true;
                cv.notify_all();
            }
        });
        file.commit();
        EXPECT_EQ(read_file_text(dir.path + "/t.csv"), chunks_text(c.chunks));
    }
}

// Chunks of any size, none among them, several past the room a hold starts
// with: each lands at its place, after what the file had before them, and
// the file goes on after the last one.
TEST(TextChunks, ChunksOfAnySizeLandInOrderBetweenWhatComesBeforeAndAfter) {
    // Chunk c's text: none for every fifth, a long one for every seventh,
    // else a short line of its own length.
    auto text_of = [](std::size_t c) {
        if (c % 5 == 0) return std::string();
        std::size_t n = c % 7 == 0 ? 3000 + c : 1 + (c * 37) % 101;
        return std::string(n - 1, static_cast<char>('a' + c % 26)) + "\n";
    };
    for (std::size_t threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        tactrel::TextChunks pool(threads, 1);  // room for a row's text at first
        std::string want = "head\n";
        tactrel::OutputFile file(dir.path + "/t.csv");
        file.write("head\n");
        for (std::size_t count : {23, 4}) {
            pool.write(file, count, [&](std::size_t c, tactrel::TableText& text) { text.out.append(text_of(c)); });
            for (std::size_t c = 0; c < count; ++c) want += text_of(c);
        }
        file.write("tail\n");
        file.commit();
        EXPECT_EQ(read_file_text(dir.path + "/t.csv"), want + "tail\n");
    }
}

// A pool serves table after table, each in its own file.
TEST(TextChunks, OnePoolWritesTableAfterTable) {
    TempDir dir;
    tactrel::TextChunks pool(3);
    for (std::size_t count : {5, 1, 12}) {
        std::string path = dir.path + "/t" + std::to_string(count) + ".csv";
        tactrel::OutputFile file(path);
        pool.write(file, count, put_chunk);
        file.commit();
        EXPECT_EQ(read_file_text(path), chunks_text(count));
    }
}

// The chunk that fails, early or late, on any thread: its error reaches the
// caller, no later chunk starts after it, and the uncommitted file is gone.
TEST(TextChunks, AFailureInAChunkReachesTheCallerAndLeavesNoFile) {
    struct Case {
        const char* name;
        std::size_t threads, chunks, failing;
    };
    const Case cases[] = {
        {"one thread, the first chunk", 1, 6, 0},
        {"one thread, a later chunk", 1, 6, 4},
        {"four threads, the first chunk", 4, 30, 0},
        {"four threads, a late chunk", 4, 30, 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        tactrel::TextChunks pool(c.threads);
        std::atomic<std::size_t> started{0};
        {
            tactrel::OutputFile file(dir.path + "/t.csv");
            EXPECT_THAT(
                [&] {
                    pool.write(file, c.chunks, [&](std::size_t chunk, tactrel::TableText& text) {
                        ++started;
                        if (chunk == c.failing) throw tactrel::Error("chunk " + std::to_string(chunk) + " fails");
                        put_chunk(chunk, text);
                    });
                },
                testing::ThrowsMessage<tactrel::Error>(testing::StrEq("chunk " + std::to_string(c.failing) + " fails")));
        }
        // Chunks already claimed when it failed may finish; no more than
        // a window of them past it.
        EXPECT_LE(started.load(), std::min(c.chunks, c.failing + 1 + 2 * c.threads));
        EXPECT_FALSE(file_exists(dir.path + "/t.csv"));
        // The pool serves the next table as before.
        tactrel::OutputFile next(dir.path + "/n.csv");
        pool.write(next, 3, put_chunk);
        next.commit();
        EXPECT_EQ(read_file_text(dir.path + "/n.csv"), chunks_text(3));
    }
}

// A value worked out ahead by a thread of the pool: get() gives it only
// once it is made, even while the thread that makes it still works on it;
// with one thread it is made by get() itself; a failure is get()'s.
TEST(TextChunks, AValueWorkedOutAheadIsReadOnlyOnceMade) {
    for (std::size_t threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        tactrel::TextChunks pool(threads);
        std::mutex m;
        std::condition_variable cv;
        bool asked = false;
        std::thread::id maker;
        tactrel::WorkAhead<int> value(pool, [&] {
            std::unique_lock<std::mutex> lock(m);
            maker = std::this_thread::get_id();
            // Held until get() is about to be called, when a thread of the
            // pool makes it. (A generous bound, never reached unless the
            // test thread cannot run.)
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked; });
            return 42;
        });
        {
            std::lock_guard<std::mutex> lock(m);
            asked = true;
        }
        cv.notify_all();
        EXPECT_EQ(value.get(), 42);
        if (threads == 1) {
            EXPECT_EQ(maker, std::this_thread::get_id());
        }

        tactrel::WorkAhead<int> failing(pool, []() -> int { throw tactrel::Error("no value"); });
        EXPECT_THAT([&] { failing.get(); }, testing::ThrowsMessage<tactrel::Error>(testing::StrEq("no value")));
    }
}
