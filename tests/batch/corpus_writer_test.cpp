// The batch's one database writer: whole files only in every transaction,
// several files a transaction, a queue bounded in bytes; and the rows a
// worker sends it through the protocol, checked before they are taken.

#include <poll.h>
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/corpus_writer.hpp"
#include "batch/worker_protocol.hpp"
#include "database/database.hpp"
#include "support/run_tool.hpp"
#include "support/sqlite_rows.hpp"

using testing::ElementsAre;
using testing_support::TempDir;

namespace {

tactrel::DatabaseSchema schema() {
    using tactrel::SqlType;
    return {{{"status", SqlType::text}},
            {{"note", {{"start_tick", SqlType::integer}, {"name", SqlType::text}}},
             {"event", {{"track", SqlType::integer}, {"type", SqlType::text}}}},
            {}};
}

// A reader beside the writer (`beside`) or after it: the last connection
// to close empties the log.
std::vector<std::string> query(const std::string& path, const std::string& sql, bool beside = false) {
    return testing_support::query_rows(path, sql, {.typed = false, .read_only = beside});
}

// File `name` of `notes` notes and one event.
tactrel::FileRows piece(const std::string& name, int notes) {
    tactrel::FileRows f;
    f.path = name;
    f.resolved_path = "/corpus/" + name;
    f.values = {"converted"};
    tactrel::TableRows note{0, {}}, event{1, {}};
    tactrel::TypedRowSink n{note.rows}, e{event.rows};
    n.header(2);
    for (int i = 0; i < notes; ++i) n.integer(i * 480), n.text("C4"), n.end_row();
    e.header(2);
    e.integer(1), e.text("End_track"), e.end_row();
    f.tables = {std::move(note), std::move(event)};
    return f;
}

// Whether the thread of this process named `name` is there: the writer
// names itself when it holds its transaction open.
bool thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// Waits, with a generous bound, for `ready`.
template <class Ready>
bool wait_until(Ready&& ready) {
    for (int i = 0; i < 6000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// The writer commits several files a transaction and never a part of one:
// held with its transaction open after some files (as kill -9 would find
// it), a reader beside it sees whole files only, each of them with all its
// rows and its `file` row; once finished, every file is there whole.
TEST(CorpusWriter, AFileIsNeverSplitAcrossTwoTransactions) {
    TempDir dir;
    const std::string path = dir.path + "/corpus.sqlite";
    const int notes[] = {3, 200, 1, 130, 5};
    {
        tactrel::CorpusWriter writer(path, schema());
        writer.hold_after_files = 4;
        for (int i = 0; i < 5; ++i) writer.put(piece("p" + std::to_string(i) + ".mid", notes[i]));
        ASSERT_TRUE(wait_until([] { return thread_named("writer-holds"); }));
        // Every note a reader sees has its file, and every file all its notes.
        EXPECT_THAT(query(path, "SELECT count(*) FROM note WHERE file_id NOT IN (SELECT file_id FROM file)", true),
                    ElementsAre("0"));
        EXPECT_THAT(query(path, "SELECT count(*) FROM event WHERE file_id NOT IN (SELECT file_id FROM file)", true),
                    ElementsAre("0"));
        for (const std::string& row : query(path, "SELECT path, (SELECT count(*) FROM note n WHERE n.file_id = f.file_id) "
                                                  "FROM file f", true)) {
            SCOPED_TRACE(row);
            int i = row[1] - '0';
            EXPECT_EQ(row, "p" + std::to_string(i) + ".mid | " + std::to_string(notes[i]));
        }
        writer.finish();
        EXPECT_EQ(writer.fault, "");
        EXPECT_EQ(writer.figures.files, 5u);
        EXPECT_EQ(writer.figures.rows, 3u + 200 + 1 + 130 + 5 + 5);
        // Five small files that came together: one transaction or very few.
        EXPECT_LE(writer.figures.transactions, 3u);
    }
    // The last checkpoint has emptied the log into the file.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_THAT(query(path, "SELECT path, count(*) FROM file JOIN note USING (file_id) GROUP BY file_id ORDER BY file_id"),
                ElementsAre("p0.mid | 3", "p1.mid | 200", "p2.mid | 1", "p3.mid | 130", "p4.mid | 5"));
}

// A failed file goes to the writer as its `file` row alone, and takes the
// place of an earlier conversion of the same file; a file converted again
// takes the place of the earlier one in the same transaction.
TEST(CorpusWriter, AFileAgainReplacesItsEarlierRows) {
    TempDir dir;
    const std::string path = dir.path + "/corpus.sqlite";
    {
        tactrel::CorpusWriter writer(path, schema());
        writer.put(piece("a.mid", 2));
        writer.put(piece("b.mid", 2));
        writer.put(piece("a.mid", 4));
        tactrel::FileRows failed;
        failed.path = "b.mid";
        failed.resolved_path = "/corpus/b.mid";
        failed.values = {"failed"};
        writer.put(failed);
    }
    EXPECT_THAT(query(path, "SELECT path, status, (SELECT count(*) FROM note n WHERE n.file_id = f.file_id) FROM file f "
                            "ORDER BY file_id"),
                ElementsAre("a.mid | converted | 4", "b.mid | failed | 0"));
}

// Past its bound in bytes the queue is full: the batch stops reading its
// workers, and nothing is dropped; the wake descriptor says when the
// writer has taken files off it again.
TEST(CorpusWriter, AFullQueueWakesTheBatchOnceTheWriterCatchesUp) {
    TempDir dir;
    const std::string path = dir.path + "/corpus.sqlite";
    tactrel::CorpusWriter writer(path, schema(), {}, 1000);
    writer.hold_after_files = 1;
    writer.put(piece("first.mid", 1));
    ASSERT_TRUE(wait_until([] { return thread_named("writer-holds"); }));
    EXPECT_FALSE(writer.full());
    for (int i = 0; i < 20; ++i) writer.put(piece("more" + std::to_string(i) + ".mid", 10));
    EXPECT_TRUE(writer.full());
    pollfd p{writer.wake_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    writer.finish();
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    writer.clear_wake();
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_THAT(query(path, "SELECT count(*) FROM file"), ElementsAre("21"));
}

// The log is checkpointed beside the writer, and past its bound the writer
// waits between two transactions for the checkpoint of its last commit, so
// that its next transaction starts the log again: with a bound of one byte
// and a file a transaction, the log never holds much more than one file's
// pages, however many files go in.
TEST(CorpusWriter, TheLogStartsAgainOncePastItsBound) {
    TempDir dir;
    const std::string path = dir.path + "/corpus.sqlite";
    const int files = 60;
    tactrel::WriterFigures figures;
    {
        tactrel::CorpusWriter writer(path, schema());
        writer.transaction_bound = 1;
        writer.wal_bound = 1;
        for (int i = 0; i < files; ++i) writer.put(piece("p" + std::to_string(i) + ".mid", 300));
        writer.finish();
        EXPECT_EQ(writer.fault, "");
        figures = writer.figures;
    }
    EXPECT_EQ(figures.transactions, std::uint64_t{files});
    EXPECT_GE(figures.checkpoints, 1u);
    // A file's transaction writes a few pages of 16 KB (its note rows, its
    // file row, the index, the tables' upper pages); 60 of them, about 5 MB.
    EXPECT_LE(figures.largest_wal, std::int64_t{1} << 20);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_THAT(query(path, "SELECT count(*), count(DISTINCT file_id) FROM note"), ElementsAre("18000 | 60"));
}

// The checkpointer beside the writer is woken by the commit that fills the
// log to its mark, not by every commit: a log that never reaches it is
// checkpointed only at the end, into a database whole in its one file.
TEST(CorpusWriter, CheckpointsBesideOnceTheLogHasFilledToItsMark) {
    struct Case {
        const char* name;
        std::int64_t checkpoint_after;
        bool beside;  // checkpoints beside the writer
    };
    const Case cases[] = {
        {"a mark at the log's start", 0, true},
        {"a mark the log never reaches", std::int64_t{1} << 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path + "/corpus.sqlite";
        tactrel::WriterFigures figures;
        {
            tactrel::CorpusWriter writer(path, schema());
            writer.transaction_bound = 1;
            writer.checkpoint_after = c.checkpoint_after;
            for (int i = 0; i < 30; ++i) writer.put(piece("p" + std::to_string(i) + ".mid", 300));
            writer.finish();
            EXPECT_EQ(writer.fault, "");
            figures = writer.figures;
        }
        EXPECT_EQ(figures.transactions, 30u);
        EXPECT_EQ(figures.checkpoints > 0, c.beside) << figures.checkpoints;
        EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
        EXPECT_THAT(query(path, "SELECT count(*), count(DISTINCT file_id) FROM note"), ElementsAre("9000 | 30"));
    }
}

// A reader that keeps its snapshot open keeps the checkpoint from the end
// of the log, and the writer, past the log's bound, goes on all the same:
// it waits for a checkpoint to have been tried, never for the reader.
TEST(CorpusWriter, AReaderKeepingItsSnapshotNeverStopsTheWriter) {
    TempDir dir;
    const std::string path = dir.path + "/corpus.sqlite";
    tactrel::CorpusWriter writer(path, schema());
    writer.transaction_bound = 1;
    writer.wal_bound = 1;
    writer.hold_after_files = 21;
    writer.put(piece("first.mid", 5));
    sqlite3* reader = nullptr;
    ASSERT_TRUE(wait_until([&] { return query(path, "SELECT count(*) FROM file", true) == std::vector<std::string>{"1"}; }));
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM note", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < 20; ++i) writer.put(piece("more" + std::to_string(i) + ".mid", 50));
    // The writer reaches its last file, its transactions before it committed.
    EXPECT_TRUE(wait_until([] { return thread_named("writer-holds"); }));
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    writer.finish();
    EXPECT_EQ(writer.fault, "");
    EXPECT_THAT(query(path, "SELECT count(*) FROM file"), ElementsAre("21"));
}

// A file's rows cross the worker's pipe as a frame and their bytes; the
// batch takes them back as they were, and refuses as no rows whatever is
// not whole typed rows of its tables, naming what is wrong.
TEST(WorkerProtocol, RowsTravelWholeAndBadRowsAreRefused) {
    tactrel::FileRows sent = piece("a.mid", 3);
    sent.values = {"converted", "", "3"};
    sent.tables[1].rows.first_row = 5;
    auto frame_and_bytes = [](const tactrel::FileRows& f) {
        std::string out = tactrel::rows_frame(f);
        for (const tactrel::TableRows& t : f.tables) out += t.rows.bytes;
        return out;
    };
    // 1. Taken back a byte at a time, as a pipe may hand them over.
    {
        std::string stream = frame_and_bytes(sent), buffer;
        std::vector<std::string> fields;
        std::size_t at = 0;
        while (!tactrel::take_frame(buffer, fields)) buffer.push_back(stream[at++]);
        std::uint64_t carried = 0;
        std::vector<std::size_t> sizes;
        std::optional<tactrel::FileRows> back = tactrel::rows_of(fields, sizes, carried);
        ASSERT_TRUE(back);
        EXPECT_EQ(carried, stream.size() - at);
        EXPECT_EQ(tactrel::fill_rows(*back, sizes, std::string_view(stream).substr(at), 2), "");
        EXPECT_EQ(back->path, sent.path);
        EXPECT_EQ(back->resolved_path, sent.resolved_path);
        EXPECT_EQ(back->values, sent.values);
        ASSERT_EQ(back->tables.size(), 2u);
        for (std::size_t t = 0; t < 2; ++t) {
            EXPECT_EQ(back->tables[t].table, sent.tables[t].table);
            EXPECT_EQ(back->tables[t].rows.bytes, sent.tables[t].rows.bytes);
            EXPECT_EQ(back->tables[t].rows.rows, sent.tables[t].rows.rows);
            EXPECT_EQ(back->tables[t].rows.first_row, sent.tables[t].rows.first_row);
            EXPECT_EQ(back->tables[t].rows.columns, sent.tables[t].rows.columns);
        }
    }
    // 2. Rows that are not what their frame says.
    using Spoil = void (*)(tactrel::FileRows&, std::string& bytes);
    const struct {
        const char* name;
        Spoil spoil;
        const char* fault;
    } bad[] = {
        {"a cell of no kind", [](tactrel::FileRows&, std::string& b) { b[0] = 9; },
         "the rows of table 0: a cell of unknown kind 9"},
        {"a row more than said", [](tactrel::FileRows& f, std::string&) { --f.tables[0].rows.rows; },
         "the rows of table 0: 3 rows where 2 were said"},
        {"a row wider than its table", [](tactrel::FileRows& f, std::string&) { f.tables[1].rows.columns = 1; },
         "the rows of table 1: a row of more cells than its table's 1"},
        {"a table the database lacks", [](tactrel::FileRows& f, std::string&) { f.tables[1].table = 2; },
         "the rows name table 2 of 2"},
        {"cut short", [](tactrel::FileRows&, std::string& b) { b.pop_back(); }, "the rows are cut short"},
        {"bytes past the rows", [](tactrel::FileRows&, std::string& b) { b.push_back('\0'); },
         "more bytes follow the rows than they say"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        tactrel::FileRows f = sent;
        std::string bytes = f.tables[0].rows.bytes + f.tables[1].rows.bytes;
        std::string frame = tactrel::rows_frame(f);
        std::vector<std::string> fields;
        ASSERT_TRUE(tactrel::take_frame(frame, fields));
        std::uint64_t carried = 0;
        std::vector<std::size_t> sizes;
        std::optional<tactrel::FileRows> back = tactrel::rows_of(fields, sizes, carried);
        ASSERT_TRUE(back);
        c.spoil(*back, bytes);
        EXPECT_EQ(tactrel::fill_rows(*back, sizes, bytes, 2), c.fault);
    }
    // 3. A frame that is no rows frame.
    std::string frame = tactrel::rows_frame(sent);
    std::vector<std::string> fields;
    ASSERT_TRUE(tactrel::take_frame(frame, fields));
    std::uint64_t carried = 0;
    std::vector<std::size_t> sizes;
    for (std::size_t drop : {std::size_t{0}, fields.size() - 1, std::size_t{4}}) {
        SCOPED_TRACE(drop);
        std::vector<std::string> broken = fields;
        broken.erase(broken.begin() + static_cast<std::ptrdiff_t>(drop));
        EXPECT_FALSE(tactrel::rows_of(broken, sizes, carried));
    }
}
