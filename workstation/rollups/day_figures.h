// The days table: a series' UTC day, once closed, as one row holding the
// figures of each of its stored hours (hour_figures.h), so that a report of
// a year reads 365 rows a meter instead of 8,760 hours. A day's row is
// there only while it says what its hours say: the first write in a run to
// any hour of a day drops the day's row, and the day is built again from
// its hours, in the same transaction, once the series has an hour of a
// later day (at the hours roll-up's flush). A day without a row is read
// from its hours (the open day, days of a history from before the table).
// Owned by the hours roll-up; the store's thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "rollups/roll_up.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pondrel {

class DayFigures {
public:
    static const char* const kCreate;

    // Works in `db`, the store's connection, whose `hours` table the days
    // are built from; `path` names it in failures.
    DayFigures(sqlite3* db, std::string path);
    ~DayFigures();
    DayFigures(const DayFigures&) = delete;
    DayFigures& operator=(const DayFigures&) = delete;

    // Hour `hour` of `series` is being written: its day's row goes (once a
    // run) and the day is built again once closed. Throws std::runtime_error
    // when the row cannot be dropped.
    void touched(const SeriesKey& series, std::int64_t hour);
    // Builds the row of each touched day before the day of its series'
    // newest touched hour. Throws std::runtime_error when it cannot.
    void build_closed();
    // Forgets the touched days (after a rollback, or tables changed under it).
    void forget();
    // Writes the row of `day` of `series` from its stored hours (none when
    // it has none or one is damaged). For days known closed. Throws
    // std::runtime_error when it cannot.
    void build(const SeriesKey& series, std::int64_t day);

private:
    [[noreturn]] void failure(const char* doing) const;
    sqlite3* db_;
    std::string path_;
    struct Touched {
        std::int64_t newest_hour = INT64_MIN;
        std::set<std::int64_t> days;  // dropped, to be built once closed
    };
    std::map<SeriesKey, Touched> touched_;
    sqlite3_stmt* dropper_ = nullptr;
    sqlite3_stmt* hours_reader_ = nullptr;
    sqlite3_stmt* writer_ = nullptr;
};

}  // namespace pondrel
