// The hourly statistics as the store keeps them: the hours roll-up's table
// made and filled for an older history, hours pruned into carried days, and
// the readers reports and bills use.
#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/sqlite_rows.h"
#include "rollups/sqlite_statement.h"

namespace pondrel {

void History::statistics_catch_up() {
    // Statistics from before the counters' changes were kept gain them, as none.
    if (has_table("hours") && !hours_have_changes()) {
        execute("BEGIN IMMEDIATE");
        try {
            execute("ALTER TABLE hours ADD COLUMN counters_replaced INTEGER NOT NULL DEFAULT 0");
            execute("ALTER TABLE hours ADD COLUMN counters_restarted INTEGER NOT NULL DEFAULT 0");
            execute("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    catch_up("hours", HourRollUp::kCreate,
             [this](std::int64_t data_id, const std::string& meter, std::int64_t unix_s,
                    const std::vector<unsigned char>& record, std::int64_t row) {
                 if (const std::optional<RoundValues> values = round_values(record)) {
                     hours_->add({data_id, meter}, unix_s, *values, row);
                 }
             });
}

void History::days_catch_up() {
    if (!has_table("days")) {
        // Hours made after this (an older history's first, from its rows) build their days as they go.
        const bool hours = has_table("hours");
        execute("BEGIN IMMEDIATE");
        try {
            execute(DayFigures::kCreate);
            if (hours) {
                execute("CREATE TABLE days_catch_up (data_id INTEGER NOT NULL, meter TEXT NOT NULL,"
                        " next_day INTEGER NOT NULL, PRIMARY KEY (data_id, meter))");
                for (const auto& [data_id, meter] : statistics_series()) {
                    const auto span = hour_span(data_id, meter);
                    if (!span) continue;
                    const Statement mark = of_series(db_, "INSERT INTO days_catch_up VALUES (?, ?, ?)", data_id, meter,
                                                     {day_of_hour(span->first)});
                    if (mark == nullptr || sqlite3_step(mark.get()) != SQLITE_DONE) sqlite_failure("store a record in");
                }
            }
            execute("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    if (!has_table("days_catch_up")) return;
    DayFigures days(db_, path_);
    constexpr int kBatch = 2000;  // days a transaction: some 32 MB
    for (;;) {
        if (give_up_ && give_up_()) fail("was left before its days were complete; they go on at the next start");
        execute("BEGIN IMMEDIATE");
        try {
            int built = 0;
            const Statement marks =
                prepared(db_, "SELECT data_id, meter, next_day FROM days_catch_up ORDER BY data_id, meter");
            if (marks == nullptr) sqlite_failure("read");
            std::vector<std::pair<SeriesKey, std::int64_t>> next;
            int step;
            while ((step = sqlite3_step(marks.get())) == SQLITE_ROW) {
                next.push_back({{sqlite3_column_int64(marks.get(), 0),
                                 reinterpret_cast<const char*>(sqlite3_column_text(marks.get(), 1))},
                                sqlite3_column_int64(marks.get(), 2)});
            }
            if (step != SQLITE_DONE) sqlite_failure("read");
            for (const auto& [series, first] : next) {
                if (built == kBatch) break;
                // Each day before its newest hour's is closed.
                const auto span = hour_span(series.first, series.second);
                const std::int64_t open = span ? day_of_hour(span->second) : first;
                std::int64_t day = first;
                for (; day < open && built < kBatch; ++day, ++built) days.build(series, day);
                // Where the series goes on, or that it is done.
                const Statement mark =
                    day < open
                        ? of_series(db_, "UPDATE days_catch_up SET next_day = ?3 WHERE data_id = ?1 AND meter = ?2",
                                    series.first, series.second, {day})
                        : of_series(db_, "DELETE FROM days_catch_up WHERE data_id = ? AND meter = ?", series.first,
                                    series.second);
                if (mark == nullptr || sqlite3_step(mark.get()) != SQLITE_DONE) sqlite_failure("store a record in");
            }
            const bool done = built < kBatch;
            if (done) execute("DROP TABLE days_catch_up");
            execute("COMMIT");
            if (done) return;
        } catch (const std::runtime_error& e) {
            // The days only speed reports up: a disk too full for them
            // leaves those days to be read from their hours, and the start goes on.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            repairs_.push_back("history " + path_ + ": not every closed day is kept for reports yet (" + e.what() +
                               "); reports read the others from their hours, and the next start goes on");
            return;
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

void History::prune_statistics(std::uint32_t data_id, boost::posix_time::ptime cutoff,
                               const std::function<std::int64_t(std::int64_t)>& day_of) {
    if (!has_table("hours")) return;
    const std::int64_t before = hour_of(unix_time_of(cutoff, utc_offset_at(cutoff)));
    execute("BEGIN IMMEDIATE");
    try {
        // The energy of the hours going, per series, day and circuit.
        std::map<std::pair<std::string, std::int64_t>, std::array<double, HourStatistics::kCircuits>> carried;
        for (const auto& [id, meter] : statistics_series()) {
            if (id != data_id) continue;
            for_each_hour(id, meter, INT64_MIN, before, [&, series = meter](const HourStatistics& h) {
                auto& day = carried.try_emplace({series, day_of(h.hour * 3600)}).first->second;
                for (std::size_t n = 0; n < day.size(); ++n) day[n] += h.circuits[n].energy_used;
            });
        }
        for (auto& [key, energy] : carried) {
            const auto& [series, day] = key;
            for_each_carried_day(data_id, series, [&, at = day](std::int64_t held, const CarriedDay& kwh) {
                if (held != at) return;
                for (std::size_t n = 0; n < energy.size(); ++n) energy[n] += kwh[n];
            });
            const Statement put = prepared(db_, "INSERT OR REPLACE INTO carried_days (data_id, meter, day, energy)"
                                                " VALUES (?, ?, ?, ?)");
            if (put == nullptr || sqlite3_bind_int64(put.get(), 1, data_id) != SQLITE_OK ||
                sqlite3_bind_text(put.get(), 2, series.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
                sqlite3_bind_int64(put.get(), 3, day) != SQLITE_OK ||
                sqlite3_bind_blob(put.get(), 4, energy.data(), static_cast<int>(sizeof energy), SQLITE_TRANSIENT) !=
                    SQLITE_OK ||
                sqlite3_step(put.get()) != SQLITE_DONE) {
                sqlite_failure("keep the energy of old statistics of");
            }
        }
        // The days holding any of those hours go with them (their later hours are read as hours).
        for (const auto& [sql, bound] : {std::make_pair("DELETE FROM hours WHERE data_id = ? AND hour < ?", before),
                                         std::make_pair("DELETE FROM open_hours WHERE data_id = ? AND hour < ?", before),
                                         std::make_pair("DELETE FROM days WHERE data_id = ? AND day < ?",
                                                        day_of_hour(before - 1) + 1)}) {
            const Statement old = prepared(db_, sql);
            if (old == nullptr || sqlite3_bind_int64(old.get(), 1, data_id) != SQLITE_OK ||
                sqlite3_bind_int64(old.get(), 2, bound) != SQLITE_OK || sqlite3_step(old.get()) != SQLITE_DONE) {
                sqlite_failure("delete old statistics of");
            }
        }
        commit();
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        forget_roll_ups();
        throw;
    }
    forget_roll_ups();
}

void History::for_each_carried_day(std::int64_t data_id, const std::string& meter,
                                   const std::function<void(std::int64_t, const CarriedDay&)>& take) {
    if (!has_table("carried_days")) return;
    const Statement statement =
        prepared(db_, "SELECT day, energy FROM carried_days WHERE data_id = ? AND meter = ? ORDER BY day");
    sqlite3_stmt* raw = statement.get();
    if (raw == nullptr || sqlite3_bind_int64(raw, 1, data_id) != SQLITE_OK ||
        sqlite3_bind_text(raw, 2, meter.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        sqlite_failure("read");
    }
    int step;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        CarriedDay energy{};
        if (sqlite3_column_bytes(raw, 1) != static_cast<int>(sizeof energy)) continue;  // not ours
        std::memcpy(energy.data(), sqlite3_column_blob(raw, 1), sizeof energy);
        take(sqlite3_column_int64(raw, 0), energy);
    }
    if (step != SQLITE_DONE) sqlite_failure("read");
}

History::Snapshot::Snapshot(History& history) : history_(history) { history_.execute("BEGIN"); }

History::Snapshot::~Snapshot() { sqlite3_exec(history_.db_, "COMMIT", nullptr, nullptr, nullptr); }

bool History::hours_have_changes() {
    const std::vector<std::string> columns = texts_of("SELECT name FROM pragma_table_info('hours')");
    return std::find(columns.begin(), columns.end(), "counters_restarted") != columns.end();
}

const char* History::hour_columns() {
    if (!hour_columns_) hour_columns_ = hours_have_changes() || !has_table("hours") ? HourRollUp::kColumns : HourRollUp::kOlderColumns;
    return hour_columns_;
}

const char* History::hour_source() {
    if (!hour_source_) hour_source_ = has_table("open_hours") ? HourRollUp::kEveryHour : "hours";
    return hour_source_;
}

bool History::statistics_complete() {
    return has_table("hours") && !has_table("hours_catch_up");
}

std::vector<std::pair<std::int64_t, std::string>> History::statistics_series() {
    std::vector<std::pair<std::int64_t, std::string>> found;
    if (!has_table("hours")) return found;
    // One seek in the key's order for each series, where DISTINCT would walk every hour.
    const std::string source = hour_source();
    const Statement first = prepared(db_, ("SELECT data_id, meter FROM " + source + " ORDER BY data_id, meter LIMIT 1").c_str());
    const Statement next = prepared(db_, ("SELECT data_id, meter FROM " + source +
                                          " WHERE (data_id, meter) > (?, ?) ORDER BY data_id, meter LIMIT 1")
                                             .c_str());
    if (first == nullptr || next == nullptr) sqlite_failure("read");
    sqlite3_stmt* raw = first.get();
    int step;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        const unsigned char* meter = sqlite3_column_text(raw, 1);
        found.emplace_back(sqlite3_column_int64(raw, 0), meter != nullptr ? reinterpret_cast<const char*>(meter) : "");
        raw = next.get();
        sqlite3_reset(raw);
        if (!bind_series(raw, found.back().first, found.back().second)) sqlite_failure("read");
    }
    if (step != SQLITE_DONE) sqlite_failure("read");
    return found;
}

std::optional<std::pair<std::int64_t, std::int64_t>> History::hour_span(std::int64_t data_id,
                                                                         const std::string& meter) {
    if (!has_table("hours")) return std::nullopt;
    // Each end found in the key's order, where min() and max() of a key's
    // last column would walk every hour of the series.
    const std::string source = hour_source();
    const Statement statement =
        prepared(db_, ("SELECT (SELECT hour FROM " + source + " WHERE data_id = ?1 AND meter = ?2 ORDER BY hour LIMIT 1),"
                       " (SELECT hour FROM " + source + " WHERE data_id = ?1 AND meter = ?2 ORDER BY hour DESC LIMIT 1)")
                          .c_str());
    sqlite3_stmt* raw = statement.get();
    if (raw == nullptr || sqlite3_bind_int64(raw, 1, data_id) != SQLITE_OK ||
        sqlite3_bind_text(raw, 2, meter.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK || sqlite3_step(raw) != SQLITE_ROW) {
        sqlite_failure("read");
    }
    if (sqlite3_column_type(raw, 0) == SQLITE_NULL) return std::nullopt;
    return std::make_pair(sqlite3_column_int64(raw, 0), sqlite3_column_int64(raw, 1));
}

void History::for_each_hour_figures(std::int64_t data_id, const std::string& meter, std::int64_t from,
                                    std::int64_t until, const std::function<void(const HourFigures&)>& take) {
    const auto from_hours = [&](std::int64_t first, std::int64_t end) {
        for_each_hour(data_id, meter, first, end, [&](const HourStatistics& h) { take(figures_of(h)); });
    };
    if (from >= until || !has_table("days")) {
        from_hours(from, until);
        return;
    }
    // The days' rows in the range, and the hours of the days between them
    // that have none. Hours are never dropped for a day's row, so a day
    // built while this reads is read once, from one or the other.
    constexpr std::int64_t kFar = std::int64_t{1} << 50;  // hours: beyond any time kept
    const Statement days = of_series(db_, "SELECT day, hours FROM days WHERE data_id = ? AND meter = ?"
                                          " AND day >= ? AND day <= ? ORDER BY day",
                                     data_id, meter,
                                     {day_of_hour(std::max(from, -kFar)), day_of_hour(std::min(until, kFar) - 1)});
    if (days == nullptr) sqlite_failure("read");
    std::int64_t next = from;  // the first hour not yet read
    std::vector<HourFigures> hours;
    int step;
    while ((step = sqlite3_step(days.get())) == SQLITE_ROW) {
        const std::int64_t day = sqlite3_column_int64(days.get(), 0);
        // A damaged row: its day is read from its hours.
        if (!read_day_blob(static_cast<const unsigned char*>(sqlite3_column_blob(days.get(), 1)),
                           static_cast<std::size_t>(sqlite3_column_bytes(days.get(), 1)), day, hours)) {
            continue;
        }
        if (next < day * 24) from_hours(next, std::min(day * 24, until));
        for (const HourFigures& h : hours) {
            if (h.hour >= from && h.hour < until) take(h);
        }
        next = std::max(next, day * 24 + 24);
    }
    if (step != SQLITE_DONE) sqlite_failure("read");
    if (next < until) from_hours(next, until);
}

void History::for_each_hour(std::int64_t data_id, const std::string& meter, std::int64_t from, std::int64_t until,
                            const std::function<void(const HourStatistics&)>& take) {
    if (!has_table("hours")) {
        fail("has no hourly statistics yet: pondrel-host makes them when it next starts with it");
    }
    const Statement statement = prepared(db_, HourRollUp::hours_in_range(hour_columns(), hour_source()).c_str());
    sqlite3_stmt* raw = statement.get();
    if (raw == nullptr || sqlite3_bind_int64(raw, 1, data_id) != SQLITE_OK ||
        sqlite3_bind_text(raw, 2, meter.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_int64(raw, 3, from) != SQLITE_OK || sqlite3_bind_int64(raw, 4, until) != SQLITE_OK) {
        sqlite_failure("read");
    }
    int step;
    HourStatistics h;  // one, filled again for each hour
    bool held = false;  // h, given once the next is read
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        if (held) take(h);
        held = HourRollUp::read_hour(raw, 0, h);
    }
    if (step != SQLITE_DONE) sqlite_failure("read");
    if (!held) return;
    // The last may be the series' open hour, stored before its last rounds:
    // they are booked onto it. A closed hour's next round is of another
    // hour; and the writer stores an open hour again before it commits any
    // round kOpenHourEveryS after the hour's last as stored, so the rows of
    // its data id from then on (another meter's too) are past what it lacks.
    if (h.rounds > 0 && hour_source() == HourRollUp::kEveryHour) {
        HourCatchUp open(h);
        for_each_round(
            {data_id, meter}, h.last_row, INT64_MAX,
            [&](std::int64_t unix_s, const RoundValues& values, std::int64_t row) { return open.add(unix_s, values, row); },
            h.last_s + HourRollUp::kOpenHourEveryS);
    }
    take(h);
}

void History::for_each_round(
    const SeriesKey& series, std::int64_t after, std::int64_t before,
    const std::function<bool(std::int64_t unix_s, const RoundValues& values, std::int64_t row)>& take,
    std::int64_t until_s) {
    // By the index of the data id's rows; their meters are told apart here.
    const Statement rows = prepared(db_, "SELECT id, saved_at, record, utc_offset, meter FROM history"
                                         " WHERE data_id = ? AND id > ? AND id < ? ORDER BY id");
    sqlite3_stmt* raw = rows.get();
    if (raw == nullptr || sqlite3_bind_int64(raw, 1, series.first) != SQLITE_OK ||
        sqlite3_bind_int64(raw, 2, after) != SQLITE_OK || sqlite3_bind_int64(raw, 3, before) != SQLITE_OK) {
        sqlite_failure("read");
    }
    int step;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        const std::optional<std::int64_t> unix_s = stored_round_time(raw, 1, 3);
        if (!unix_s) continue;
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 2));
        const std::vector<unsigned char> record(bytes, bytes + sqlite3_column_bytes(raw, 2));
        const std::optional<RoundValues> values = round_values(record);
        if (!values) continue;
        if (*unix_s >= until_s) return;
        const unsigned char* named = sqlite3_column_text(raw, 4);
        if (series.second != (named != nullptr ? reinterpret_cast<const char*>(named) : "")) continue;
        if (!take(*unix_s, *values, sqlite3_column_int64(raw, 0))) return;
    }
    if (step != SQLITE_DONE) sqlite_failure("read");
}

}  // namespace pondrel
