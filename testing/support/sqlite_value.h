// The first column of the first row a query gives, read from a history (or
// any SQLite file) opened read-only: for tests that look into the file
// itself. -1 when the file cannot be read or the query gives no row.
#pragma once

#include <string>

#include <sqlite3.h>

namespace testing_support {

inline long long sqlite_value(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

}  // namespace testing_support
