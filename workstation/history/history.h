// The device history that pondrel-host keeps and pondrel-history reads: one
// SQLite table, one row per stored record (data id, record type code, local
// time, the record's bytes), and the outbox's table of the last row each
// destination acknowledged (see outbox.h).
// The file identifies itself (application_id 0x504E4452 "PNDR", schema
// user_version 6: each row also says which meter it came from and the UTC
// offset of its local time, and each series' newest hour is kept apart;
// the roll-ups' tables, `minutes` (MinuteRollUp) and `hours` with
// `open_hours` (HourRollUp, with `days`, each closed day's figures for
// reports, DayFigures), are written in the transaction that stores the
// rows they sum, each round decoded once for both, but for a series' open
// hour, stored at most once a minute of rounds while it stays open: its
// readers (for_each_hour) book the rows stored after it onto it, and the
// next writer after a crash books them into it). A database that is
// neither empty nor a history is refused without being changed, and an older
// history is brought to the current schema in place, every row kept, when it
// is opened for writing. Every append is its own transaction, committed and
// synced before it returns, so a crash or kill loses no completed round. A
// new history and its folders are private to their owner (0600, 0700).
// One thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rollups/hour_figures.h"
#include "rollups/hour_statistics.h"
#include "rollups/minute_totals.h"
#include "history/record_store.h"
#include "history/round_journal.h"
#include "history/stored_row.h"
#include "readings/local_time.h"
#include "rollups/hour_roll_up.h"
#include "rollups/minute_roll_up.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pondrel {

class History : public RecordStore {
public:
    static constexpr std::int32_t kApplicationId = 0x504E4452;  // "PNDR"
    static constexpr std::int32_t kSchemaVersion = 6;
    // Waits for another writer this long at start, and this long in a round.
    static constexpr int kStartBusyMs = 5000;
    static constexpr int kRoundBusyMs = 250;
    // The write-ahead log is moved into the history once it holds this many
    // pages (about kWalBytes of 4 KB pages: a site of 32 meters writes some
    // 70 pages a second, and each move costs a sync of the history), and
    // cut back to this many bytes after.
    static constexpr int kWalPages = 256;
    static constexpr long kWalBytes = 1 << 20;

    enum class Access { ReadWrite, ReadOnly };

