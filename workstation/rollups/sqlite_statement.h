// What the SQLite code of the roll-ups and of the store above them shares: a
// compiled statement that finalizes itself, a series bound to its
// parameters, a file's URI, the one way a failure is said, and a minute's
// totals read from a statement's current result. Not for other rooms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <sqlite3.h>

#include "rollups/minute_totals.h"

namespace pondrel {

struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// `sql` compiled, or null (sqlite3_errmsg says why).
inline Statement prepared(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    return Statement(raw);
}

// Throws std::runtime_error "cannot DOING history PATH: " and SQLite's
// last error on `db`.
[[noreturn]] inline void history_failure(sqlite3* db, const std::string& path, const char* doing) {
    throw std::runtime_error(std::string("cannot ") + doing + " history " + path + ": " + sqlite3_errmsg(db));
}

// Binds a series (data id, then meter) and then `numbers` in turn to the
// parameters of `statement` from the first; false when one cannot be bound.
inline bool bind_series(sqlite3_stmt* statement, std::int64_t data_id, const std::string& meter,
                        std::initializer_list<std::int64_t> numbers = {}) {
    int at = 1;
    bool bound = statement != nullptr && sqlite3_bind_int64(statement, at++, data_id) == SQLITE_OK &&
                 sqlite3_bind_text(statement, at++, meter.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
    for (const std::int64_t n : numbers) bound = bound && sqlite3_bind_int64(statement, at++, n) == SQLITE_OK;
    return bound;
}

// `sql` prepared and bound as bind_series() binds; nothing when that fails.
inline Statement of_series(sqlite3* db, const char* sql, std::int64_t data_id, const std::string& meter,
                           std::initializer_list<std::int64_t> numbers = {}) {
    Statement statement = prepared(db, sql);
    if (!bind_series(statement.get(), data_id, meter, numbers)) statement.reset();
    return statement;
}

// `path` as an SQLite URI ("file:" and the absolute path, with the
// characters a URI gives a meaning escaped), for the query to follow.
inline std::string file_uri(const std::string& path) {
    std::string uri = "file:";
    for (const char c : std::filesystem::absolute(path).string()) {
        if (c == '?' || c == '#' || c == '%') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri;
}

// The totals of a minute from columns `at`... of a statement: rounds,
// first_row, last_row, voltage_min, voltage_max, voltage_sum, circuits.
// False when its circuits are not what they should be.
inline bool read_minute(sqlite3_stmt* statement, int at, MinuteTotals& totals) {
    totals.rounds = sqlite3_column_int64(statement, at);
    totals.first_row = sqlite3_column_int64(statement, at + 1);
    totals.last_row = sqlite3_column_int64(statement, at + 2);
    totals.voltage_min = sqlite3_column_double(statement, at + 3);
    totals.voltage_max = sqlite3_column_double(statement, at + 4);
    totals.voltage_sum = sqlite3_column_double(statement, at + 5);
    return totals.set_circuits(static_cast<const unsigned char*>(sqlite3_column_blob(statement, at + 6)),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, at + 6)));
}

}  // namespace pondrel
