// A report as it is asked for, by the command line (pondrel-history report)
// and by the API (/api/v1/report): read and bounded here once, so both take
// the same values, refuse the same ones and name what there is. Each caller
// words a refusal its own way (an option, a parameter). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "energy/energy_report.h"
#include "energy/site_calendar.h"

namespace pondrel {

// The request as written.
struct ReportRequest {
    std::optional<std::string> period;  // hour, day (when not given), week, month or year
    std::optional<std::string> since;   // a time SiteZone::instant_of reads
    std::optional<std::string> until;
    std::vector<std::string> meters;  // names; with `groups` none: every meter and group
    std::vector<std::string> groups;
    std::optional<std::string> compare;  // previous or year
};

// Why a request is refused.
struct ReportRefusal {
    enum class Kind {
        BadValue,     // `field`'s `value` is none of `expected`
        NoSuchMeter,  // `value` names no meter; `known` are the meters
        NoSuchGroup,  // the same for groups
        EmptyRange,   // `until` is not later than the start (`since`, or its default)
    };
    Kind kind = Kind::BadValue;
    std::string field;     // "period", "since", "until", "meter", "group", "compare"
    std::string value;     // as given
    std::string expected;  // what the field takes, in words
    std::vector<std::string> known;
};

// Where a report runs when `since` is not given: over the hours the history
// has statistics of (the command line's whole history), or the present
// period (the API's "now").
enum class ReportDefault { WholeHistory, PresentPeriod };

// The ask of `request` over `setup`'s meters and groups in `zone`, or why
// not. `statistics_hours`: the first and last hour the history has (UTC
// hours), for WholeHistory; `now` in Unix seconds. Without `until`, a report
// runs to the end of the statistics (WholeHistory) or over one period.
std::variant<ReportAsk, ReportRefusal> report_ask(const ReportRequest& request, const ReportSetup& setup,
                                                  const SiteZone& zone, ReportDefault by_default,
                                                  std::optional<std::pair<std::int64_t, std::int64_t>> statistics_hours,
                                                  std::int64_t now);

}  // namespace pondrel
