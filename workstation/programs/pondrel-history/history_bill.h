// pondrel-history bill: a site's bill of a month (or a period holding a day,
// or from one day to another) per group and meter, as a table, JSON or CSV
// (any separator, a decimal comma), to standard output or saved in a folder
// under a name of the site and the span. Main thread only.
#pragma once

#include <optional>
#include <string>

#include "history/history.h"

namespace pondrel {

struct BillOptions {
    std::string config;  // the site file: required
    std::optional<std::string> month;   // YYYY-MM
    std::optional<std::string> period;  // with since: the period holding that day
    std::optional<std::string> since;   // YYYY-MM-DD
    std::optional<std::string> until;   // YYYY-MM-DD, exclusive, with since
    std::string format;                 // table, json or csv; "": a table on a terminal, else JSON
    char separator = ',';
    bool decimal_comma = false;
    std::optional<std::string> save_in;  // a folder: written there under bill_file_name, its path printed
};

// Throws Failure: kExitBadOption for a span not understood, kExitBadSetting
// for a site file with errors, kExitBadOutput when the file cannot be written.
void print_bill(History& history, const BillOptions& options);

// The history a site file names, if it names one; throws Failure as print_bill.
std::optional<std::string> history_of_site(const std::string& config);

}  // namespace pondrel
