/*
 * Passes completed rounds to a HistoryWriter and applies retention. A HistoryOutput either borrows
 * a History or owns one opened by open_history_output, which warns while another writer holds the
 * file and reports the repairs the History made. Each method passes through to the writer and does
 * nothing when there is none. retain() prunes each kept meter's rows, minute totals and statistics
 * as the policy says, inside one with_history call per meter.
 */
#include "site/history_output.h"

#include <utility>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "energy/site_calendar.h"
#include "site/site_config.h"

namespace pondrel {

RetainPolicy retain_policy(const SiteConfig& config) {
    RetainPolicy policy;
    // keep_days is copied as it is, so when it is unset rows are not pruned.
    policy.row_days = config.keep_days;
    // Minute totals go with the rows' retention only: without it they stay as the rows do.
    if (config.keep_days) policy.minute_days = minutes_days(config);
    // A zero or negative keep_statistics_days leaves statistics_days unset, so statistics are
    // never pruned.
    if (config.keep_statistics_days > 0) policy.statistics_days = config.keep_statistics_days;
    policy.time_zone = config.time_zone;
    return policy;
}

HistoryOutput::HistoryOutput(History& history, Report report, std::int64_t journal_reserve_bytes)
    : writer_(std::make_unique<HistoryWriter>(history, report, journal_reserve_bytes)), report_(std::move(report)) {}

HistoryOutput::HistoryOutput(std::unique_ptr<History> history, Report report, std::int64_t journal_reserve_bytes)
    : owned_(std::move(history)),
      writer_(std::make_unique<HistoryWriter>(*owned_, report, journal_reserve_bytes)),
      report_(std::move(report)) {}

std::unique_ptr<HistoryOutput> open_history_output(const std::string& file, std::int64_t journal_reserve_bytes,
                                                   const Report& report, std::function<bool()> give_up) {
    // The callback captures copies of `report` and `file`, so it stays usable after this function
    // returns; it issues a warning when another writer holds the file.
    auto history = std::make_unique<History>(file, History::Access::ReadWrite, std::move(give_up), [report, file] {
        report(Severity::Warning, "history " + file + " is held by another writer; waiting up to " +
                                      std::to_string(History::kStartBusyMs / 1000) + " s for it");
    });
    for (const std::string& repair : history->repairs()) report(Severity::Warning, repair);
    return std::make_unique<HistoryOutput>(std::move(history), report, journal_reserve_bytes);
}

void HistoryOutput::write(const CompletedRound& round) {
    if (!writer_) return;
    writer_->append({round.meter->data_id, round.type_code, round.saved_at, 0, round.meter->series, round.record},
                    round.utc_offset_s);
}

std::optional<JournalEntry> HistoryOutput::newest(std::uint32_t data_id, const std::string& series) {
    if (!writer_) return std::nullopt;
    return writer_->newest(data_id, series);
}

void HistoryOutput::retain(const RetainPolicy& policy, const std::vector<Kept>& meters,
                           std::optional<std::int64_t> keep_after, boost::posix_time::ptime now) {
    if (!writer_ || !policy.deletes()) return;
    // days_back(30) gives the instant 30 days before `now`.
    const auto days_back = [&](long days) { return now - boost::gregorian::days(days); };
    std::optional<SiteZone> zone;
    // The zone is built only when statistics are pruned; day_of dereferences it and is passed only
    // to prune_statistics, under the same condition.
    if (policy.statistics_days) zone.emplace(policy.time_zone);
    const auto day_of = [&](std::int64_t unix_s) { return zone->period_start(Period::Day, unix_s); };
    for (const Kept& meter : meters) {
        try {
            // A meter's pruning all runs in one with_history call, which returns only the deleted
            // row count for the report.
            const long removed = writer_->with_history([&](History& history) {
                long rows = 0;
                if (policy.row_days) rows = history.prune(meter.data_id, days_back(*policy.row_days), keep_after);
                if (policy.minute_days) history.prune_minutes(meter.data_id, days_back(*policy.minute_days));
                if (policy.statistics_days) history.prune_statistics(meter.data_id, days_back(*policy.statistics_days), day_of);
                return rows;
            });
            // Rows are counted only when row_days is set, so a positive count means
            // *policy.row_days is safe to read here.
            if (removed > 0 && report_) {
                report_(Severity::Info, meter.said_as + "deleted " + std::to_string(removed) + " rows older than " +
                                            std::to_string(*policy.row_days) + " days");
            }
        } catch (const std::exception& e) {
            // A failure for one meter is reported as a warning, and retention goes on with the
            // next meter.
            if (report_) report_(Severity::Warning, e.what());
        }
    }
}

// Without a writer, an empty Unstored is returned.
HistoryWriter::Unstored HistoryOutput::finish() { return writer_ ? writer_->finish() : HistoryWriter::Unstored{}; }

void HistoryOutput::when_stored(std::function<void()> told) {
    if (writer_) writer_->when_stored(std::move(told));
}

}  // namespace pondrel
