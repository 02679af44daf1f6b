/*
 * The Prometheus collector of energy and cost so far in the present periods. Collect serves the
 * last figures for up to kRefresh after a read. Otherwise read() opens the history read-only and
 * turns present_periods' rows into one energy series per circuit or group, plus one cost series
 * for each row with a cost. set_site replaces the setup and zone and marks the figures stale, so
 * the next scrape reads afresh. Members are used under mutex_, which Collect holds around read().
 */
#include "monitoring/period_energy.h"

#include <ctime>
#include <stdexcept>

#include "energy/present_periods.h"
#include "energy/site_calendar.h"
#include "history/history.h"

namespace pondrel {

PeriodEnergy::PeriodEnergy(std::string history_file, Report report)
    : history_file_(std::move(history_file)), report_(std::move(report)) {}

void PeriodEnergy::set_site(ReportSetup setup, std::string time_zone) {
    std::lock_guard<std::mutex> lock(mutex_);
    setup_ = std::move(setup);
    time_zone_ = std::move(time_zone);
    fresh_ = false;
}

std::vector<prometheus::MetricFamily> PeriodEnergy::read() const {
    prometheus::MetricFamily family{"pondrel_period_energy_kwh",
                                    "Energy so far in the present period of the site's calendar (day, week, month, "
                                    "year), as the report books it",
                                    prometheus::MetricType::Gauge, {}};
    prometheus::MetricFamily costs{"pondrel_period_cost",
                                   "What the energy so far in the present period costs at its tariff (with a "
                                   "month's or year's demand charge so far), in the tariff's currency",
                                   prometheus::MetricType::Gauge, {}};
    // With no meters, both families are returned empty without opening the history.
    if (setup_.meters.empty()) return {family, costs};
    History history(history_file_, History::Access::ReadOnly);
    const SiteZone zone(time_zone_);
    for (const PresentPeriod& present :
         present_periods(history, setup_, zone, static_cast<std::int64_t>(std::time(nullptr)))) {
        const Period period = present.period;
        for (const ReportRow& row : present.rows) {
            for (std::size_t n = 0; n < row.energy_kwh.size(); ++n) {
                prometheus::ClientMetric metric;
                // A group row carries only its group and period labels; a meter row also gets its
                // circuit, numbered from 1.
                if (row.group) {
                    metric.label = {{"group", row.name}, {"period", period_name(period)}};
                } else {
                    metric.label = {{"circuit", std::to_string(n + 1)}, {"meter", row.name},
                                    {"period", period_name(period)}};
                }
                metric.gauge.value = row.energy_kwh[n];
                family.metric.push_back(std::move(metric));
            }
            if (row.cost) {
                prometheus::ClientMetric metric;
                metric.label = {{"currency", row.currency}, {row.group ? "group" : "meter", row.name},
                                {"period", period_name(period)}};
                metric.gauge.value = *row.cost;
                costs.metric.push_back(std::move(metric));
            }
        }
    }
    return {family, costs};
}

std::vector<prometheus::MetricFamily> PeriodEnergy::Collect() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    if (fresh_ && now - read_at_ < kRefresh) return last_;
    // Stamped before reading, so a failed read also waits kRefresh before the next try.
    read_at_ = now;
    try {
        last_ = read();
        fresh_ = true;
        // The recovery is said only when a problem was said before.
        if (!problem_.empty()) report_(Severity::Info, "the period energy on /metrics is read again");
        problem_.clear();
    } catch (const std::exception& e) {
        // A history not yet made (no round stored) has no periods yet.
        last_.clear();
        // A failure counts as fresh, so scrapes get the empty figures until kRefresh passes. The
        // warning is repeated only when its text changes.
        fresh_ = true;
        if (problem_ != e.what()) report_(Severity::Warning, std::string("the period energy on /metrics: ") + e.what());
        problem_ = e.what();
    }
    return last_;
}

}  // namespace pondrel
