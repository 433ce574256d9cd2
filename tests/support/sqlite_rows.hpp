#pragma once

// The rows of a query on a database file, as texts, for tests to compare:
// each row its cells joined by " | ". Typed: each cell after its storage
// class ("integer 3", "text 007", "null"); else the plain text, NULL as
// "NULL".

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace testing_support {

struct QueryStyle {
    bool typed = false;
    bool read_only = false;  // a reader beside a writer; else read-write, so
                             // that the last connection's close empties a WAL
    bool quiet = false;      // a database that cannot be opened or read: no rows, no failure
};

inline std::vector<std::string> query_rows(const std::string& path, const std::string& sql, QueryStyle style = {}) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    int flags = style.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        if (!style.quiet) ADD_FAILURE() << "cannot open " << path;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK && !style.quiet) {
        ADD_FAILURE() << sqlite3_errmsg(db);
    }
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            const char* types[] = {"", "integer ", "real ", "text ", "blob ", "null"};
            const unsigned char* v = sqlite3_column_text(s, c);
            row += c ? " | " : "";
            if (style.typed) {
                row += types[sqlite3_column_type(s, c)];
                row += v ? reinterpret_cast<const char*>(v) : "";
            } else {
                row += v ? reinterpret_cast<const char*>(v) : "NULL";
            }
        }
        rows.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

}  // namespace testing_support
