#include "energy/booked_totals.h"

namespace pondrel {

std::map<std::pair<bool, std::string>, double> BookedTotals::totals(History& history, const ReportSetup& setup,
                                                                    const SiteZone& zone, const PresentPeriod& year) {
    if (before_start_ != year.start) {
        before_.clear();
        const auto held = statistics_span(history, setup);
        if (held && held->first * 3600 < year.start && !setup.meters.empty()) {
            // The years before as one span, booked as a report's.
            ReportAsk ask;
            ask.span = true;
            ask.since = held->first * 3600;
            ask.until = year.start;
            for (const ReportRow& row : make_report(history, setup, zone, ask)) {
                before_[{row.group, row.name}] = energy_sum(row.energy_kwh);
            }
        }
        before_start_ = year.start;
    }
    std::map<std::pair<bool, std::string>, double> all = before_;
    for (const ReportRow& row : year.rows) all[{row.group, row.name}] += energy_sum(row.energy_kwh);
    return all;
}

}  // namespace pondrel
