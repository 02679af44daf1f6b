// History's repair of rows stored with the wrong UTC offset in the hour the
// clocks went back, by a pondrel-host that worked the offset out from the
// local time (which cannot tell the two hours apart): both hours got the
// summer offset. Their order proves which rows are the second hour: a
// series' local time goes back while its offset stays, and the rows after
// the repeated span carry the winter offset. Only such rows are put right;
// nothing is guessed. Their hours and minutes are made again from the rows.
#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history/history.h"
#include "rollups/sqlite_statement.h"

namespace pondrel {

namespace {

struct StoredTime {  // a row's id and time, as stored
    std::int64_t id = 0;
    std::string saved_at;  // local, as stored
    std::optional<int> offset;
};

std::optional<boost::posix_time::ptime> local_of(const std::string& text) {
    try {
        const boost::posix_time::ptime t = boost::posix_time::from_iso_extended_string(text);
        if (!t.is_special()) return t;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

void History::repair_repeated_hours() {
    // Looked through once, a batch of rows a transaction, from where the last
    // start stopped (table offsets_checked): a start cut short goes on.
    if (has_table("offsets_checked") &&
        std::stoll(texts_of("SELECT next_row FROM offsets_checked").at(0)) < 0) {
        return;
    }
    if (!has_table("offsets_checked")) {
        execute("CREATE TABLE offsets_checked (next_row INTEGER NOT NULL)");
        execute("INSERT INTO offsets_checked VALUES (0)");
    }
    constexpr int kBatch = 100000;
    // Each series' row before the batch's: its local time and offset.
    std::map<std::pair<std::int64_t, std::string>, std::pair<std::string, std::optional<int>>> before;
    for (;;) {
        if (give_up_ && give_up_()) fail("was left before its rows' offsets were checked; they are at the next start");
        execute("BEGIN IMMEDIATE");
        try {
            const std::int64_t from = std::stoll(texts_of("SELECT next_row FROM offsets_checked").at(0));
            struct Jump {
                std::int64_t id, data_id;
                std::string meter, before;
            };
            std::vector<Jump> jumps;
            int taken = 0;
            std::int64_t last = from;
            {
                const Statement rows = prepared(db_, "SELECT id, data_id, coalesce(meter, ''), saved_at, utc_offset"
                                                     " FROM history WHERE id > ? ORDER BY id LIMIT ?");
                if (rows == nullptr || sqlite3_bind_int64(rows.get(), 1, from) != SQLITE_OK ||
                    sqlite3_bind_int(rows.get(), 2, kBatch) != SQLITE_OK) {
                    sqlite_failure("read");
                }
                int step;
                while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
                    ++taken;
                    last = sqlite3_column_int64(rows.get(), 0);
                    const auto text = [&](int column) {
                        const unsigned char* t = sqlite3_column_text(rows.get(), column);
                        return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
                    };
                    const auto key = std::make_pair(sqlite3_column_int64(rows.get(), 1), text(2));
                    std::pair<std::string, std::optional<int>> row{text(3), std::nullopt};
                    if (sqlite3_column_type(rows.get(), 4) == SQLITE_INTEGER) row.second = sqlite3_column_int(rows.get(), 4);
                    auto found = before.find(key);
                    if (found == before.end()) found = before.emplace(key, previous_row(key.first, key.second, last)).first;
                    // The local time went back with the offset unchanged.
                    if (row.second && found->second.second == row.second && row.first < found->second.first) {
                        jumps.push_back({last, key.first, key.second, found->second.first});
                    }
                    found->second = row;
                }
                if (step != SQLITE_DONE) sqlite_failure("read");
            }
            for (const Jump& jump : jumps) repair_jump(jump.id, jump.data_id, jump.meter, jump.before);
            execute(("UPDATE offsets_checked SET next_row = " + std::to_string(taken < kBatch ? -1 : last)).c_str());
            commit();
            forget_roll_ups();
            if (taken < kBatch) return;
            // Rows put right in this batch are read as they are now.
            if (!jumps.empty()) before.clear();
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            forget_roll_ups();
            repairs_.clear();
            throw;
        }
    }
}

std::pair<std::string, std::optional<int>> History::previous_row(std::int64_t data_id, const std::string& meter,
                                                                 std::int64_t id) {
    const Statement row = of_series(db_, "SELECT saved_at, utc_offset FROM history WHERE data_id = ?"
                                         " AND coalesce(meter, '') = ? AND id < ? ORDER BY id DESC LIMIT 1",
                                    data_id, meter, {id});
    if (row == nullptr) sqlite_failure("read");
    const int step = sqlite3_step(row.get());
    if (step == SQLITE_DONE) return {"", std::nullopt};
    if (step != SQLITE_ROW) sqlite_failure("read");
    const unsigned char* text = sqlite3_column_text(row.get(), 0);
    std::pair<std::string, std::optional<int>> found{text == nullptr ? "" : reinterpret_cast<const char*>(text),
                                                     std::nullopt};
    if (sqlite3_column_type(row.get(), 1) == SQLITE_INTEGER) found.second = sqlite3_column_int(row.get(), 1);
    return found;
}

void History::repair_jump(std::int64_t from_id, std::int64_t data_id, const std::string& meter,
                          const std::string& before) {
    const auto went_back_from = local_of(before);
    if (!went_back_from) return;
    // The rows from the jump on while they stay within the repeated span,
    // and the first after it.
    const Statement rows = of_series(db_, "SELECT id, saved_at, utc_offset FROM history"
                                          " WHERE data_id = ? AND coalesce(meter, '') = ? AND id >= ? ORDER BY id",
                                     data_id, meter, {from_id});
    if (rows == nullptr) sqlite_failure("read");
    std::vector<StoredTime> span;
    std::optional<StoredTime> after;
    int step;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        StoredTime row{sqlite3_column_int64(rows.get(), 0),
                      reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 1)), std::nullopt};
        if (sqlite3_column_type(rows.get(), 2) == SQLITE_INTEGER) row.offset = sqlite3_column_int(rows.get(), 2);
        const auto local = local_of(row.saved_at);
        if (!local || !row.offset) return;  // a row that proves nothing
        if (!span.empty() && (*row.offset != *span.front().offset || *local > *went_back_from)) {
            after = row;
            break;
        }
        span.push_back(row);
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE) sqlite_failure("read");
    if (span.empty() || !after) return;  // the history ends within the span: not proven
    // The clock went back by what the offset fell, and the rows after go on from the span.
    const int summer = *span.front().offset, winter = *after->offset;
    const auto first_local = *local_of(span.front().saved_at);
    const auto last_local = *local_of(span.back().saved_at);
    const long back_s = static_cast<long>((*went_back_from - first_local).total_seconds());
    if (winter >= summer || back_s > summer - winter || *local_of(after->saved_at) < last_local) return;

