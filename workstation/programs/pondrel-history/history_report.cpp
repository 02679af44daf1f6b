/*
 * Prints the energy report of a history's hourly statistics. print_report builds a ReportSetup
 * from the site file or, without one, makes one meter per statistics series with circuits named by
 * number. report_ask checks the request against that setup, and each kind of refusal becomes a
 * kExitBadOption Failure that names what exists. A table is built whole and written at once. JSON
 * and CSV are written slice by slice through for_each_report_slice, so memory stays small.
 */
#include "programs/pondrel-history/history_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "energy/energy_report.h"
#include "energy/site_calendar.h"
#include "readings/local_time.h"
#include "programs/common/exit_codes.h"
#include "programs/common/program_main.h"
#include "programs/pondrel-history/history_output.h"
#include "site/report_setup.h"
#include "site/site_config.h"

namespace pondrel {

namespace {

// Quotes and joins the names: {"a","b"} gives "'a', 'b'"; an empty list gives "none".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
    return text.empty() ? "none" : text;
}

}  // namespace

SiteConfig read_site_file(const std::string& file) {
    try {
        // Sections other than the site's own are skipped; any exception while reading becomes
        // kExitBadSetting.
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
    ReportSetup setup;
    std::string zone_name;
    if (options.config) {
        const SiteConfig config = read_site_file(*options.config);
        setup = report_setup_of(config);
        zone_name = config.time_zone;
    } else {
        for (const auto& [data_id, meter] : history.statistics_series()) {
            // A series with no meter name is labelled by its data id, for example "data id 7".
            ReportMeter m{meter.empty() ? "data id " + std::to_string(data_id) : meter, data_id, meter, {}, ""};
            for (int n = 1; n <= HourStatistics::kCircuits; ++n) m.circuit_names.push_back("circuit " + std::to_string(n));
            setup.meters.push_back(std::move(m));
        }
    }
    const SiteZone zone(zone_name);
    // With no span asked for, the whole span of the statistics is reported; the current time is
    // passed for spans relative to now.
    const auto asked = report_ask(options.request, setup, zone, ReportDefault::WholeHistory, statistics_span(history, setup),
                                  static_cast<std::int64_t>(std::time(nullptr)));
    if (const auto* refusal = std::get_if<ReportRefusal>(&asked)) {
        switch (refusal->kind) {
        case ReportRefusal::Kind::BadValue:
            throw Failure(kExitBadOption, "bad value for --" + refusal->field + ": '" + refusal->value + "' (" +
                                              refusal->expected + ")");
        case ReportRefusal::Kind::NoSuchMeter:
            throw Failure(kExitBadOption, "no meter '" + refusal->value + "'; the meters are " + listed(refusal->known));
        case ReportRefusal::Kind::NoSuchGroup:
            throw Failure(kExitBadOption, "no group '" + refusal->value + "'; the groups are " + listed(refusal->known) +
                                              (options.config ? "" : " (groups come from the site file: --config)"));
        case ReportRefusal::Kind::EmptyRange:
            // The message depends on whether --since was given, since without it the range starts
            // at the history's first hour.
            throw Failure(kExitBadOption, options.request.since ? "--until must be later than --since"
                                                        : "--until must be later than the history's first hour");
        }
    }
    const ReportAsk ask = std::get<ReportAsk>(asked);
    if (!history.statistics_complete()) {
        std::fprintf(stderr,
                     "pondrel-history: warning: history %s does not yet hold the hourly statistics of all its rows "
                     "(pondrel-host makes them at its next start); the report leaves those rows out\n",
                     history.path().c_str());
    }
    // An explicit --format wins; otherwise a terminal gets a table and a pipe or file gets JSON.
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
        // JSON is one array: report_json_rows is told through !any whether rows were already
        // written, so it can place separators between slices.
        put(format == "csv" ? report_csv_header(compared) : "[");
        for_each_report_slice(history, setup, zone, ask, 168, [&](const std::vector<ReportRow>& rows) {
            put(format == "csv" ? report_csv_rows(rows, zone, compared) : report_json_rows(rows, zone, !any));
            any = any || !rows.empty();
        });
        // The newline before the bracket is written only after rows, so an empty report is "[]".
        if (format != "csv") put(any ? "\n]\n" : "]\n");
    } catch (const std::length_error& e) {
        throw Failure(kExitBadOption, e.what());
    }
}

}  // namespace pondrel
