#include "programs/pondrel-history/history_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "energy/energy_report.h"
#include "energy/site_calendar.h"
#include "history/local_time.h"
#include "programs/common/exit_codes.h"
#include "programs/common/program_main.h"
#include "programs/pondrel-history/history_output.h"
#include "site/report_setup.h"
#include "site/site_config.h"

namespace pondrel {

namespace {

// A day, or a date-time without an offset, is the site's.
std::int64_t instant_of(const std::string& text, const SiteZone& zone, const char* option) {
    if (const auto when = zone.instant_of(text)) return *when;
    throw Failure(kExitBadOption, std::string("bad value for ") + option + ": '" + text + "' (" + kTimeForms + ")");
}

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
    return text.empty() ? "none" : text;
}

}  // namespace

SiteConfig read_site_file(const std::string& file) {
    try {
        SiteConfig config = read_site_config(file, {}, OtherSections::Skipped);
        for (const std::string& warning : config.warnings) {
            std::fprintf(stderr, "pondrel-history: warning: %s\n", warning.c_str());
        }
        return config;
    } catch (const std::exception& e) {
        throw Failure(kExitBadSetting, e.what());
    }
}

void print_report(History& history, const ReportOptions& options) {
    const std::optional<Period> period = period_named(options.period);
    if (!period) {
        throw Failure(kExitBadOption,
                      "bad value for --period: '" + options.period + "' (" + period_names() + ")");
    }
    std::optional<Compare> compare = Compare::None;
    if (!options.compare.empty()) compare = compare_named(options.compare);
    if (!compare) throw Failure(kExitBadOption, "bad value for --compare: '" + options.compare + "' (previous or year)");
    ReportSetup setup;
    std::string zone_name;
    if (options.config) {
        const SiteConfig config = read_site_file(*options.config);
        setup = report_setup_of(config);
        zone_name = config.time_zone;
    } else {
        for (const auto& [data_id, meter] : history.statistics_series()) {
            ReportMeter m{meter.empty() ? "data id " + std::to_string(data_id) : meter, data_id, meter, {}, ""};
            for (int n = 1; n <= HourStatistics::kCircuits; ++n) m.circuit_names.push_back("circuit " + std::to_string(n));
            setup.meters.push_back(std::move(m));
        }
    }
    std::vector<std::string> meter_names, group_names;
    for (const ReportMeter& m : setup.meters) meter_names.push_back(m.name);
    for (const ReportGroup& g : setup.groups) group_names.push_back(g.name);
    for (const std::string& meter : options.meters) {
        if (std::find(meter_names.begin(), meter_names.end(), meter) == meter_names.end()) {
            throw Failure(kExitBadOption, "no meter '" + meter + "'; the meters are " + listed(meter_names));
        }
    }
    for (const std::string& group : options.groups) {
        if (std::find(group_names.begin(), group_names.end(), group) == group_names.end()) {
            throw Failure(kExitBadOption, "no group '" + group + "'; the groups are " + listed(group_names) +
                                              (options.config ? "" : " (groups come from the site file: --config)"));
        }
    }
    const SiteZone zone(zone_name);
    ReportAsk ask;
    ask.period = *period;
    ask.compare = *compare;
    ask.meters = options.meters;
    ask.groups = options.groups;
    const auto span = statistics_span(history, setup);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    ask.since = options.since ? instant_of(*options.since, zone, "--since") : span ? span->first * 3600 : now;
    ask.until = options.until ? instant_of(*options.until, zone, "--until") : span ? (span->second + 1) * 3600 : now;
    if (ask.until <= ask.since) {
        if (options.since && options.until) throw Failure(kExitBadOption, "--until must be later than --since");
        ask.until = ask.since + 1;
    }
    if (!history.statistics_complete()) {
        std::fprintf(stderr,
                     "pondrel-history: warning: history %s does not yet hold the hourly statistics of all its rows "
                     "(pondrel-host makes them at its next start); the report leaves those rows out\n",
                     history.path().c_str());
    }
    const std::string format = !options.format.empty() ? options.format : isatty(STDOUT_FILENO) ? "table" : "json";
    try {
        if (format == "table") {
            put(report_table(make_report(history, setup, zone, ask), zone));
            return;
        }
        // JSON and CSV are written a week of periods at a time: a long report
        // in little memory.
        report_periods(setup, zone, ask);  // refused before anything is written
        bool any = false;
        const bool compared = ask.compare != Compare::None;
        put(format == "csv" ? report_csv_header(compared) : "[");
        for_each_report_slice(history, setup, zone, ask, 168, [&](const std::vector<ReportRow>& rows) {
            put(format == "csv" ? report_csv_rows(rows, zone, compared) : report_json_rows(rows, zone, !any));
            any = any || !rows.empty();
        });
        if (format != "csv") put(any ? "\n]\n" : "]\n");
    } catch (const std::length_error& e) {
        throw Failure(kExitBadOption, e.what());
    }
}

}  // namespace pondrel
