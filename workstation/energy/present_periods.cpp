/*
 * Asks make_report for each period in kPeriods except the hour, each over the one period holding
 * `now`, and collects the rows with the period and its local start.
 */
#include "energy/present_periods.h"

namespace pondrel {

std::vector<PresentPeriod> present_periods(History& history, const ReportSetup& setup, const SiteZone& zone,
                                           std::int64_t now) {
    std::vector<PresentPeriod> periods;
    for (const PeriodKind& kind : kPeriods) {
        const Period period = kind.period;
        if (period == Period::Hour) continue;  // a dashboard's first figures are days and longer
        ReportAsk ask;
        ask.period = period;
        ask.since = zone.period_start(period, now);
        // One second past the start is the same bound report_ask gives without `until` by default,
        // so dashboards and reports book the present period alike.
        ask.until = ask.since + 1;
        // With no meters the rows stay empty and make_report is not called.
        periods.push_back({period, ask.since, setup.meters.empty() ? std::vector<ReportRow>{}
                                                                   : make_report(history, setup, zone, ask)});
    }
    return periods;
}

}  // namespace pondrel
