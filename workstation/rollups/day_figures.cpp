/*
 * Keeps each day's row of the days table in step with its hours. touched() deletes a day's row the
 * first time any of its hours is written in a run and remembers the day; build_closed() rebuilds
 * each remembered day lying before the day of its series' newest touched hour; build() reads that
 * day's hours from both hour tables and writes them as one blob. The three statements are prepared
 * on first use.
 */
#include "rollups/day_figures.h"

#include <sqlite3.h>

#include <climits>
#include <stdexcept>
#include <vector>

#include "rollups/hour_figures.h"
#include "rollups/hour_roll_up.h"
#include "rollups/sqlite_statement.h"

namespace pondrel {

// A rowid table: a day's row is some 16 KB, which a table without row ids
// would also copy into its interior pages.
const char* const DayFigures::kCreate =
    "CREATE TABLE IF NOT EXISTS days ("
    " data_id INTEGER NOT NULL,"
    " meter TEXT NOT NULL,"
    " day INTEGER NOT NULL,"
    " hours BLOB NOT NULL,"
    " PRIMARY KEY (data_id, meter, day))";

DayFigures::DayFigures(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

DayFigures::~DayFigures() {
    sqlite3_finalize(dropper_);
    sqlite3_finalize(hours_reader_);
    sqlite3_finalize(writer_);
}

void DayFigures::failure(const char* doing) const {
    history_failure(db_, path_, doing);
}

void DayFigures::touched(const SeriesKey& series, std::int64_t hour) {
    Touched& t = touched_[series];
    if (hour > t.newest_hour) t.newest_hour = hour;
    const std::int64_t day = day_of_hour(hour);
    // A day already in the set had its row dropped earlier this run, so only newest_hour changes.
    // Example: hour 49 is day 2, like hour 48.
    if (!t.days.insert(day).second) return;
    if (dropper_ == nullptr) {
        dropper_ = prepared(db_, "DELETE FROM days WHERE data_id = ? AND meter = ? AND day = ?").release();
    }
    sqlite3_reset(dropper_);
    const bool done = bind_series(dropper_, series.first, series.second, {day}) && sqlite3_step(dropper_) == SQLITE_DONE;
    sqlite3_reset(dropper_);
    // Taking the day out again lets a later touch retry the drop before failure throws.
    if (!done) {
        t.days.erase(day);
        failure("store a record in");
    }
}

void DayFigures::build_closed() {
    for (auto& [series, t] : touched_) {
        const std::int64_t open = day_of_hour(t.newest_hour);
        // The set is ordered, so the loop stops at the first day not yet closed: newest hour 50
        // gives open day 2, and of days {0, 1, 2} it builds 0 and 1. A day whose build throws
        // stays in the set.
        for (auto day = t.days.begin(); day != t.days.end() && *day < open;) {
            build(series, *day);
            day = t.days.erase(day);
        }
    }
}

void DayFigures::build(const SeriesKey& series, std::int64_t day) {
    if (hours_reader_ == nullptr) {
        hours_reader_ = prepared(db_, HourRollUp::hours_in_range(HourRollUp::kColumns, HourRollUp::kEveryHour).c_str()).release();
        writer_ = prepared(db_, "INSERT OR REPLACE INTO days (data_id, meter, day, hours) VALUES (?, ?, ?, ?)").release();
    }
    std::vector<HourFigures> hours;
    sqlite3_reset(hours_reader_);
    // Hours from day * 24 up to, not including, day * 24 + 24: day 2 reads hours 48 to 71, oldest
    // first.
    if (!bind_series(hours_reader_, series.first, series.second, {day * 24, day * 24 + 24})) failure("read");
    int step;
    HourStatistics h;
    bool whole = true;
    // Stepping goes on past a damaged hour so that a read error still ends the loop on a step
    // other than SQLITE_DONE.
    while ((step = sqlite3_step(hours_reader_)) == SQLITE_ROW) {
        // A damaged hour leaves its day without a row: it is read from its hours.
        whole = whole && HourRollUp::read_hour(hours_reader_, 0, h);
        if (whole) hours.push_back(figures_of(h));
    }
    sqlite3_reset(hours_reader_);
    if (step != SQLITE_DONE) failure("read");
    // Neither a damaged nor an empty day gets a row; its row, dropped when touched, stays gone.
    if (!whole || hours.empty()) return;
    const std::vector<unsigned char> blob = day_blob(hours);
    sqlite3_reset(writer_);
    // SQLITE_STATIC is enough: `blob` lives until after the reset below.
    const bool done = bind_series(writer_, series.first, series.second, {day}) &&
                      sqlite3_bind_blob(writer_, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC) ==
                          SQLITE_OK &&
                      sqlite3_step(writer_) == SQLITE_DONE;
    sqlite3_reset(writer_);
    if (!done) failure("store a record in");
}

void DayFigures::forget() { touched_.clear(); }

}  // namespace pondrel
