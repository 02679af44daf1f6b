// A stored row read from a statement's current result. Internal to the
// store (history/).
#pragma once

#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <exception>
#include <optional>

#include "history/stored_row.h"
#include "readings/local_time.h"

namespace pondrel {

// The row of a statement whose columns are id, data_id, type_code, saved_at, record.
inline void read_row(sqlite3_stmt* statement, StoredRow& row) {
    row.id = sqlite3_column_int64(statement, 0);
    row.data_id = sqlite3_column_int64(statement, 1);
    row.type_code = sqlite3_column_int(statement, 2);
    const unsigned char* saved_at = sqlite3_column_text(statement, 3);
    row.saved_at = saved_at != nullptr ? reinterpret_cast<const char*>(saved_at) : "";
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 4));
    row.record.assign(bytes, bytes + sqlite3_column_bytes(statement, 4));
    row.meter.clear();
    row.utc_offset_s.reset();
    if (sqlite3_column_count(statement) >= 7) {
        const unsigned char* meter = sqlite3_column_text(statement, 5);
        if (meter != nullptr) row.meter = reinterpret_cast<const char*>(meter);
        if (sqlite3_column_type(statement, 6) == SQLITE_INTEGER) row.utc_offset_s = sqlite3_column_int(statement, 6);
    }
    row.saved_ms = 0;
    if (sqlite3_column_count(statement) >= 8 && sqlite3_column_type(statement, 7) == SQLITE_INTEGER) {
        const int ms = sqlite3_column_int(statement, 7);
        row.saved_ms = ms >= 0 && ms < 1000 ? ms : 0;  // a tampered value counts as none
    }
}

// The UTC time (seconds) of a round stored with its local time text in
// column `time_at` and its UTC offset in `offset_at` (NULL in an older
// history: the machine's zone rules say it); none for a text that is no time.
inline std::optional<std::int64_t> stored_round_time(sqlite3_stmt* statement, int time_at, int offset_at) {
    const unsigned char* text = sqlite3_column_text(statement, time_at);
    if (text == nullptr) return std::nullopt;
    boost::posix_time::ptime saved_at;
    try {
        saved_at = boost::posix_time::from_iso_extended_string(reinterpret_cast<const char*>(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (saved_at.is_special()) return std::nullopt;
    const int offset = sqlite3_column_type(statement, offset_at) == SQLITE_INTEGER
                           ? sqlite3_column_int(statement, offset_at)
                           : utc_offset_at(saved_at);
    return unix_time_of(saved_at, offset);
}

}  // namespace pondrel
