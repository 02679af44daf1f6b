/*
 * Keeps running per-minute totals for each series and stores them in the `minutes` table. add()
 * finds or opens the series' current minute, reading back any row already stored for that minute
 * so its totals carry on from the stored figures, and marks the series unwritten when a round is
 * counted. flush() writes each unwritten series' open minute through one reused INSERT OR REPLACE.
 * Both statements are prepared on first use, kept for the object's lifetime and finalized in the
 * destructor, and a failed write drops all held state through forget() before throwing.
 */
#include "rollups/minute_roll_up.h"

#include <sqlite3.h>

#include <stdexcept>
#include <vector>

#include "rollups/sqlite_statement.h"

namespace pondrel {

const char* const MinuteRollUp::kCreate =
    "CREATE TABLE minutes ("
    " data_id INTEGER NOT NULL,"
    " meter TEXT NOT NULL,"
    " minute INTEGER NOT NULL,"
    " rounds INTEGER NOT NULL,"
    " first_row INTEGER NOT NULL,"
    " last_row INTEGER NOT NULL,"
    " voltage_min REAL NOT NULL,"
    " voltage_max REAL NOT NULL,"
    " voltage_sum REAL NOT NULL,"
    " circuits BLOB NOT NULL,"
    " PRIMARY KEY (data_id, meter, minute)) WITHOUT ROWID";

MinuteRollUp::MinuteRollUp(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

MinuteRollUp::~MinuteRollUp() {
    sqlite3_finalize(reader_);
    sqlite3_finalize(writer_);
}

void MinuteRollUp::failure(const char* doing) const {
    history_failure(db_, path_, doing);
}

void MinuteRollUp::add(const SeriesKey& series, std::int64_t unix_s, const RoundValues& values, std::int64_t row) {
    // Floor division, so a time before the epoch falls in the earlier minute: -1 s gives -((1 +
    // 59) / 60) = -1, where -1 / 60 would give 0; 125 s gives minute 2.
    const std::int64_t minute = unix_s >= 0 ? unix_s / 60 : -((-unix_s + 59) / 60);
    // operator[] makes empty totals (rounds 0) for a series not seen yet, which the test below
    // treats as having no open minute.
    MinuteTotals& totals = open_[series];
    if (totals.rounds == 0 || totals.minute != minute) {
        // The previous minute is stored before its totals are replaced, but only when it holds
        // rounds not yet flushed.
        if (unwritten_.erase(series) != 0) write(series, totals);  // the minute left is written first
        totals = MinuteTotals{};
        totals.minute = minute;
        if (reader_ == nullptr) {
            reader_ = prepared(db_, "SELECT rounds, first_row, last_row, voltage_min, voltage_max, voltage_sum,"
                                    " circuits FROM minutes WHERE data_id = ? AND meter = ? AND minute = ?")
                          .release();
        }
        sqlite3_stmt* raw = reader_;
        sqlite3_reset(raw);
        // failure() throws, so the statement is never stepped unbound.
        if (!bind_series(raw, series.first, series.second, {minute})) failure("read");
        const int step = sqlite3_step(raw);
        if (step == SQLITE_ROW) {
            if (!read_minute(raw, 0, totals)) totals.rounds = 0;  // damaged: the minute starts again
        } else if (step != SQLITE_DONE) {
            // The reader is reset before failure() throws, so it holds no pending step.
            sqlite3_reset(raw);
            failure("read");
        }
        // Reset after every read, so the reader holds no open read between calls.
        sqlite3_reset(raw);
    }
    // A round with a non-finite reading is not counted and does not mark the series unwritten.
    if (totals.add(values, row)) unwritten_.insert(series);
}

void MinuteRollUp::flush() {
    // at() finds an entry for each series here, because add() creates the series' entry in open_
    // before inserting the series into unwritten_.
    for (const SeriesKey& series : unwritten_) write(series, open_.at(series));
    unwritten_.clear();
}

void MinuteRollUp::write(const SeriesKey& series, const MinuteTotals& totals) {
    if (writer_ == nullptr) {
        writer_ = prepared(db_, "INSERT OR REPLACE INTO minutes (data_id, meter, minute, rounds, first_row,"
                                " last_row, voltage_min, voltage_max, voltage_sum, circuits)"
                                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                      .release();
    }
    sqlite3_stmt* raw = writer_;
    // SQLITE_STATIC needs the bound bytes to outlive the step: the blob lives in this local vector
    // and the meter text in the caller's key.
    const std::vector<unsigned char> circuits = totals.circuits();
    sqlite3_reset(raw);
    // raw is null when preparing failed, and the test then goes straight to the failure branch.
    if (raw == nullptr || sqlite3_bind_int64(raw, 1, series.first) != SQLITE_OK ||
        sqlite3_bind_text(raw, 2, series.second.c_str(), -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_int64(raw, 3, totals.minute) != SQLITE_OK || sqlite3_bind_int64(raw, 4, totals.rounds) != SQLITE_OK ||
        sqlite3_bind_int64(raw, 5, totals.first_row) != SQLITE_OK ||
        sqlite3_bind_int64(raw, 6, totals.last_row) != SQLITE_OK ||
        sqlite3_bind_double(raw, 7, totals.voltage_min) != SQLITE_OK ||
        sqlite3_bind_double(raw, 8, totals.voltage_max) != SQLITE_OK ||
        sqlite3_bind_double(raw, 9, totals.voltage_sum) != SQLITE_OK ||
        sqlite3_bind_blob(raw, 10, circuits.data(), static_cast<int>(circuits.size()), SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(raw) != SQLITE_DONE) {
        sqlite3_reset(raw);
        // Held totals are dropped before the throw, so the next add() reads the stored minute
        // again and does not build on totals that may never have been stored.
        forget();
        failure("store a record in");
    }
    sqlite3_reset(raw);
}

void MinuteRollUp::forget() {
    open_.clear();
    unwritten_.clear();
}

}  // namespace pondrel
