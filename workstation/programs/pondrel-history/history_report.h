// pondrel-history report: energy per local calendar period from a history's
// hourly statistics, per meter and group, with costs and peaks, as JSON, CSV
// or a table. The site file (when given) names the groups, tariffs, circuit
// names and time zone; else the history's series are the meters. Writes to
// standard output as history_output does. Main thread only.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "energy/report_request.h"
#include "history/history.h"
#include "site/site_config.h"

namespace pondrel {

struct ReportOptions {
    ReportRequest request;  // the period, range, meters, groups and comparison as given
    std::string format;     // table, json or csv; "": a table on a terminal, else JSON
    std::optional<std::string> config;
};

// Throws Failure: kExitBadOption for an unknown meter, group or time (naming
// the known ones), kExitBadSetting for a site file with errors.
void print_report(History& history, const ReportOptions& options);

// The site file for a report or a bill, its warnings said on standard error;
// throws Failure (kExitBadSetting) for a file with errors.
SiteConfig read_site_file(const std::string& file);

}  // namespace pondrel
