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
        const Statement hours = prepared(db_, "DELETE FROM hours WHERE data_id = ? AND hour < ?");
        if (hours == nullptr || sqlite3_bind_int64(hours.get(), 1, data_id) != SQLITE_OK ||
            sqlite3_bind_int64(hours.get(), 2, before) != SQLITE_OK || sqlite3_step(hours.get()) != SQLITE_DONE) {
            sqlite_failure("delete old statistics of");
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

bool History::statistics_complete() {
    return has_table("hours") && !has_table("hours_catch_up");
}

std::vector<std::pair<std::int64_t, std::string>> History::statistics_series() {
    std::vector<std::pair<std::int64_t, std::string>> found;
    if (!has_table("hours")) return found;
    const Statement statement = prepared(db_, "SELECT DISTINCT data_id, meter FROM hours ORDER BY data_id, meter");
    sqlite3_stmt* raw = statement.get();
    if (raw == nullptr) sqlite_failure("read");
    int step;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        const unsigned char* meter = sqlite3_column_text(raw, 1);
        found.emplace_back(sqlite3_column_int64(raw, 0), meter != nullptr ? reinterpret_cast<const char*>(meter) : "");
    }
    if (step != SQLITE_DONE) sqlite_failure("read");
    return found;
}

std::optional<std::pair<std::int64_t, std::int64_t>> History::hour_span(std::int64_t data_id,
                                                                         const std::string& meter) {
    if (!has_table("hours")) return std::nullopt;
    // Each end found in the key's order, where min() and max() of a key's
    // last column would walk every hour of the series.
    const Statement statement = prepared(
        db_,
        "SELECT (SELECT hour FROM hours WHERE data_id = ?1 AND meter = ?2 ORDER BY hour LIMIT 1),"
        " (SELECT hour FROM hours WHERE data_id = ?1 AND meter = ?2 ORDER BY hour DESC LIMIT 1)");
    sqlite3_stmt* raw = statement.get();
    if (raw == nullptr || sqlite3_bind_int64(raw, 1, data_id) != SQLITE_OK ||
        sqlite3_bind_text(raw, 2, meter.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK || sqlite3_step(raw) != SQLITE_ROW) {
        sqlite_failure("read");
    }
    if (sqlite3_column_type(raw, 0) == SQLITE_NULL) return std::nullopt;
    return std::make_pair(sqlite3_column_int64(raw, 0), sqlite3_column_int64(raw, 1));
}

void History::for_each_hour(std::int64_t data_id, const std::string& meter, std::int64_t from, std::int64_t until,
                            const std::function<void(const HourStatistics&)>& take) {
    if (!has_table("hours")) {
        fail("has no hourly statistics yet: pondrel-host makes them when it next starts with it");
    }
    const Statement statement =
        prepared(db_, (std::string("SELECT ") + hour_columns() +
                       " FROM hours WHERE data_id = ? AND meter = ? AND hour >= ? AND hour < ? ORDER BY hour")
                          .c_str());
    sqlite3_stmt* raw = statement.get();
    if (raw == nullptr || sqlite3_bind_int64(raw, 1, data_id) != SQLITE_OK ||
        sqlite3_bind_text(raw, 2, meter.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_int64(raw, 3, from) != SQLITE_OK || sqlite3_bind_int64(raw, 4, until) != SQLITE_OK) {
        sqlite_failure("read");
    }
    int step;
    HourStatistics h;  // one, filled again for each hour: a year is 8,760 of a kilobyte each
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        if (HourRollUp::read_hour(raw, 0, h)) take(h);
    }
    if (step != SQLITE_DONE) sqlite_failure("read");
}

}  // namespace pondrel
