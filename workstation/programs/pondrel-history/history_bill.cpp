/*
 * Prints a site's bill from its history, or saves it as a file. print_bill reads the site file for
 * the time zone, name and report setup, and builds the span from --month, --period or
 * --since/--until, in that order of precedence. A bad span becomes a Failure with kExitBadOption.
 * The bill is then formatted and either printed or written whole into the --save-in directory.
 */
#include "programs/pondrel-history/history_bill.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "energy/bill.h"
#include "energy/site_calendar.h"
#include "programs/common/exit_codes.h"
#include "programs/common/program_main.h"
#include "programs/pondrel-history/history_output.h"
#include "programs/pondrel-history/history_report.h"
#include "site/report_setup.h"
#include "site/site_config.h"

namespace pondrel {

// The history file named in the site file, if it names one.
std::optional<std::string> history_of_site(const std::string& config) { return read_site_file(config).history_file; }

void print_bill(History& history, const BillOptions& options) {
    const SiteConfig config = read_site_file(options.config);
    const SiteZone zone(config.time_zone);
    BillSpan span;
    try {
        if (options.month) {
            span = bill_month(zone, *options.month);
        } else if (options.period) {
            const std::optional<Period> period = bill_period_named(*options.period);
            if (!period) {
                throw std::invalid_argument("--period must be " + bill_period_names() + ", not '" + *options.period + "'");
            }
            // A missing --since is passed on as "".
            span = bill_period(zone, *period, options.since.value_or(""));
        } else {
            span = bill_days(zone, options.since.value_or(""), options.until.value_or(""), "--since", "--until");
        }
    } catch (const std::invalid_argument& e) {
        throw Failure(kExitBadOption, e.what());
    }
    if (!history.statistics_complete()) {
        // Only a warning: the bill is still made, without the rows that lack hourly statistics.
        std::fprintf(stderr,
                     "pondrel-history: warning: history %s does not yet hold the hourly statistics of all its rows "
                     "(pondrel-host makes them at its next start); the bill leaves those rows out\n",
                     history.path().c_str());
    }
    const Bill bill = make_bill(history, report_setup_of(config), zone, span, config.name);
    // An explicit --format wins; otherwise saving or a non-terminal output gives json, and a
    // terminal gets a table.
    const std::string format = !options.format.empty()                           ? options.format
                               : options.save_in || !isatty(STDOUT_FILENO) ? "json"
                                                                                   : "table";
    // Any format other than "csv" or "json" gives a table.
    const std::string text = format == "csv"   ? bill_csv(bill, zone, {options.separator, options.decimal_comma})
                             : format == "json" ? bill_json(bill, zone)
                                                : bill_table(bill, zone);
    if (!options.save_in) return put(text);
    // A table is saved with the extension "txt"; csv and json keep their own names as extensions.
    const std::string path = *options.save_in + "/" + bill_file_name(bill, format == "table" ? "txt" : format);
    // Whole or not at all: written beside it, then put in its place.
    const std::string part = path + ".part";
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    // !file covers a failed open, write or close. errno is read before remove(), which could
    // overwrite it, and the partial file is removed so no ".part" is left behind.
    if (!file || std::rename(part.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        std::remove(part.c_str());
        throw Failure(kExitBadOutput, "cannot write " + path + ": " + why);
    }
    put(path + "\n");
}

}  // namespace pondrel
