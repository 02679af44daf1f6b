// The minutes roll-up: each series' rounds summed per minute of UTC
// (MinuteTotals, table `minutes`), what long ranges are read from. Holds
// each series' open minute and writes the minutes it changed at flush().
// The store's thread.
#pragma once

#include <map>
#include <set>
#include <string>

#include "rollups/minute_totals.h"
#include "rollups/roll_up.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pondrel {

class MinuteRollUp final : public RollUp {
public:
    // The table's statement for making it.
    static const char* const kCreate;

    // Works in `db`, the store's connection; `path` names it in failures.
    MinuteRollUp(sqlite3* db, std::string path);
    ~MinuteRollUp() override;
    MinuteRollUp(const MinuteRollUp&) = delete;
    MinuteRollUp& operator=(const MinuteRollUp&) = delete;

    void add(const SeriesKey& series, std::int64_t unix_s, const RoundValues& values, std::int64_t row) override;
    void flush() override;
    void forget() override;

private:
    // Stores one series' minute as `totals` holds it.
    void write(const SeriesKey& series, const MinuteTotals& totals);
    [[noreturn]] void failure(const char* doing) const;
    sqlite3* db_;
    std::string path_;
    // The minute each series last added to, and the series whose minute is not yet written.
    std::map<SeriesKey, MinuteTotals> open_;
    std::set<SeriesKey> unwritten_;
    sqlite3_stmt* reader_ = nullptr;
    sqlite3_stmt* writer_ = nullptr;
};

}  // namespace pondrel
