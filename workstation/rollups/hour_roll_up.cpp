/*
 * Rolls each series' rounds up into hourly statistics kept in two tables: `hours` for past hours
 * and `open_hours` for a series' newest hour, rewritten in place by rowid as rounds arrive. add()
 * feeds a round to the series' StatisticsBook through HeldHours, which keeps changed hours in
 * unwritten_ until the book passes them; write() then sends each hour to the open row, to `hours`,
 * or closes the open row into `hours` and opens a new one. Each hour written tells DayFigures its
 * day changed; flush() and flush_due() write held hours, then rebuild closed days, and forget()
 * empties all cached state after a failed write.
 */
#include "rollups/hour_roll_up.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <vector>

#include "rollups/sqlite_statement.h"

namespace pondrel {

// The columns of both tables of hours, after the table's name; their keys follow.
#define PONDREL_HOUR_TABLE                                   \
    " ("                                                     \
    " data_id INTEGER NOT NULL,"                             \
    " meter TEXT NOT NULL,"                                  \
    " hour INTEGER NOT NULL,"                                \
    " rounds INTEGER NOT NULL,"                              \
    " first_row INTEGER NOT NULL,"                           \
    " last_row INTEGER NOT NULL,"                            \
    " last_s INTEGER NOT NULL,"                              \
    " covered_ms INTEGER NOT NULL,"                          \
    " voltage_min REAL NOT NULL,"                            \
    " voltage_max REAL NOT NULL,"                            \
    " voltage_sum REAL NOT NULL,"                            \
    " quarter INTEGER NOT NULL,"                             \
    " quarter_rounds INTEGER NOT NULL,"                      \
    " meter_peak_w REAL NOT NULL,"                           \
    " meter_peak_quarter INTEGER NOT NULL,"                  \
    " circuits BLOB NOT NULL,"                               \
    " counters_replaced INTEGER NOT NULL DEFAULT 0,"         \
    " counters_restarted INTEGER NOT NULL DEFAULT 0,"
// This order fixes both read_hour's offsets (hour at `at`, counters_restarted at `at` + 15) and
// run()'s bind positions 3 to 18.
#define PONDREL_HOUR_COLUMNS                                                                                       \
    "hour, rounds, first_row, last_row, last_s, covered_ms, voltage_min, voltage_max, voltage_sum, quarter,"      \
    " quarter_rounds, meter_peak_w, meter_peak_quarter, circuits, counters_replaced, counters_restarted"

// The past hours, keyed by series and hour, without row ids.
const char* const HourRollUp::kCreate = "CREATE TABLE hours" PONDREL_HOUR_TABLE
                                        " PRIMARY KEY (data_id, meter, hour)) WITHOUT ROWID";
// A rowid table: a round's hour, the same size again, is written over in place.
const char* const HourRollUp::kCreateOpen = "CREATE TABLE IF NOT EXISTS open_hours" PONDREL_HOUR_TABLE
                                            " UNIQUE (data_id, meter, hour))";
const char* const HourRollUp::kColumns = PONDREL_HOUR_COLUMNS;
// The same sixteen positions with 0 in place of the two counter columns, so read_hour reads a
// table without them unchanged.
const char* const HourRollUp::kOlderColumns =
    "hour, rounds, first_row, last_row, last_s, covered_ms, voltage_min, voltage_max, voltage_sum, quarter,"
    " quarter_rounds, meter_peak_w, meter_peak_quarter, circuits, 0, 0";
// Both tables as one subquery, the FROM of reads that must see past and open hours alike.
const char* const HourRollUp::kEveryHour =
    "(SELECT data_id, meter, " PONDREL_HOUR_COLUMNS " FROM hours"
    " UNION ALL SELECT data_id, meter, " PONDREL_HOUR_COLUMNS " FROM open_hours)";
#undef PONDREL_HOUR_TABLE
#undef PONDREL_HOUR_COLUMNS

// Parameters: data_id, meter, the first hour and the hour after the last; rows come oldest first.
std::string HourRollUp::hours_in_range(const char* columns, const char* source) {
    return std::string("SELECT ") + columns + " FROM " + source +
           " WHERE data_id = ? AND meter = ? AND hour >= ? AND hour < ? ORDER BY hour";
}

// Reads sixteen columns from `at` on, in kColumns order. False when the circuits blob is refused;
// `h` is then partly filled and its counter masks untouched.
bool HourRollUp::read_hour(sqlite3_stmt* statement, int at, HourStatistics& h) {
    h.hour = sqlite3_column_int64(statement, at);
    h.rounds = sqlite3_column_int64(statement, at + 1);
    h.first_row = sqlite3_column_int64(statement, at + 2);
    h.last_row = sqlite3_column_int64(statement, at + 3);
    h.last_s = sqlite3_column_int64(statement, at + 4);
    h.covered_ms = sqlite3_column_int64(statement, at + 5);
    h.voltage_min = sqlite3_column_double(statement, at + 6);
    h.voltage_max = sqlite3_column_double(statement, at + 7);
    h.voltage_sum = sqlite3_column_double(statement, at + 8);
    h.quarter = sqlite3_column_int(statement, at + 9);
    h.quarter_rounds = sqlite3_column_int64(statement, at + 10);
    h.meter_peak_w = sqlite3_column_double(statement, at + 11);
    h.meter_peak_quarter = sqlite3_column_int(statement, at + 12);
    if (!h.set_circuits(static_cast<const unsigned char*>(sqlite3_column_blob(statement, at + 13)),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, at + 13)))) {
        return false;
    }
    h.counters_replaced = static_cast<std::uint64_t>(sqlite3_column_int64(statement, at + 14));
    h.counters_restarted = static_cast<std::uint64_t>(sqlite3_column_int64(statement, at + 15));
    return true;
}

