// The history as an output: every completed round goes into the history's
// journal before its line's next request and into the history behind it, in
// order, on the writer's thread (HistoryWriter), so polling never waits for
// the history and a kill loses no completed round. Shared by every line.
//
// A site without a history holds the null one (made with no history): it
// stores, restores and deletes nothing and never tells of rounds stored, so
// no path of the site can reach a history that is not there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "history/history.h"
#include "history/history_writer.h"
#include "site/outputs.h"

namespace pondrel {

struct SiteConfig;

// How long the history keeps what it holds: rows, their minute totals and
// their hourly statistics, each by local days back from now.
struct RetainPolicy {
    std::optional<long> row_days;        // none: for ever
    std::optional<long> minute_days;     // none: for ever
    std::optional<long> statistics_days;  // none: for ever
    std::string time_zone;  // whose days the energy of hours deleted is kept by ("": the machine's)
    bool deletes() const { return row_days || minute_days || statistics_days; }
};
// The site file's keep_days, keep_minutes_days and keep_statistics_days.
RetainPolicy retain_policy(const SiteConfig& config);

class HistoryOutput : public RoundOutput {
public:
    // No history.
    HistoryOutput() = default;
    // `history` must outlive this object; `report` takes its status lines;
    // the journal reserves `journal_reserve_bytes` (see HistoryWriter).
    HistoryOutput(History& history, Report report, std::int64_t journal_reserve_bytes = 0);
    // The same, over a history of its own.
    HistoryOutput(std::unique_ptr<History> history, Report report, std::int64_t journal_reserve_bytes = 0);

    // Whether rounds are stored at all.
    bool kept() const { return writer_ != nullptr; }
    void write(const CompletedRound& round) override;
    // The newest row of `data_id` from the meter `series` names, stored or
    // waiting, for restoring its record at start into that meter and no other.
    std::optional<JournalEntry> newest(std::uint32_t data_id, const std::string& series);

    // A meter whose history `retain` keeps as its policy says, and how its
    // status lines name it ("meter kitchen: ", or "" for the one meter).
    struct Kept {
        std::uint32_t data_id = 0;
        std::string said_as;
    };
    // Deletes, of each of `meters`, the rows, minute totals and hours that
    // `policy` no longer keeps at `now` (local time), between rounds stored
    // (the hours' energy kept by day, so that totals hold: History::prune_statistics);
    // never a meter's newest row nor a row after `keep_after` (rounds an
    // output has not sent yet). Says each meter's rows deleted, and a
    // failure as a warning (the next meter is tried all the same).
    void retain(const RetainPolicy& policy, const std::vector<Kept>& meters, std::optional<std::int64_t> keep_after,
                boost::posix_time::ptime now);

    // Rounds not yet in the history; never waits (a scrape asks).
    std::size_t waiting() const { return writer_ ? writer_->waiting() : 0; }
    // At the end: what could not be stored.
    HistoryWriter::Unstored finish();
    std::string journal_path() const { return writer_ ? writer_->journal_path() : std::string(); }
    // `told` is called (on the writer's thread) each time rounds are stored.
    void when_stored(std::function<void()> told);

private:
    std::unique_ptr<History> owned_;  // outlives the writer
    std::unique_ptr<HistoryWriter> writer_;
    Report report_;
};

// The history `file` opened for writing as a site's output: another writer
// holding it is waited for (said once through `report`) until `give_up`
// says to stop, and what the opening repaired is said. Throws
// std::runtime_error naming the file and what is wrong.
std::unique_ptr<HistoryOutput> open_history_output(const std::string& file, std::int64_t journal_reserve_bytes,
                                                   const Report& report, std::function<bool()> give_up);

}  // namespace pondrel
