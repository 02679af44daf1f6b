// The energy booked since the history's statistics began, per meter (its
// circuits together) and per group, as reports and bills book it: a total
// that a counter going back, a meter reset or a meter replaced never lowers
// (nothing is booked for the change), for totals a dashboard counts on
// (Home Assistant's Energy dashboard). It adds up the statistics' hours and
// the days carried out of the hours no longer kept, so it holds when they
// are pruned too; the caller reads it and the year's figures within one
// History::Snapshot, so that no hour is seen in both. Made from the present
// year's figures the caller already has, the carried days and the years
// before, which are read again only when the year, the site or the first
// hour kept changes. One thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "energy/present_periods.h"

namespace pondrel {

class BookedTotals {
public:
    // Each meter's and group's total in kWh, by (is a group, name), given
    // `year`, the present year's figures (present_periods' year).
    std::map<std::pair<bool, std::string>, double> totals(History& history, const ReportSetup& setup,
                                                          const SiteZone& zone, const PresentPeriod& year);
    // The site changed: the years before are read again.
    void forget() { before_start_ = -1; }

private:
    std::int64_t before_start_ = -1;  // the year whose years before are held
    std::int64_t before_first_ = -1;  // the first hour kept when they were read
    std::map<std::pair<bool, std::string>, double> before_;
};

}  // namespace pondrel
