// The floor of the database batch: SQLite's own cost of inserting the rows
// of a corpus database into a new one of the same schema and settings, by
// the same statements (typed_rows_an_insert rows each, fewer for a table's
// last rows, the file_id bound once a statement), values bound as they are
// (no text, no conversion), several whole files a transaction of about transaction_bytes. Only the binds, the
// inserts and the commits are timed; reading the rows from SOURCE is not.
//
//   insert_floor SOURCE.sqlite OUT.sqlite [ROWS_AN_INSERT]
//
// prints the rows, the inserts' time and their time a row.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/corpus_database.hpp"
#include "batch/corpus_writer.hpp"
#include "database/database.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void check(int rc, sqlite3* db, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    std::fprintf(stderr, "insert_floor: %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), db, sql.c_str());
    return s;
}

// One table's inserts of n, n/2, ..., 1 rows of `width` values.
struct Inserts {
    int width = 0;
    std::vector<sqlite3_stmt*> by_size;  // by_size[k]: n >> k rows
};

Inserts inserts_of(sqlite3* db, const std::string& table, int width, std::size_t n) {
    Inserts out;
    out.width = width;
    // Every row's file_id is the one ?1, as the writer's inserts have it.
    std::string one = "(?1";
    for (int i = 1; i < width; ++i) one += ",?";
    one += ")";
    for (std::size_t size = n; size >= 1; size /= 2) {
        std::string sql = "INSERT INTO \"" + table + "\" VALUES " + one;
        for (std::size_t r = 1; r < size; ++r) sql += "," + one;
        out.by_size.push_back(prepare(db, sql));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: insert_floor SOURCE.sqlite OUT.sqlite [ROWS_AN_INSERT]\n");
        return 2;
    }
    const std::size_t n = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : tactrel::typed_rows_an_insert;
    // The new database exactly as the batch makes it: schema, pragmas, no
    // checkpoint at commits (the batch checkpoints beside its writer; here
    // none runs), and SQLite set up as the batch sets it (no mutexes),
    // which only the first connection of a process can do.
    tactrel::Database out = tactrel::open_database(argv[2], tactrel::corpus_schema());
    std::int64_t wal_pages = 0;
    tactrel::watch_wal(out, &wal_pages, tactrel::wal_size_limit);
    sqlite3* src = nullptr;
    check(sqlite3_open_v2(argv[1], &src, SQLITE_OPEN_READONLY, nullptr), src, "open SOURCE");
    std::vector<std::string> names = {"file"};
    for (const tactrel::SqlTable& t : out.schema.tables) names.push_back(t.name);
    std::vector<Inserts> inserts;
    std::vector<sqlite3_stmt*> reads;
    for (const std::string& name : names) {
        sqlite3_stmt* r = prepare(src, "SELECT * FROM \"" + name + "\" WHERE file_id = ?1");
        reads.push_back(r);
        inserts.push_back(inserts_of(out.db, name, sqlite3_column_count(r), name == "file" ? 1 : n));
    }
    std::vector<std::int64_t> files;
    {
        sqlite3_stmt* s = prepare(src, "SELECT file_id FROM file ORDER BY file_id");
        while (sqlite3_step(s) == SQLITE_ROW) files.push_back(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
    }

    double timed = 0;
    std::uint64_t rows = 0, transactions = 0;
    std::size_t bytes = 0;
    std::vector<sqlite3_value*> held;
    auto time = [&](auto&& work) {
        Clock::time_point t = Clock::now();
        work();
        timed += std::chrono::duration<double>(Clock::now() - t).count();
    };
    time([&] { check(sqlite3_exec(out.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), out.db, "begin"); });
    for (std::int64_t id : files) {
        // Its tables' rows first, its file row last, as the writer puts them.
        for (std::size_t step = 1; step <= names.size(); ++step) {
            std::size_t table = step % names.size();
            sqlite3_stmt* r = reads[table];
            const Inserts& ins = inserts[table];
            sqlite3_bind_int64(r, 1, id);
            held.clear();
            while (sqlite3_step(r) == SQLITE_ROW) {
                for (int c = 0; c < ins.width; ++c) {
                    held.push_back(sqlite3_value_dup(sqlite3_column_value(r, c)));
                    bytes += static_cast<std::size_t>(sqlite3_column_bytes(r, c)) + 1;
                }
            }
            sqlite3_reset(r);
            std::size_t count = held.size() / static_cast<std::size_t>(ins.width);
            rows += table == 0 ? 0 : count;
            time([&] {
                std::size_t at = 0, k = 0;
                while (at < count) {
                    while ((ins.by_size.size() > k + 1) && (n >> k) > count - at) ++k;
                    std::size_t size = table == 0 ? 1 : n >> k;
                    sqlite3_stmt* s = ins.by_size[k];
                    const auto w = static_cast<std::size_t>(ins.width);
                    sqlite3_bind_int64(s, 1, id);
                    for (std::size_t i = 0; i < size; ++i) {
                        for (std::size_t c = 1; c < w; ++c) {
                            sqlite3_bind_value(s, static_cast<int>(2 + i * (w - 1) + c - 1), held[(at + i) * w + c]);
                        }
                    }
                    check(sqlite3_step(s), out.db, "insert");
                    sqlite3_reset(s);
                    at += size;
                }
            });
            for (sqlite3_value* v : held) sqlite3_value_free(v);
        }
        if (bytes >= tactrel::transaction_bytes) {
            time([&] {
                check(sqlite3_exec(out.db, "COMMIT; BEGIN IMMEDIATE", nullptr, nullptr, nullptr), out.db, "commit");
            });
            ++transactions;
            bytes = 0;
        }
    }
    time([&] { check(sqlite3_exec(out.db, "COMMIT", nullptr, nullptr, nullptr), out.db, "commit"); });
    ++transactions;
    out.in_file = false;
    std::printf("floor: %llu files, %llu rows, %llu transactions, %.3f s inserting (%.3f us a row), %zu rows an insert\n",
                static_cast<unsigned long long>(files.size()), static_cast<unsigned long long>(rows),
                static_cast<unsigned long long>(transactions), timed,
                rows ? timed * 1e6 / static_cast<double>(rows) : 0.0, n);
    for (sqlite3_stmt* s : reads) sqlite3_finalize(s);
    for (Inserts& i : inserts) {
        for (sqlite3_stmt* s : i.by_size) sqlite3_finalize(s);
    }
    sqlite3_close(src);
    return 0;
}