std::optional<HourStatistics> HourRollUp::hour_from(sqlite3_stmt* statement, int at) {
    HourStatistics h;
    if (!read_hour(statement, at, h)) return std::nullopt;
    return h;
}

namespace {

// One series' hours as its book sees them: those held first, then the table's.
class HeldHours : public HourStore {
public:
    // Reads prefer the held map, then `read`; writes go only to the held map, a reference into
    // unwritten_ that must outlive this object.
    HeldHours(std::map<std::int64_t, HourStatistics>& held, std::function<std::optional<HourStatistics>(std::int64_t)> read)
        : held_(held), read_(std::move(read)) {}
    std::optional<HourStatistics> read_hour(std::int64_t hour) override {
        const auto found = held_.find(hour);
        if (found != held_.end()) return found->second;
        return read_(hour);
    }
    void write_hour(const HourStatistics& statistics) override { held_[statistics.hour] = statistics; }

private:
    std::map<std::int64_t, HourStatistics>& held_;
    std::function<std::optional<HourStatistics>(std::int64_t)> read_;
};

}  // namespace

HourRollUp::HourRollUp(sqlite3* db, std::string path, StoredRounds rounds_after)
    : db_(db), path_(std::move(path)), rounds_after_(std::move(rounds_after)), days_(db, path_) {}

// sqlite3_finalize of a statement never prepared (null) does nothing.
HourRollUp::~HourRollUp() {
    for (sqlite3_stmt* statement : {reader_, updater_[0], updater_[1], inserter_[0], inserter_[1], open_reader_,
                                    closer_, dropper_}) {
        sqlite3_finalize(statement);
    }
}

void HourRollUp::failure(const char* doing) const {
    history_failure(db_, path_, doing);
}

