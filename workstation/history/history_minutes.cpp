// The roll-ups' tables made for an older history: its rows stored before
// a roll-up's table was are given to it at its first start.
#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <optional>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/sqlite_rows.h"
#include "rollups/sqlite_statement.h"

namespace pondrel {

// The rows stored before the history had its minutes are added to them.
void History::roll_up_rows() {
    catch_up("minutes", MinuteRollUp::kCreate,
             [this](std::int64_t data_id, const std::string& meter, std::int64_t unix_s,
                    const std::vector<unsigned char>& record, std::int64_t row) {
                 if (const std::optional<RoundValues> values = round_values(record)) {
                     minutes_->add({data_id, meter}, unix_s, *values, row);
                 }
             });
}

bool History::has_table(const std::string& name) {
    const Statement statement = prepared(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (statement == nullptr ||
        sqlite3_bind_text(statement.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        sqlite_failure("read");
    }
    const int step = sqlite3_step(statement.get());
    if (step != SQLITE_ROW && step != SQLITE_DONE) sqlite_failure("read");
    return step == SQLITE_ROW;
}

// A history without table `table` gets it (`create`) with its marker
// `table`_catch_up at row 0, in one transaction. Then the rows after the one
// the marker names are given to `add` oldest first, a batch a transaction;
// the marker says where the next batch starts, so that a start cut short (a
// stop, a kill, systemd's start timeout) goes on where it stopped instead of
// starting over, and goes once every row is in.
void History::catch_up(const std::string& table, const char* create,
                       const std::function<void(std::int64_t, const std::string&, std::int64_t,
                                                const std::vector<unsigned char>&, std::int64_t)>& add) {
    const std::string marker = table + "_catch_up";
    const char* progress = marker.c_str();
    if (!has_table(table)) {
        execute("BEGIN IMMEDIATE");
        try {
            execute(create);
            execute(("CREATE TABLE " + marker + " (next_row INTEGER NOT NULL)").c_str());
            execute(("INSERT INTO " + marker + " VALUES (0)").c_str());
            execute("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    if (!has_table(marker)) return;
    constexpr int kBatch = 100000;
    for (;;) {
        if (give_up_ && give_up_()) fail("was left before its totals were complete; they go on at the next start");
        execute("BEGIN IMMEDIATE");
        try {
            const std::int64_t from =
                std::stoll(texts_of(("SELECT next_row FROM " + std::string(progress)).c_str()).at(0));
            const Statement rows = prepared(db_, "SELECT id, data_id, saved_at, record, coalesce(meter, ''), utc_offset"
                                                 " FROM history WHERE id > ? ORDER BY id LIMIT ?");
            sqlite3_stmt* raw = rows.get();
            if (raw == nullptr || sqlite3_bind_int64(raw, 1, from) != SQLITE_OK ||
                sqlite3_bind_int(raw, 2, kBatch) != SQLITE_OK) {
                sqlite_failure("read");
            }
            int step, taken = 0;
            std::int64_t last = from;
            while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
                ++taken;
                last = sqlite3_column_int64(raw, 0);
                // A time that is none: the row stays, out of the totals.
                const std::optional<std::int64_t> unix_s = stored_round_time(raw, 2, 5);
                if (!unix_s) continue;
                const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 3));
                const std::vector<unsigned char> record(bytes, bytes + sqlite3_column_bytes(raw, 3));
                add(sqlite3_column_int64(raw, 1), reinterpret_cast<const char*>(sqlite3_column_text(raw, 4)), *unix_s,
                    record, last);
            }
            if (step != SQLITE_DONE) sqlite_failure("read");
            if (taken < kBatch) {
                execute(("DROP TABLE " + std::string(progress)).c_str());
            } else {
                execute(("UPDATE " + std::string(progress) + " SET next_row = " + std::to_string(last)).c_str());
            }
            commit();
            if (taken < kBatch) return;
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            forget_roll_ups();
            throw;
        }
    }
}

}  // namespace pondrel
