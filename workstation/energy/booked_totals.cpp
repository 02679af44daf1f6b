/*
 * Sums the energy booked for each meter and group from three sources. The first is the years
 * before the present year, booked once as a single report span and kept in before_. The second is
 * the present year's rows that the caller passes in. The third is the days carried out of pruned
 * hours, which carried_days reads meter by meter and gives to groups by the circuits in force on
 * each day. before_ is rebuilt only when the year's start or the first hour held changes, or after
 * forget().
 */
#include "energy/booked_totals.h"

namespace pondrel {

namespace {

// The energy of the days carried out of the hours (History::prune_statistics),
// per meter (its circuits together) and per group (its circuits in force on
// each day), by (is a group, name).
std::map<std::pair<bool, std::string>, double> carried_days(History& history, const ReportSetup& setup,
                                                            const SiteZone& zone) {
    // Keyed by (is a group, name), so a meter and a group that share a name stay apart.
    std::map<std::pair<bool, std::string>, double> carried;
    // Each meter's days, read once.
    std::vector<std::vector<std::pair<std::int64_t, History::CarriedDay>>> days(setup.meters.size());
    for (std::size_t m = 0; m < setup.meters.size(); ++m) {
        history.for_each_carried_day(setup.meters[m].data_id, setup.meters[m].series,
                                     [&](std::int64_t day, const History::CarriedDay& kwh) {
                                         days[m].emplace_back(day, kwh);
                                         double sum = 0;
                                         for (double k : kwh) sum += k;
                                         // A meter's carried day counts all of its circuits
                                         // together.
                                         carried[{false, setup.meters[m].name}] += sum;
                                     });
    }
    for (const ReportGroup& group : setup.groups) {
        const std::vector<GroupVersion> versions = group_versions(group, zone);
        // Every shown group gets a key here, even when nothing is carried for it.
        double& total = carried[{true, group.name}];
        for (std::size_t m = 0; m < days.size(); ++m) {
            for (const auto& [day, kwh] : days[m]) {
                // A day before every version's start has no circuits in force and adds nothing.
                const std::vector<std::pair<std::size_t, int>>* in_force = nullptr;
                for (const auto& [from, circuits] : versions) {
                    // The last listed version whose start is not after `day` is the one in force.
                    if (from <= day) in_force = circuits;
                }
                if (in_force == nullptr) continue;
                for (const auto& [meter, circuit] : *in_force) {
                    // Only the group's circuits on meter m count, each picking its own kWh out of
                    // that day.
                    if (meter == m) total += kwh[static_cast<std::size_t>(circuit)];
                }
            }
        }
    }
    return carried;
}

}  // namespace

std::map<std::pair<bool, std::string>, double> BookedTotals::totals(History& history, const ReportSetup& setup,
                                                                    const SiteZone& zone, const PresentPeriod& year) {
    const auto held = statistics_span(history, setup);
    // -1 stands for a history with no statistics, so that it compares unequal to any real first
    // hour.
    const std::int64_t first = held ? held->first : -1;
    // The cache is valid only for the year start and first held hour it was read under; a change
    // in either rereads it.
    if (before_start_ != year.start || before_first_ != first) {
        before_.clear();
        // The years before are read only when statistics begin before the present year's start.
        if (held && held->first * 3600 < year.start && !setup.meters.empty()) {
            // The years before as one span, booked as a report's.
            ReportAsk ask;
            ask.span = true;
            // held->first is in hours and is scaled to seconds.
            ask.since = held->first * 3600;
            ask.until = year.start;
            for (const ReportRow& row : make_report(history, setup, zone, ask)) {
                before_[{row.group, row.name}] = energy_sum(row.energy_kwh);
            }
        }
        before_start_ = year.start;
        before_first_ = first;
    }
    std::map<std::pair<bool, std::string>, double> all = before_;
    for (const ReportRow& row : year.rows) all[{row.group, row.name}] += energy_sum(row.energy_kwh);
    for (const auto& [key, kwh] : carried_days(history, setup, zone)) {
        // A carried total that is zero and has no key yet adds no entry, so groups created at zero
        // by carried_days don't appear on their own.
        if (all.count(key) != 0 || kwh != 0) all[key] += kwh;
    }
    return all;
}

}  // namespace pondrel