// Returns the series' book, making one at its first round in the run. A new book resumes from the
// newest stored hour with rounds in either table; with none, or when that hour is damaged, it
// starts empty.
StatisticsBook& HourRollUp::book_of(const SeriesKey& series, std::int64_t row) {
    const auto found = books_.find(series);
    if (found != books_.end()) return found->second;
    // A series new to this run goes on from its newest stored hour.
    const Statement newest = prepared(db_, (std::string("SELECT ") + kColumns + " FROM " + kEveryHour +
                                            " WHERE data_id = ? AND meter = ? AND rounds > 0"
                                            " ORDER BY hour DESC LIMIT 1")
                                               .c_str());
    sqlite3_stmt* raw = newest.get();
    if (!bind_series(raw, series.first, series.second)) failure("read");
    const int step = sqlite3_step(raw);
    if (step != SQLITE_ROW && step != SQLITE_DONE) failure("read");
    const std::optional<HourStatistics> from = step == SQLITE_ROW ? hour_from(raw, 0) : std::nullopt;
    resume(series, from);
    StatisticsBook& book = books_.at(series);
    if (!from) return book;
    // The day it stopped in is built once the series goes past it.
    days_.touched(series, from->hour);
    // The open hour may have been stored before its last rounds, all of
    // them before any round (of any series) kOpenHourEveryS after its last
    // as stored was committed: flush_due() then stores it again.
    if (rounds_after_) {
        // rounds_after_ is given the stored hour's last_row, this round's row and the time
        // from->last_s + kOpenHourEveryS; `take` adds a round through held hours as add() does,
        // also raising newest_s_.
        std::map<std::int64_t, HourStatistics>& held = unwritten_[series];
        HeldHours hours(held, [&](std::int64_t hour) { return read(series, hour); });
        const auto take = [&](std::int64_t unix_s, const RoundValues& values, std::int64_t at) {
            newest_s_ = std::max(newest_s_, unix_s);
            book.add(hours, unix_s, values, at);
        };
        rounds_after_(series, from->last_row, row, from->last_s + kOpenHourEveryS, take);
        // No entry is left for a series with nothing held.
        if (held.empty()) unwritten_.erase(series);
    }
    return book;
}

void HourRollUp::add(const SeriesKey& series, std::int64_t unix_s, const RoundValues& values, std::int64_t row) {
    // book_of comes first, so rounds it replays for a new series are booked before this one.
    StatisticsBook& book = book_of(series, row);
    newest_s_ = std::max(newest_s_, unix_s);
    std::map<std::int64_t, HourStatistics>& held = unwritten_[series];
    HeldHours hours(held, [&](std::int64_t hour) { return read(series, hour); });
    book.add(hours, unix_s, values, row);
    // A book changes no hour before its last round's again: those are
    // written now, so that a long transaction (a catch-up) holds one hour a series.
    const std::int64_t open = hour_of(unix_s);
    // Example: a round in hour 10 writes held hours 8 and 9 and keeps hour 10 held until a flush.
    for (auto h = held.begin(); h != held.end() && h->first < open;) {
        write(series, h->second);
        h = held.erase(h);
    }
}

std::optional<HourStatistics> HourRollUp::read(const SeriesKey& series, std::int64_t hour) {
    // Prepared once and reset before binding; on an error it is reset before failure throws, so it
    // is not left mid-step.
    if (reader_ == nullptr) {
        reader_ = prepared(db_, (std::string("SELECT ") + kColumns + " FROM " + kEveryHour +
                                 " WHERE data_id = ? AND meter = ? AND hour = ?")
                                    .c_str())
                      .release();
    }
    sqlite3_stmt* raw = reader_;
    sqlite3_reset(raw);
    if (!bind_series(raw, series.first, series.second, {hour})) failure("read");
    const int step = sqlite3_step(raw);
    std::optional<HourStatistics> found;
    if (step == SQLITE_ROW) {
        found = hour_from(raw, 0);  // damaged: the hour starts again
    } else if (step != SQLITE_DONE) {
        sqlite3_reset(raw);
        failure("read");
    }
    sqlite3_reset(raw);
    return found;
}

// The same precedence as HeldHours: a held hour before the stored one.
std::optional<HourStatistics> HourRollUp::hour(const SeriesKey& series, std::int64_t hour) {
    const auto held = unwritten_.find(series);
    if (held != unwritten_.end()) {
        const auto found = held->second.find(hour);
        if (found != held->second.end()) return found->second;
    }
    return read(series, hour);
}

void HourRollUp::resume(const SeriesKey& series, const std::optional<HourStatistics>& from) {
    // Replaces any book the series had with a new one.
    StatisticsBook& book = books_[series] = StatisticsBook{};
    if (from) book.resume(*from);
}

