// A bill of a span for every group and meter of a site: each circuit's
// counter at the span's first and last round and what it used, the energy
// at each price, the energy charge, each month's demand charge (its highest
// quarter-hour, priced per kW) and the total. Money is in cents, each line
// rounded commercially (half a cent away from zero) from the figures it
// shows, and every total is the sum of its lines. Written as JSON, as CSV
// for a spreadsheet (any separator, a decimal comma) or as a table.
// Reads the history it is given; one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "energy/energy_report.h"
#include "energy/site_calendar.h"
#include "history/history.h"

namespace pondrel {

struct BillAccount {
    bool group = false;
    std::string name;
    struct Circuit {
        std::string meter;
        int number = 0;  // 1-18
        std::string name;
        std::optional<double> reading_start_kwh, reading_end_kwh;  // kWh to 0.001
        double energy_kwh = 0;                                     // booked in the span, to 0.001
    };
    std::vector<Circuit> circuits;
    struct Band {
        std::string tariff;
        std::string label;
        double price_per_kwh = 0;
        double energy_kwh = 0;  // to 0.001
        std::int64_t cents = 0;
    };
    std::vector<Band> bands;
    struct Demand {
        std::int64_t month = 0;  // its start
        double peak_kw = 0;      // to 0.001
        std::int64_t at = 0;     // the quarter's start
        double price_per_kw = 0;
        std::int64_t cents = 0;
    };
    std::vector<Demand> demands;
    double energy_kwh = 0;  // the bands' sum (the circuits' without a tariff)
    std::optional<std::int64_t> energy_cents, demand_cents, total_cents;  // nothing without a tariff
    std::string currency;
    double coverage = 0;
    std::vector<std::string> notes;
};

struct Bill {
    std::string site;   // the site's name, for the file
    std::string label;  // "2026-10", or "2026-10-01_2026-10-15"
    std::int64_t start = 0, end = 0;
    std::vector<BillAccount> accounts;  // groups, then meters, in the site's order
    // The groups' and the meters' totals, when every one of them is priced
    // in one currency (a circuit of a group is also on its meter: the two
    // are never added).
    std::optional<std::int64_t> groups_cents, meters_cents;
    std::string currency;
};

// What a bill covers: a month ("2026-10"), a period holding a day
// ("week" and "2026-10-14"), or from one local midnight to another.
struct BillSpan {
    std::int64_t start = 0, end = 0;
    std::string label;
};
// Throws std::invalid_argument naming what is wrong.
BillSpan bill_month(const SiteZone& zone, const std::string& yyyy_mm);
BillSpan bill_period(const SiteZone& zone, Period period, const std::string& yyyy_mm_dd);
// The periods a bill may be of (every period of the calendar but the hour),
// as "day, week, month or year" (or with other separators), from the
// periods' one table.
std::string bill_period_names(const char* separator = ", ", const char* last_separator = " or ");
// The period named `name` that a bill may be of; none for another word.
std::optional<Period> bill_period_named(const std::string& name);
// `since_name` and `until_name` name the two days in what is thrown.
BillSpan bill_days(const SiteZone& zone, const std::string& since, const std::string& until,
                   const std::string& since_name = "since", const std::string& until_name = "until");

Bill make_bill(History& history, const ReportSetup& setup, const SiteZone& zone, const BillSpan& span,
               const std::string& site);

// Cents of `amount` rounded half away from zero, after its floating-point
// noise below a billionth is taken off (amounts below a million).
std::int64_t commercial_cents(double amount);

struct CsvStyle {
    char separator = ',';
    bool decimal_comma = false;
};
std::string bill_json(const Bill& bill, const SiteZone& zone);
std::string bill_csv(const Bill& bill, const SiteZone& zone, CsvStyle style);
std::string bill_table(const Bill& bill, const SiteZone& zone);
// "flats-2026-10.csv": the site's name and the span, safe in any file system.
std::string bill_file_name(const Bill& bill, const std::string& extension);
// `stem` with what a file name should not hold made "_", and `extension`.
std::string safe_file_name(const std::string& stem, const std::string& extension);

}  // namespace pondrel
