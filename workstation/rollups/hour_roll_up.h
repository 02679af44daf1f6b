// The hours roll-up: each series' rounds booked per hour of UTC by the
// energy rule (HourStatistics, see hour_statistics.h), what reports and
// bills are read from. Each hour is stored in one of two tables of the same
// columns: the series' newest hour in `open_hours`, where the open hours of
// every series share a few pages, and the others in `hours`, where each
// series' hours lie together for reading; an hour moves from the one to the
// other in the transaction that writes the series' next hour. Readers read
// both (kEveryHour).
// Every hour but a series' newest is stored whole in the transaction that
// stores the round that closes it. The newest, changed by every round, is
// stored when it begins and then at most every kOpenHourEveryS of the
// rounds' time (flush_due()), or at flush(): the rows stored after its last
// are what a reader adds to it (HourCatchUp), and a book that starts again
// (a new run, after a crash or a rollback) books them again, read by
// `rounds_after`. It keeps the days table (day_figures.h) beside its hours:
// a day's row dropped as its hours change, built again once closed.
// The store's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "rollups/day_figures.h"
#include "rollups/hour_statistics.h"
#include "rollups/roll_up.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pondrel {

class HourRollUp final : public RollUp {
public:
    // The table's statement for making it; its columns as read and written
    // after the series' key, and what a reader of a table from before the
    // counters' changes were kept reads instead.
    static const char* const kCreate;
    static const char* const kCreateOpen;
    static const char* const kColumns;
    static const char* const kOlderColumns;
    // Every stored hour, as a table to select from (kColumns after the
    // series' key): where the history has the table of open hours; one
    // without it has all its hours in `hours`.
    static const char* const kEveryHour;
    // The query of a series' hours in a range, in order: `columns` (one of
    // the two above) from `source` (kEveryHour or "hours"), bound as data
    // id, meter, first hour, end (excluded).
    static std::string hours_in_range(const char* columns, const char* source);
    // An hour from columns `at`... of a statement (kColumns' order); nothing
    // when its circuits are not what they should be. read_hour() fills every
    // field of `h` instead (false: as hour_from's nothing), for a reader of
    // many hours that keeps one.
    static std::optional<HourStatistics> hour_from(sqlite3_stmt* statement, int at);
    static bool read_hour(sqlite3_stmt* statement, int at, HourStatistics& h);

    // How often, at most, a series' open hour is stored while it stays
    // open: a minute of rounds, where every round would write it again.
    static constexpr std::int64_t kOpenHourEveryS = 60;

    // Gives each round of `series` stored as a row after `after` and before
    // `before` (history row ids), oldest first, to `take`, up to the first
    // round of its data id (of any meter) of `until_s` or later.
    using StoredRounds = std::function<void(
        const SeriesKey& series, std::int64_t after, std::int64_t before, std::int64_t until_s,
        const std::function<void(std::int64_t unix_s, const RoundValues& values, std::int64_t row)>& take)>;
    // Works in `db`, the store's connection (its table has kColumns); `path`
    // names it in failures; a series' book reads the rounds stored after
    // its newest stored hour from `rounds_after`.
    HourRollUp(sqlite3* db, std::string path, StoredRounds rounds_after);
    ~HourRollUp() override;
    HourRollUp(const HourRollUp&) = delete;
    HourRollUp& operator=(const HourRollUp&) = delete;

    void add(const SeriesKey& series, std::int64_t unix_s, const RoundValues& values, std::int64_t row) override;
    // Writes every hour held.
    void flush() override;
    // Writes the hours held but the series' open hours stored less than
    // kOpenHourEveryS before the newest round booked (of any series), which
    // stay held: what a transaction of rounds calls before it commits.
    void flush_due();
    // Whether it holds hours not written.
    bool holding() const { return !unwritten_.empty(); }
    void forget() override;

    // For a repair that books a range again. The hour as this roll-up holds
    // it, written or not; the series' book goes on from hour `from` (its
    // last round and counters; none: from nothing booked); hour `h` written
    // at once as it is (into `open_hours` when it is the series' newest).
    std::optional<HourStatistics> hour(const SeriesKey& series, std::int64_t hour);
    void resume(const SeriesKey& series, const std::optional<HourStatistics>& from);
    void write(const SeriesKey& series, const HourStatistics& h);

private:
    // The series' book; a book new to this run goes on from the newest
    // stored hour and the rounds stored after it, before row `row`.
    StatisticsBook& book_of(const SeriesKey& series, std::int64_t row);
    std::optional<HourStatistics> read(const SeriesKey& series, std::int64_t hour);
    // A series' hour in `open_hours` and the row it is in.
    struct OpenHour {
        std::int64_t hour;
        std::int64_t rowid;
        std::int64_t stored_s;  // its last round's time, as stored
    };
    // The hour of `series` in `open_hours`, if any, read once.
    std::optional<OpenHour> open_hour(const SeriesKey& series);
    // Runs `statement` (an UPDATE or INSERT of the two tables, parameters
    // as write() binds them, and `rowid` unless 0) for hour `h`; the rows it changed.
    int run(sqlite3_stmt* statement, const SeriesKey& series, const HourStatistics& h, std::int64_t rowid = 0);
    [[noreturn]] void failure(const char* doing) const;
    sqlite3* db_;
    std::string path_;
    StoredRounds rounds_after_;
    DayFigures days_;
    // The newest round's time booked in this run.
    std::int64_t newest_s_ = INT64_MIN;
    // Each series' book, as the stored hours and those held left it.
    std::map<SeriesKey, StatisticsBook> books_;
    // The hours changed and not yet written, per series.
    std::map<SeriesKey, std::map<std::int64_t, HourStatistics>> unwritten_;
    // Each series' hour in `open_hours` (none: it has none), as read or written.
    std::map<SeriesKey, std::optional<OpenHour>> open_;
    sqlite3_stmt* reader_ = nullptr;
    // Per table: [0] `hours`, [1] `open_hours`.
    sqlite3_stmt* updater_[2] = {nullptr, nullptr};
    sqlite3_stmt* inserter_[2] = {nullptr, nullptr};
    sqlite3_stmt* open_reader_ = nullptr;
    sqlite3_stmt* closer_ = nullptr;   // moves a series' open hour into `hours`
    sqlite3_stmt* dropper_ = nullptr;  // and drops it from `open_hours`
};

}  // namespace pondrel