// The series' newest open_hours row, cached per series in open_, an absent row too, until write()
// changes it or forget() clears it.
std::optional<HourRollUp::OpenHour> HourRollUp::open_hour(const SeriesKey& series) {
    const auto known = open_.find(series);
    if (known != open_.end()) return known->second;
    if (open_reader_ == nullptr) {
        open_reader_ = prepared(db_, "SELECT hour, rowid, last_s FROM open_hours WHERE data_id = ? AND meter = ?"
                                     " ORDER BY hour DESC LIMIT 1")
                           .release();
    }
    sqlite3_reset(open_reader_);
    if (!bind_series(open_reader_, series.first, series.second)) failure("read");
    const int step = sqlite3_step(open_reader_);
    std::optional<OpenHour> hour;
    if (step == SQLITE_ROW) {
        hour = OpenHour{sqlite3_column_int64(open_reader_, 0), sqlite3_column_int64(open_reader_, 1),
                        sqlite3_column_int64(open_reader_, 2)};
    } else if (step != SQLITE_DONE) {
        sqlite3_reset(open_reader_);
        failure("read");
    }
    sqlite3_reset(open_reader_);
    return open_[series] = hour;
}

// Binds `h` at parameters 1 to 18, and the rowid at 19 only when `rowid` is non-zero, as the
// open-hour update needs. Returns the rows the step changed: 0 when an update found no row. A
// failed bind or step forgets all cached state, then throws.
int HourRollUp::run(sqlite3_stmt* raw, const SeriesKey& series, const HourStatistics& h, std::int64_t rowid) {
    const std::vector<unsigned char> circuits = h.stored_circuits();
    sqlite3_reset(raw);
    // SQLITE_STATIC is enough: the circuits blob and the meter's text outlive the reset below.
    const bool done =
        raw != nullptr && sqlite3_bind_int64(raw, 1, series.first) == SQLITE_OK &&
        sqlite3_bind_text(raw, 2, series.second.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 3, h.hour) == SQLITE_OK && sqlite3_bind_int64(raw, 4, h.rounds) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 5, h.first_row) == SQLITE_OK && sqlite3_bind_int64(raw, 6, h.last_row) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 7, h.last_s) == SQLITE_OK && sqlite3_bind_int64(raw, 8, h.covered_ms) == SQLITE_OK &&
        sqlite3_bind_double(raw, 9, h.voltage_min) == SQLITE_OK &&
        sqlite3_bind_double(raw, 10, h.voltage_max) == SQLITE_OK &&
        sqlite3_bind_double(raw, 11, h.voltage_sum) == SQLITE_OK && sqlite3_bind_int(raw, 12, h.quarter) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 13, h.quarter_rounds) == SQLITE_OK &&
        sqlite3_bind_double(raw, 14, h.meter_peak_w) == SQLITE_OK &&
        sqlite3_bind_int(raw, 15, h.meter_peak_quarter) == SQLITE_OK &&
        sqlite3_bind_blob(raw, 16, circuits.data(), static_cast<int>(circuits.size()), SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 17, static_cast<std::int64_t>(h.counters_replaced)) == SQLITE_OK &&
        sqlite3_bind_int64(raw, 18, static_cast<std::int64_t>(h.counters_restarted)) == SQLITE_OK &&
        (rowid == 0 || sqlite3_bind_int64(raw, 19, rowid) == SQLITE_OK) && sqlite3_step(raw) == SQLITE_DONE;
    sqlite3_reset(raw);
    if (!done) {
        forget();
        failure("store a record in");
    }
    return sqlite3_changes(db_);
}