    // Put right, then the hours and minutes from the first the span was booked in
    // (an hour early) to the one the row after it is in, made again from the rows.
    const Statement update = prepared(db_, "UPDATE history SET utc_offset = ? WHERE id = ?");
    for (const StoredTime& row : span) {
        sqlite3_reset(update.get());
        if (update == nullptr || sqlite3_bind_int(update.get(), 1, winter) != SQLITE_OK ||
            sqlite3_bind_int64(update.get(), 2, row.id) != SQLITE_OK || sqlite3_step(update.get()) != SQLITE_DONE) {
            sqlite_failure("repair");
        }
    }
    const std::int64_t first_hour = hour_of(unix_time_of(first_local, summer));
    const std::int64_t last_hour = hour_of(unix_time_of(*local_of(after->saved_at), winter));
    rebuild_hours(data_id, meter, first_hour, last_hour);

    const std::string when = span.front().saved_at.substr(0, 16);
    repairs_.push_back("history " + path_ + ": " + std::to_string(span.size()) + " rows of " +
                       (meter.empty() ? "data id " + std::to_string(data_id) : "meter " + meter) +
                       " from " + when + " were stored with the UTC offset of the hour before the clocks went back;" +
                       " put right from their order, and their statistics made again");
}

void History::rebuild_hours(std::int64_t data_id, const std::string& meter, std::int64_t first_hour,
                            std::int64_t last_hour) {
    // The rows booked in those hours, from the first.
    std::int64_t first_row = INT64_MAX;
    {
        const Statement first = of_series(db_, (std::string("SELECT min(first_row) FROM ") + hour_source() +
                                                " WHERE data_id = ? AND meter = ? AND hour >= ? AND hour <= ? AND rounds > 0")
                                                   .c_str(),
                                          data_id, meter, {first_hour, last_hour});
        if (first == nullptr || sqlite3_step(first.get()) != SQLITE_ROW) sqlite_failure("read");
        if (sqlite3_column_type(first.get(), 0) == SQLITE_INTEGER) first_row = sqlite3_column_int64(first.get(), 0);
    }
    if (first_row == INT64_MAX) return;  // nothing booked there
    // The book goes on from the hour before, as it stood. The hours from
    // that one on are kept as they are: the first round made again gives
    // them again the share of the time before it they hold already.
    forget_roll_ups();
    const SeriesKey series{data_id, meter};
    std::vector<HourStatistics> kept;
    std::optional<HourStatistics> before;
    for (std::int64_t hour = first_hour - 1; hour >= first_hour - 24 * 31; --hour) {
        const std::optional<HourStatistics> h = hours_->hour(series, hour);
        if (!h) continue;
        kept.push_back(*h);
        if (h->rounds == 0) continue;
        before = h;
        break;
    }
    hours_->resume(series, before);
    const auto remove = [&](const char* sql, std::int64_t from, std::int64_t to) {
        const Statement statement = of_series(db_, sql, data_id, meter, {from, to});
        if (statement == nullptr || sqlite3_step(statement.get()) != SQLITE_DONE) sqlite_failure("repair");
    };
    remove("DELETE FROM hours WHERE data_id = ? AND meter = ? AND hour >= ? AND hour <= ?", first_hour, last_hour);
    remove("DELETE FROM open_hours WHERE data_id = ? AND meter = ? AND hour >= ? AND hour <= ?", first_hour, last_hour);
    remove("DELETE FROM days WHERE data_id = ? AND meter = ? AND day >= ? AND day <= ?", day_of_hour(first_hour),
           day_of_hour(last_hour));
    remove("DELETE FROM minutes WHERE data_id = ? AND meter = ? AND minute >= ? AND minute < ?", first_hour * 60,
           (last_hour + 1) * 60);
    const Statement rows = of_series(db_, "SELECT id, saved_at, record, utc_offset FROM history"
                                          " WHERE data_id = ? AND coalesce(meter, '') = ? AND id >= ? ORDER BY id",
                                     data_id, meter, {first_row});
    if (rows == nullptr) sqlite_failure("read");
    int step;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const auto local = local_of(reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 1)));
        if (!local || sqlite3_column_type(rows.get(), 3) != SQLITE_INTEGER) continue;
        const std::int64_t unix_s = unix_time_of(*local, sqlite3_column_int(rows.get(), 3));
        if (hour_of(unix_s) < first_hour) continue;
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(rows.get(), 2));
        const std::vector<unsigned char> record(bytes, bytes + sqlite3_column_bytes(rows.get(), 2));
        const std::int64_t row = sqlite3_column_int64(rows.get(), 0);
        const std::optional<RoundValues> values = round_values(record);
        if (hour_of(unix_s) > last_hour) {
            // The first round after gives the last hour its share of the time
            // before it; its own hour was booked right and stays as it is.
            if (const std::optional<HourStatistics> own = hours_->hour(series, hour_of(unix_s))) {
                if (values) hours_->add(series, unix_s, *values, row);
                kept.push_back(*own);
            }
            break;
        }
        if (values) roll_up(series, unix_s, *values, row);
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE) sqlite_failure("read");
    // What was booked again is written, and then the hours kept as they were over it.
    flush_roll_ups();
    for (const HourStatistics& h : kept) hours_->write(series, h);
    hours_->flush();  // the closed days among them built again
    forget_roll_ups();
}

}  // namespace pondrel
