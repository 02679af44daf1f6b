// pondrel-history: reads a pondrel-host history without changing it. `list`
// shows its devices; `export` decodes every stored record into named columns
// with units, as CSV or JSON lines, values exact (each decimal text reads back
// as the stored float); `report` gives the energy per calendar period from
// its hourly statistics; `bill` a site's bill of a month or another span.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "history/history.h"
#include "energy/site_calendar.h"
#include "readings/local_time.h"
#include "programs/common/command_line.h"
#include "programs/common/program_main.h"
#include "programs/pondrel-history/history_bill.h"
#include "programs/pondrel-history/history_output.h"
#include "energy/bill.h"
#include "programs/pondrel-history/history_report.h"

namespace {

using namespace pondrel;

// The help text of each command; the export column list must match column_names.
const char kDescription[] =
    "Reads a history of pondrel-host without changing it.\n"
    "  list                 each series (a data id from one meter) with its row\n"
    "                       count and first and last times\n"
    "  export               every stored record decoded, oldest first: data_id,\n"
    "                       saved_at, voltage_V, current1_A..current18_A,\n"
    "                       power1_W..power18_W, energy1_kWh..energy18_kWh, meter\n"
    "  report               energy per local calendar period (hour, day, week,\n"
    "                       month, year) of each meter's circuits and each\n"
    "                       group, with cost, highest 15-minute demand and\n"
    "                       coverage; groups, tariffs, circuit names and the\n"
    "                       time zone come from the site file (--config)\n"
    "  bill                 a site's bill of a month (--month), of the period\n"
    "                       holding a day (--period, --since) or from one day to\n"
    "                       another (--since, --until, exclusive): per group and\n"
    "                       meter, each circuit's readings, energy per price,\n"
    "                       energy and demand charges and total, in cents\n";

// The exit codes listed here are the ones main and the print functions throw.
const char kFooter[] =
    "Times are ISO 8601 with the UTC offset stored with the row (rows stored\n"
    "before rows had one: this machine's). Values are the record's floats in\n"
    "the shortest decimal that reads back as the same float (power in W; the\n"
    "snapshot shows kW); a value that is not a number is nan or inf in CSV and\n"
    "null in JSON.\n"
    "Exit codes: 0 done, 1 unexpected failure, 2 bad option, 4 site file\n"
    "(report or bill --config), 6 history,\n"
    "7 standard output cannot be written.";

// Collects what every command needs; parse fills only the part that belongs to the command given.
struct Options {
    std::string command;  // list, export or report; empty: --help or --version was answered
    std::string history;
    ExportOptions export_options;
    ReportOptions report_options;
    BillOptions bill_options;
};

// An export's times without an offset are this machine's (it reads no site).
std::time_t time_argument(const std::string& text, const char* option) {
    const auto when = SiteZone().instant_of(text);
    if (!when) throw UsageError(std::string("bad value for ") + option + ": '" + text + "' (" + kTimeForms + ")");
    return static_cast<std::time_t>(*when);
}

// All options are declared for every command and read into locals. Each command then refuses the
// options that are not its own and copies the rest into its part of Options. When
// parse_command_line reports that --help or --version was answered, the options return with an
// empty command.
Options parse(int argc, char** argv) {
    Options options;
    // period defaults to "day" and separator to ",", so report and bill get these values even when
    // the options are absent.
    std::string data_id, since, until, format, meter, period = "day", config, month, separator = ",", save_in, compare;
    bool decimal_comma = false;
    std::vector<std::string> meters, groups;
    CLI::App app;
    const std::string periods = period_names("|", "|");
    set_up_command_line(app,
                        "pondrel-history list --history FILE\n"
                        "       pondrel-history export --history FILE [--data-id N] [--meter NAME] [--since T] [--until T]\n"
                        "                              [--format csv|jsonl]\n"
                        "       pondrel-history report --history FILE [--config SITE.toml] [--period " + periods + "]\n"
                        "                              [--since T] [--until T] [--meter NAME]... [--group NAME]...\n"
                        "                              [--compare previous|year] [--format table|json|csv]\n"
                        "       pondrel-history bill --config SITE.toml [--history FILE] (--month YYYY-MM |\n"
                        "                            --period " + bill_period_names("|", "|") + " --since DAY | --since DAY --until DAY)\n"
                        "                            [--format table|json|csv] [--separator C] [--decimal-comma] [--save DIR]",
                        kDescription, kFooter, "pondrel-history " PONDREL_VERSION);
    app.add_option("command", options.command, "list, export, report or bill")->type_name("COMMAND");
    app.add_option("--history", options.history,
                   "the history (pondrel-host's --history); report and bill: by default the site file's")
        ->type_name("FILE");
    // The range check lets std::stoull and the cast to uint32 below run without failing.
    app.add_option("--data-id", data_id, "only this device's rows")->type_name("N")->check(whole_number(0, 0xFFFFFFFFLL));
    // --meter is read into a list because report may repeat it; export later accepts only one.
    app.add_option("--meter", meters, "only this meter's rows (a name as list shows it); report: may be repeated")
        ->type_name("NAME");
    app.add_option("--group", groups, "report: only this group (may be repeated)")->type_name("NAME");
    app.add_option("--period", period, "report: hour, day (default), week (from Monday), month or year")
        ->type_name("PERIOD");
    app.add_option("--compare", compare,
                   "report: each period beside the one before it (previous) or the same period a year earlier (year)")
        ->type_name("WITH");
    app.add_option("--config", config, "report, bill: the site file, for groups, tariffs, names and time zone")
        ->type_name("FILE");
    app.add_option("--month", month, "bill: the month YYYY-MM")->type_name("MONTH");
    app.add_option("--separator", separator, "bill: the CSV's separator, one character (default ,)")
        ->type_name("C");
    app.add_flag("--decimal-comma", decimal_comma, "bill: figures in CSV with a decimal comma (with --separator ';')");
    app.add_option("--save", save_in, "bill: write it in folder DIR, named after the site and the span; print its path")
        ->type_name("DIR");
    app.add_option("--since", since, "only rows saved at or after T")->type_name("T");
    app.add_option("--until", until,
                   "only rows saved before T; T is YYYY-MM-DD[THH:MM[:SS]] in the site's time zone (report; this "
                   "machine's for export), or with Z or +HH:MM, or Unix seconds, from 1970 to 9999")
        ->type_name("T");
    app.add_option("--format", format,
                   "export: csv (default): a header line, then a line a record; jsonl: one JSON object a record;"
                   " report: table (default on a terminal), json (default otherwise) or csv")
        ->type_name("FORMAT");
    if (!parse_command_line(app, argc, argv)) return options;
    if (options.command.empty()) throw UsageError("no command (list, export, report or bill; see --help)");
    if (options.command != "list" && options.command != "export" && options.command != "report" &&
        options.command != "bill") {
        throw UsageError("unknown command '" + options.command + "' (list, export, report or bill)");
    }
    // Options that only bill has are refused by every other command.
    if (options.command != "bill") {
        for (const char* only : {"--month", "--separator", "--decimal-comma", "--save"}) {
            if (app.count(only) > 0) throw UsageError(std::string(only) + " is an option of bill");
        }
    }
    if (options.command == "bill") {
        BillOptions& bill = options.bill_options;
        if (app.count("--config") == 0) throw UsageError("bill needs the site file: --config SITE.toml");
        for (const char* only : {"--meter", "--group", "--data-id"}) {
            if (app.count(only) > 0) throw UsageError(std::string(only) + " is not an option of bill");
        }
        const bool by_month = app.count("--month") > 0, by_period = app.count("--period") > 0;
        const bool by_since = app.count("--since") > 0, by_until = app.count("--until") > 0;
        // Exactly one form is accepted: --month alone; --period with --since and no --until; or,
        // with neither, both --since and --until. For example, --month with --since is refused,
        // and --since alone is refused.
        if (by_month ? (by_period || by_since || by_until)
                     : by_period ? (!by_since || by_until) : (!by_since || !by_until)) {
            throw UsageError("bill takes --month, or --period with --since, or --since with --until");
        }
        if (!format.empty() && format != "table" && format != "json" && format != "csv") {
            throw UsageError("bad value for --format: '" + format + "' (table, json or csv)");
        }
        // A quote or line end as separator would break CSV quoting and rows, so those are refused.
        if (separator.size() != 1 || separator == "\"" || separator == "\r" || separator == "\n") {
            throw UsageError("bad value for --separator: '" + separator + "' (one character, not a quote or line end)");
        }
        // A decimal comma with a comma separator would make figures and fields indistinguishable.
        if (decimal_comma && separator == ",") {
            throw UsageError("--decimal-comma needs another separator than ',' (--separator ';')");
        }
        bill.config = config;
        if (by_month) bill.month = month;
        if (by_period) bill.period = period;
        if (by_since) bill.since = since;
        if (by_until) bill.until = until;
        bill.format = format;
        bill.separator = separator[0];
        bill.decimal_comma = decimal_comma;
        if (app.count("--save") > 0) bill.save_in = save_in;
    }
    // Report and bill may take the history named by the site file; an explicit --history wins.
    if (options.history.empty() && app.count("--config") > 0 &&
        (options.command == "report" || options.command == "bill")) {
        options.history = history_of_site(config).value_or("");
        if (options.history.empty()) throw UsageError("--history FILE is needed: " + config + " names no history");
    }
    if (options.history.empty()) throw UsageError("--history FILE is needed");
    // This runs after the history checks, so a missing history is reported before a misplaced
    // --compare.
    if (options.command != "report" && app.count("--compare") > 0) throw UsageError("--compare is an option of report");
    // Bill's options are complete here, so the report and export checks below are skipped.
    if (options.command == "bill") return options;
    if (options.command == "report") {
        ReportOptions& report = options.report_options;
        if (!format.empty() && format != "table" && format != "json" && format != "csv") {
            throw UsageError("bad value for --format: '" + format + "' (table, json or csv)");
        }
        report.format = format;
        // Passed even when --period was not given, so the default "day" applies.
        report.request.period = period;
        if (app.count("--compare") > 0) report.request.compare = compare;
        report.request.meters = meters;
        report.request.groups = groups;
        if (app.count("--since") > 0) report.request.since = since;
        if (app.count("--until") > 0) report.request.until = until;
        if (app.count("--config") > 0) report.config = config;
        return options;
    }
    if (!format.empty() && format != "csv" && format != "jsonl") {
        throw UsageError("bad value for --format: '" + format + "' (csv or jsonl)");
    }
    if (meters.size() > 1) throw UsageError("export takes one --meter");
    if (!meters.empty()) meter = meters.front();
    // Export reads no site file and has no periods or groups.
    for (const char* only : {"--group", "--period", "--config"}) {
        if (app.count(only) > 0) throw UsageError(std::string(only) + " is an option of report");
    }
    ExportOptions& selection = options.export_options;
    if (!data_id.empty()) selection.data_id = static_cast<std::uint32_t>(std::stoull(data_id));
    // Set whenever --meter was given, even to "", which selects the rows that name no meter.
    if (app.count("--meter") > 0) selection.meter = meter;
    if (app.count("--since") > 0) selection.since = time_argument(since, "--since");
    if (app.count("--until") > 0) selection.until = time_argument(until, "--until");
    selection.jsonl = format == "jsonl";
    return options;
}

}  // namespace

