/*
 * Checks a ReportRequest against the setup's meter and group names and the site zone, and turns
 * its words and times into a ReportAsk. The first bad field returns a ReportRefusal, and later
 * fields are not checked. Missing bounds come from ReportDefault: either the whole statistics
 * range or the present period.
 */
#include "energy/report_request.h"

#include <algorithm>

namespace pondrel {

namespace {

// A BadValue refusal keeps `known` empty because the accepted values are given in words in
// `expected`.
ReportRefusal bad_value(const char* field, const std::string& value, std::string expected) {
    return {ReportRefusal::Kind::BadValue, field, value, std::move(expected), {}};
}

}  // namespace

std::variant<ReportAsk, ReportRefusal> report_ask(const ReportRequest& request, const ReportSetup& setup,
                                                  const SiteZone& zone, ReportDefault by_default,
                                                  std::optional<std::pair<std::int64_t, std::int64_t>> statistics_hours,
                                                  std::int64_t now) {
    ReportAsk ask;
    if (request.period) {
        const std::optional<Period> period = period_named(*request.period);
        if (!period) return bad_value("period", *request.period, period_names());
        ask.period = *period;
    }
    if (request.compare) {
        const std::optional<Compare> compare = compare_named(*request.compare);
        if (!compare) return bad_value("compare", *request.compare, "previous or year");
        ask.compare = *compare;
    }
    std::vector<std::string> meters, groups;
    for (const ReportMeter& m : setup.meters) meters.push_back(m.name);
    for (const ReportGroup& g : setup.groups) groups.push_back(g.name);
    // Every meter asked for must exist, and a refusal carries all the setup's meter names for the
    // caller to show.
    for (const std::string& name : request.meters) {
        if (std::find(meters.begin(), meters.end(), name) == meters.end()) {
            return ReportRefusal{ReportRefusal::Kind::NoSuchMeter, "meter", name, "", meters};
        }
    }
    for (const std::string& name : request.groups) {
        if (std::find(groups.begin(), groups.end(), name) == groups.end()) {
            return ReportRefusal{ReportRefusal::Kind::NoSuchGroup, "group", name, "", groups};
        }
    }
    ask.meters = request.meters;
    ask.groups = request.groups;

    std::optional<std::int64_t> since, until;
    if (request.since) {
        since = zone.instant_of(*request.since);
        if (!since) return bad_value("since", *request.since, kTimeForms);
    }
    if (request.until) {
        until = zone.instant_of(*request.until);
        if (!until) return bad_value("until", *request.until, kTimeForms);
    }
    const bool whole = by_default == ReportDefault::WholeHistory;
    if (since) {
        ask.since = *since;
    } else if (whole) {
        // statistics_hours counts UTC hours, so a first hour of 490000 starts at 490000 * 3600
        // seconds; with no statistics the range starts at `now`.
        ask.since = statistics_hours ? statistics_hours->first * 3600 : now;
    } else {
        ask.since = zone.period_start(ask.period, now);
    }
    if (until) {
        // An explicit `until` at or before the start is refused, while the defaults below are
        // widened instead.
        if (*until <= ask.since) return ReportRefusal{ReportRefusal::Kind::EmptyRange, "until", *request.until, "", {}};
        ask.until = *until;
    } else if (whole && statistics_hours) {
        // The last statistics hour is included: it ends at (last + 1) * 3600.
        ask.until = (statistics_hours->second + 1) * 3600;
    } else {
        // WholeHistory without statistics runs from now to now, which the next line widens to one
        // second.
        ask.until = whole ? now : ask.since + 1;
    }
    // A range that holds nothing is the period holding its start.
    if (ask.until <= ask.since) ask.until = ask.since + 1;
    return ask;
}

}  // namespace pondrel