void HourRollUp::write(const SeriesKey& series, const HourStatistics& h) {
    // All statements are prepared together, so testing one tells whether all are.
    if (updater_[0] == nullptr) {
        for (const int open : {0, 1}) {
            const std::string table = open != 0 ? "open_hours" : "hours";
            // The open hour by the row it is in (its key checked too).
            const std::string where =
                open != 0 ? " WHERE rowid = ?19 AND data_id = ?1 AND meter = ?2 AND hour = ?3"
                          : " WHERE data_id = ?1 AND meter = ?2 AND hour = ?3";
            updater_[open] =
                prepared(db_, ("UPDATE " + table +
                               " SET rounds = ?4, first_row = ?5, last_row = ?6, last_s = ?7,"
                               " covered_ms = ?8, voltage_min = ?9, voltage_max = ?10, voltage_sum = ?11,"
                               " quarter = ?12, quarter_rounds = ?13, meter_peak_w = ?14, meter_peak_quarter = ?15,"
                               " circuits = ?16, counters_replaced = ?17, counters_restarted = ?18" + where)
                                  .c_str())
                    .release();
            inserter_[open] = prepared(db_, ("INSERT INTO " + table + " (data_id, meter, " + kColumns +
                                             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13,"
                                             " ?14, ?15, ?16, ?17, ?18)")
                                                .c_str())
                                  .release();
        }
        closer_ = prepared(db_, (std::string("INSERT OR REPLACE INTO hours (data_id, meter, ") + kColumns +
                                 ") SELECT data_id, meter, " + kColumns +
                                 " FROM open_hours WHERE data_id = ? AND meter = ? AND hour = ?")
                                    .c_str())
                      .release();
        dropper_ = prepared(db_, "DELETE FROM open_hours WHERE data_id = ? AND meter = ? AND hour = ?").release();
    }
    // Each write drops the row of the hour's day (once a run), so a changed day is rebuilt from
    // its hours once closed.
    days_.touched(series, h.hour);
    const std::optional<OpenHour> open = open_hour(series);
    // Most writes: the open hour, changed in place.
    if (open && open->hour == h.hour && run(updater_[1], series, h, open->rowid) != 0) {
        open_[series]->stored_s = h.last_s;
        return;
    }
    // An hour before the open one is in `hours`, or goes there.
    if (open && h.hour < open->hour) {
        // Update first; insert only when `hours` has no row for the hour.
        if (run(updater_[0], series, h) == 0) run(inserter_[0], series, h);
        return;
    }
    // A later hour: the open one is closed into `hours` first.
    if (open) {
        // Copy before delete: INSERT OR REPLACE puts the open row into `hours`, replacing any row
        // there for that hour, then the open row goes.
        for (sqlite3_stmt* raw : {closer_, dropper_}) {
            sqlite3_reset(raw);
            const bool done =
                bind_series(raw, series.first, series.second, {open->hour}) && sqlite3_step(raw) == SQLITE_DONE;
            sqlite3_reset(raw);
            if (!done) {
                forget();
                failure("store a record in");
            }
        }
        open_[series] = std::nullopt;
    }
    // An hour `hours` holds already (an open hour of a history from before
    // the open hours' table, an hour a repair books again) stays there.
    if (run(updater_[0], series, h) != 0) return;
    // The new open hour: its rowid kept for in-place updates, and last_s as when it was stored.
    run(inserter_[1], series, h);
    open_[series] = OpenHour{h.hour, sqlite3_last_insert_rowid(db_), h.last_s};
}

// Writes each held hour, open ones too, then builds closed days, which read the hours just
// written.
void HourRollUp::flush() {
    for (const auto& [series, hours] : unwritten_) {
        for (const auto& [hour, h] : hours) write(series, h);
    }
    unwritten_.clear();
    days_.build_closed();
}

// Writes held hours except a series' open hour stored less than kOpenHourEveryS before newest_s_,
// the newest round time seen; that one stays held until rounds reach stored_s + kOpenHourEveryS.
// Then builds closed days.
void HourRollUp::flush_due() {
    for (auto held = unwritten_.begin(); held != unwritten_.end();) {
        const SeriesKey& series = held->first;
        std::map<std::int64_t, HourStatistics>& hours = held->second;
        for (auto h = hours.begin(); h != hours.end();) {
            // Looked up each time, as write() changes the cached open hour.
            const std::optional<OpenHour> open = open_hour(series);
            if (open && open->hour == h->first && newest_s_ < open->stored_s + kOpenHourEveryS) {
                ++h;
                continue;
            }
            write(series, h->second);
            h = hours.erase(h);
        }
        held = hours.empty() ? unwritten_.erase(held) : std::next(held);
    }
    days_.build_closed();
}

// Drops books, held hours, the open-hour cache and touched days; each series' next round reads its
// newest stored hour again. newest_s_ and the prepared statements are kept.
void HourRollUp::forget() {
    books_.clear();
    unwritten_.clear();
    open_.clear();
    days_.forget();
}

}  // namespace pondrel
