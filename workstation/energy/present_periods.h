// The energy so far in the present day, week, month and year of the site's
// calendar (each from its local start), per meter's circuit and per group,
// with what it costs at its tariff: the figures dashboards show first, booked
// as reports and bills book them. Reads the history it is given; one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "energy/energy_report.h"
#include "energy/site_calendar.h"

namespace pondrel {

struct PresentPeriod {
    Period period = Period::Day;
    std::int64_t start = 0;  // UTC seconds of its local start
    // Its rows: each meter (18 circuits), then each group (one figure).
    std::vector<ReportRow> rows;
};

// The periods day, week, month and year holding `now`, in that order.
std::vector<PresentPeriod> present_periods(History& history, const ReportSetup& setup, const SiteZone& zone,
                                           std::int64_t now);

}  // namespace pondrel