    // ReadWrite opens or creates the history, checks that it is sound and
    // can be written; ReadOnly opens an existing one and changes nothing
    // (it checks only the pages it reads, where they are read),
    // leaving no file beside it (on read-only storage too). A path that
    // names anything but a regular file is refused unopened.
    // Throws std::runtime_error naming the file and the reason.
    // The start waits up to kStartBusyMs for another writer, less when
    // `give_up` says so (a stop signal); `waiting` is called once, on the
    // opening thread, when that wait begins.
    explicit History(const std::string& path, Access access = Access::ReadWrite,
                     std::function<bool()> give_up = {}, std::function<void()> waiting = {});
    ~History() override;
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Throws std::runtime_error when the row cannot be stored (another
    // writer holding the history longer than kRoundBusyMs, a full disk...).
    void append(std::uint32_t data_id, int type_code, boost::posix_time::ptime saved_at,
                const unsigned char* record, unsigned int len) override;
    // Stores one row as `entry` says, with its roll-ups (in the caller's
    // transaction, if any; else at once).
    void append_row(const JournalEntry& entry);
    // Stores `entries` (oldest first) in one transaction, with the count of
    // entries of journal `journal` the history now holds, `stored`.
    // Throws when they cannot be stored; then none is.
    void append_from_journal(const std::vector<JournalEntry>& entries, std::uint64_t journal, std::int64_t stored);
    // How many entries of journal `journal` the history holds.
    std::int64_t journal_stored(std::uint64_t journal);
    // Forgets the count of journal `journal`, emptied.
    void forget_journal(std::uint64_t journal);
    // Moves what the write-ahead log holds into the history and shrinks the
    // log, so that space freed on a full disk is the history's again.
    void checkpoint();
    // The newest row stored for `data_id` from `meter` (rows that name no
    // meter: "" ), if any: its data id, time (not_a_date_time when its text is
    // no time), meter and record.
    std::optional<JournalEntry> newest(std::uint32_t data_id, const std::string& meter = "");
    // Deletes the rows of `data_id` saved before `cutoff` (local time),
    // except its newest row and any row after `keep_after`. Returns how many
    // rows went. Throws on failure.
    long prune(std::uint32_t data_id, boost::posix_time::ptime cutoff,
               std::optional<std::int64_t> keep_after = std::nullopt);
    // Deletes the minute totals of `data_id` before `cutoff` (local time),
    // which may be kept longer than the rows. Throws on failure.
    void prune_minutes(std::uint32_t data_id, boost::posix_time::ptime cutoff);
    // Deletes the hourly statistics of `data_id` of hours that ended before
    // `cutoff` (local time), their energy first added, per circuit, to the
    // carried days they fall on (`day_of`: an hour's start to its day's, UTC
    // seconds), which are kept for ever: energy booked since the statistics
    // began is the carried days' and the hours' together, each hour in one
    // of them (one transaction). Throws on failure.
    void prune_statistics(std::uint32_t data_id, boost::posix_time::ptime cutoff,
                          const std::function<std::int64_t(std::int64_t)>& day_of);
    // Each circuit's energy (kWh) of a day of hours no longer kept.
    using CarriedDay = std::array<double, HourStatistics::kCircuits>;
    // Calls `take` for each carried day of the series, oldest first, with
    // its start. Throws on failure.
    void for_each_carried_day(std::int64_t data_id, const std::string& meter,
                              const std::function<void(std::int64_t day, const CarriedDay&)>& take);
    // What is read while it lives is the history as it stood when it was
    // first read (a read transaction): hours and carried days read together
    // never see one hour twice. At most one at a time.
    class Snapshot {
    public:
        explicit Snapshot(History& history);
        ~Snapshot();
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

    private:
        History& history_;
    };

    // Whether every stored row is in the hourly statistics (an older
    // history's first start may have been cut short before they were).
    bool statistics_complete();
    // Each series (data id, meter) the hourly statistics hold, in that order.
    std::vector<std::pair<std::int64_t, std::string>> statistics_series();
    // The first and last hour the series has statistics of, if any.
    std::optional<std::pair<std::int64_t, std::int64_t>> hour_span(std::int64_t data_id, const std::string& meter);
    // Calls `take` for each stored hour of the series (`data_id`, `meter`)
    // from hour `from` up to, not including, hour `until` (UTC hours, see
    // hour_of), oldest first; the series' open hour with the rounds stored
    // after it booked onto it. Throws on failure.
    void for_each_hour(std::int64_t data_id, const std::string& meter, std::int64_t from, std::int64_t until,
                       const std::function<void(const HourStatistics&)>& take);
    // The same hours' figures for a report (figures_of each): a closed
    // day's from its row of the days table, the others' from the hours.
    void for_each_hour_figures(std::int64_t data_id, const std::string& meter, std::int64_t from, std::int64_t until,
                               const std::function<void(const HourFigures&)>& take);

    using Row = StoredRow;
    // Calls `take` for each row, in storing order, of `data_id` and `meter`
    // (all when empty). Throws on failure.
    void for_each(std::optional<std::uint32_t> data_id, const std::function<void(const Row&)>& take,
                  const std::optional<std::string>& meter = std::nullopt);

    // One series: a data id from one meter.
    struct Device {
        std::int64_t data_id;
        std::string meter;
        std::int64_t rows;
        std::string first_saved_at;  // of its first and last rows (by storing order)
        std::string last_saved_at;
        std::optional<int> first_utc_offset_s;  // as stored with them
        std::optional<int> last_utc_offset_s;
    };
    std::vector<Device> devices();

    const std::string& path() const { return path_; }
    // What the opening put right in rows stored before (see
    // history_offsets.cpp), a line each, for the program to say once.
    const std::vector<std::string>& repairs() const { return repairs_; }
    // Whether stored rows are booked in the hourly statistics: always, but
    // for a benchmark's reference of what storing costs without them.
    void book_statistics(bool on) { book_statistics_ = on; }
    // How long a write waits for another writer before it is refused.
    void set_busy_timeout(int ms);

private:
    void execute(const char* sql);
    // The first column of each row `sql` gives.
    std::vector<std::string> texts_of(const char* sql);
    void identify(bool& fresh);
    void check_columns();
    void check_pages();
    void migrate();
    // Fills table `minutes` from the rows already stored (a history from
    // before it had one).
    void roll_up_rows();
    // Gives the rows stored before the history had hourly statistics theirs.
    void statistics_catch_up();
    // Makes the days table; an older history's closed days are built from
    // its hours, a batch a transaction, going on where a start cut short
    // stopped; a batch that cannot be written (a full disk) is left for the
    // next start, said among the repairs.
    void days_catch_up();
    // Makes table `table` with `create` when it is missing, and gives it the
    // rows stored before it was (see history_minutes.cpp).
    void catch_up(const std::string& table, const char* create,
                  const std::function<void(std::int64_t data_id, const std::string& meter, std::int64_t unix_s,
                                           const std::vector<unsigned char>& record, std::int64_t row)>& add);
    bool has_table(const std::string& name);
    // Rows of a repeated hour stored with the offset before the clocks went
    // back, put right where their order proves it, once (history_offsets.cpp).
    void repair_repeated_hours();
    void repair_jump(std::int64_t from_id, std::int64_t data_id, const std::string& meter, const std::string& before);
    // The local time and offset of a series' row before row `id` ("", none: no row).
    std::pair<std::string, std::optional<int>> previous_row(std::int64_t data_id, const std::string& meter, std::int64_t id);
    // Hours first_hour...last_hour of a series, and their minutes, made again from its rows.
    void rebuild_hours(std::int64_t data_id, const std::string& meter, std::int64_t first_hour, std::int64_t last_hour);
    std::vector<std::string> repairs_;
    // Hands a stored round to every roll-up.
    void roll_up(const SeriesKey& series, std::int64_t unix_s, const RoundValues& values, std::int64_t row);
    // Writes what the roll-ups hold.
    void flush_roll_ups();
    // Writes what the roll-ups hold but the open hours not yet due
    // (HourRollUp::flush_due); commits the open transaction with it.
    void commit();
    // Gives each round of `series` stored after row `after` and before row
    // `before`, oldest first, to `take` until it says false or a round of
    // the series' data id, of any meter, is of `until_s` or later (a row
    // of another kind, or whose time is none, is no round). Throws on failure.
    void for_each_round(const SeriesKey& series, std::int64_t after, std::int64_t before,
                        const std::function<bool(std::int64_t unix_s, const RoundValues& values, std::int64_t row)>& take,
                        std::int64_t until_s = INT64_MAX);
    // A rolled-back transaction, or tables changed under the roll-ups: they read them again.
    void forget_roll_ups() {
        if (minutes_) minutes_->forget();
        if (hours_) hours_->forget();
    }
    // What a reading query selects: the identity columns, or NULLs for an older history.
    std::string selected_columns() const;
    bool has_identity_ = true;
    bool has_ms_ = true;
    bool book_statistics_ = true;
    [[noreturn]] void fail(const std::string& what);
    // Throws "cannot <doing> history <path>: <SQLite's reason>".
    [[noreturn]] void sqlite_failure(const char* doing) const;
    std::string path_;
    sqlite3* db_ = nullptr;
    std::function<bool()> give_up_;
    std::function<void()> waiting_;
    sqlite3_stmt* insert_row_ = nullptr;  // a writer's, compiled at its first row, finalized at the end
    // The roll-ups a writer keeps as it stores rows.
    std::unique_ptr<MinuteRollUp> minutes_;
    std::unique_ptr<HourRollUp> hours_;
    // Whether the hours table keeps the counters' changes; the columns to read it by.
    bool hours_have_changes();
    const char* hour_columns();
    const char* hour_columns_ = nullptr;
    // Where every hour is read from: both tables of hours where the history
    // has the open hours' table, else `hours`.
    const char* hour_source();
    const char* hour_source_ = nullptr;
};

}  // namespace pondrel