// SIGPIPE is ignored so that writing to a closed pipe fails with EPIPE, which put and the final
// flush turn into exit 0.
int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    return guarded_main("pondrel-history", [&] {
        Options options;
        try {
            options = parse(argc, argv);
        } catch (const UsageError& e) {
            throw Failure(kExitBadOption, e.what());
        }
        // An empty command means --help or --version was already answered.
        if (options.command.empty()) return static_cast<int>(kExitOk);
        std::unique_ptr<History> history;
        try {
            // The history is opened read-only; failing to open it gives kExitBadHistory.
            history = std::make_unique<History>(options.history, History::Access::ReadOnly);
        } catch (const std::exception& e) {
            throw Failure(kExitBadHistory, e.what());
        }
        try {
            if (options.command == "list") {
                list_devices(*history);
            } else if (options.command == "report") {
                print_report(*history, options.report_options);
            } else if (options.command == "bill") {
                print_bill(*history, options.bill_options);
            } else {
                export_rows(*history, options.export_options);
            }
        } catch (const Failure&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw Failure(kExitBadHistory, e.what());
        }
        // Output still in stdio's buffer is written only here, so its errors are checked the same
        // way put checks its own.
        if (std::fflush(stdout) != 0) {
            if (errno == EPIPE) return static_cast<int>(kExitOk);
            throw Failure(kExitBadOutput, std::string("cannot write to standard output: ") + std::strerror(errno));
        }
        return static_cast<int>(kExitOk);
    });
}
