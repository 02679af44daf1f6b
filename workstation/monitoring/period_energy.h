// Energy so far in the present day, week, month and year of the site's
// calendar (each starting at its local midnight, weeks on Monday), for each
// meter's circuits and each group: pondrel_period_energy_kwh{period, meter,
// circuit} and {period, group} on /metrics, and what it costs at its tariff
// (pondrel_period_cost{period, meter|group, currency}). Booked as the report and bills
// book it (the history's hourly statistics, the energy rule), so a
// dashboard's "today" and "this month" are the bill's figures, in the site's
// zone, and never extrapolated. Read from the history at most once a
// minute: a scrape in between gets the last figures, so scrapes cost the
// history nothing more however often they come. A history that cannot be
// read is said once (the figures are left out until it can).
//
// Threads: set_site from the main thread, Collect from the scraping threads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "energy/energy_report.h"
#include "report/report.h"

namespace pondrel {

class PeriodEnergy : public prometheus::Collectable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kRefresh{60};

    PeriodEnergy(std::string history_file, Report report);
    // The meters, groups and time zone (at start and after a reload: the
    // next scrape reads afresh).
    void set_site(ReportSetup setup, std::string time_zone);
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    // The figures now, read from the history.
    std::vector<prometheus::MetricFamily> read() const;

    const std::string history_file_;
    const Report report_;
    mutable std::mutex mutex_;
    ReportSetup setup_;
    std::string time_zone_;
    mutable std::vector<prometheus::MetricFamily> last_;
    mutable Clock::time_point read_at_{};
    mutable bool fresh_ = false;  // last_ is of the setup in force
    mutable std::string problem_;
};

}  // namespace pondrel
