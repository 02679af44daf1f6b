// Energy per calendar period from the history's hourly statistics: per
// meter (each circuit) and per group of circuits, with costs by tariff,
// the highest quarter-hour demand and how much of the period had rounds.
// An hour split by a period's bounds (a zone whose offset is not whole
// hours) counts in proportion to the time on each side.
// Reads the history it is given; one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "energy/site_calendar.h"
#include "energy/spot_prices.h"
#include "history/history.h"

namespace pondrel {

struct TariffWindow {
    unsigned days = 0x7f;  // bit 0 Monday ... bit 6 Sunday
    int from_minute = 0;   // local minutes of the day; to < from runs over midnight
    int to_minute = 1440;
    double price_per_kwh = 0;
    std::string label;  // "Mon-Fri 07:00-21:00"
    // As the file gives it: "Mon-Fri" ("": every day), "07:00", "21:00", and its section's line.
    std::string written_days{};
    std::string written_from{};
    std::string written_to{};
    std::size_t line = 0;
};

struct Tariff {
    std::string name;
    std::string currency;
    double price_per_kwh = 0;
    std::string from;  // "YYYY-MM-DD": in force from that local day ("" : always)
    std::vector<TariffWindow> windows;
    std::optional<double> demand_price_per_kw;  // on a month's highest quarter-hour demand
    // Prices by the hour or quarter (price_per_kwh is then added to each,
    // and there are no windows): a quarter or hour of energy costs its
    // price; an hour held without one leaves the period's cost unknown.
    std::shared_ptr<const SpotPrices> spot;
    std::string prices_file{};  // where `spot` was read from, read again at each reload
};

struct ReportMeter {
    std::string name;
    std::int64_t data_id = 0;
    std::string series;  // what its history rows name it by
    std::vector<std::string> circuit_names;  // 18
    std::string tariff;  // "": the first tariff, if any
};

struct ReportGroup {
    std::string name;
    std::vector<std::pair<std::size_t, int>> circuits;  // a meter's index in ReportSetup::meters, circuit 0-17
    std::string tariff;
    std::string from;  // "YYYY-MM-DD": `circuits` from that local day on (none before); "": always
    // Later circuits, each from its local day on, in the order of their days.
    struct Change {
        std::string from;
        std::vector<std::pair<std::size_t, int>> circuits;
    };
    std::vector<Change> later;
};

// A group's circuits and the instant they take over (INT64_MIN: always).
using GroupVersion = std::pair<std::int64_t, const std::vector<std::pair<std::size_t, int>>*>;
// Each version of `group` in order: its circuits and the site's local
// midnight they take over at. Points into `group`.
std::vector<GroupVersion> group_versions(const ReportGroup& group, const SiteZone& zone);

// The circuits of `group` in force at any time in [start, end), each once,
// in the order its versions list them.
std::vector<std::pair<std::size_t, int>> group_circuits_during(const ReportGroup& group, const SiteZone& zone,
                                                                std::int64_t start, std::int64_t end);

struct ReportSetup {
    std::vector<ReportMeter> meters;
    std::vector<ReportGroup> groups;
    std::vector<Tariff> tariffs;  // in the file's order
};

struct ReportRow {
    std::int64_t start = 0;  // the period, UTC seconds
    std::int64_t end = 0;
    bool group = false;
    std::string name;
    std::vector<double> energy_kwh;            // 18 for a meter, 1 for a group
    std::vector<double> circuit_peak_kw;       // a meter's circuits' own peaks
    std::vector<std::optional<double>> circuit_cost;
    std::vector<std::string> circuit_names;    // a meter's
    std::optional<double> cost;          // energy_cost + demand_cost, with a tariff
    std::optional<double> energy_cost;   // the energy at its prices
    std::optional<double> demand_cost;   // a month's highest quarter at its price (in months and years)
    std::string currency;
    double peak_demand_kw = 0;
    std::optional<std::int64_t> peak_at;
    double coverage = 0;  // 0 to 1
    // Where an energy counter was taken as a new one within the period
    // ("in the hour from 2026-10-12 14:00, the counters of circuits 1-18 went
    // back or jumped: nothing booked for the change"); a meter's also per circuit.
    std::vector<std::string> notes;
    std::vector<std::string> circuit_notes;
    // With spot prices: the share of the period's hours held that had a
    // price (below 1, there is no cost, and a note says from when).
    std::optional<double> price_coverage;

    // What a bill itemises, with a tariff: the energy at each price (a
    // tariff's window, or its price outside them) in the order first met,
    struct Band {
        std::string tariff;
        std::string label;  // the window's, or "other times" ("all times" without windows), or "spot prices"
        double price_per_kwh = 0;  // spot prices: their mean, weighted by the energy
        double kwh = 0;
        std::optional<double> cost;  // spot prices: the energy at each quarter's or hour's price
    };
    std::vector<Band> bands;
    // and each month's highest quarter at its demand price (in a report of
    // months or years, or a span), by its quarter's start.
    struct Demand {
        std::int64_t month = 0;  // the month's start
        double peak_kw = 0;
        std::int64_t at = 0;
        double price_per_kw = 0;
        std::string tariff;
    };
    std::vector<Demand> demands;
    // A meter's counters at the first and last round of the period (as
    // booked), per circuit; nothing without a round.
    std::vector<std::optional<double>> reading_start;
    std::vector<std::optional<double>> reading_end;

    // The period it is compared with (ReportAsk::compare), its figures as
    // this row's are booked: none where the other period is before 1970.
    struct Compared {
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::vector<double> energy_kwh;  // as energy_kwh
        std::vector<std::optional<double>> circuit_cost;
        std::optional<double> cost;
        double coverage = 0;
    };
    std::optional<Compared> compared;
};

// The energy of a row or of its compared period: its circuits' (or its
// group's one) energies added, kWh.
double energy_sum(const std::vector<double>& energy_kwh);

// What each period of a report is compared with: nothing, the period before
// it, or the same period a year earlier (the same local date and hour; a 29
// February's is the 28th; a week's is the week 52 weeks before).
enum class Compare { None, Previous, Year };
std::optional<Compare> compare_named(const std::string& name);  // "previous", "year"
// The period compared with the period of `period` starting at `start`, as
// its start; none before 1970.
std::optional<std::int64_t> compared_start(const SiteZone& zone, Period period, Compare compare, std::int64_t start);

struct ReportAsk {
    Period period = Period::Day;
    std::int64_t since = 0;  // the periods holding since ... until (exclusive)
    std::int64_t until = 0;
    std::vector<std::string> meters;  // by name; with `groups` both empty: every meter and group
    std::vector<std::string> groups;
    // One period from `since` to `until` exactly (a bill's span), its
    // demand priced per month, in place of calendar periods.
    bool span = false;
    // Each period's figures beside those of another (not with `span`).
    Compare compare = Compare::None;
};

// The last instant a report runs to: 9999-12-31T23:59:59Z.
constexpr std::int64_t kLastReportInstant = 253402300799;

// The most rows a report holds (periods times meters and groups).
constexpr std::size_t kMaxReportRows = 1000000;

// The rows of `ask`, period by period, meters then groups in the setup's order.
// Throws std::length_error, reading nothing, when they would be more than kMaxReportRows.
std::vector<ReportRow> make_report(History& history, const ReportSetup& setup, const SiteZone& zone,
                                   const ReportAsk& ask);

// The starts of the periods `ask` holds. Throws std::length_error when
// they, times the meters and groups shown, would be more than kMaxReportRows.
std::vector<std::int64_t> report_periods(const ReportSetup& setup, const SiteZone& zone, const ReportAsk& ask);

// The rows of `ask` as make_report gives them, a slice of at most `periods`
// periods at a time, in order, so that a long report is written in bounded
// memory. Throws as make_report does, before any slice.
void for_each_report_slice(History& history, const ReportSetup& setup, const SiteZone& zone, const ReportAsk& ask,
                           std::size_t periods, const std::function<void(std::vector<ReportRow>)>& take);

// The first and last hour (UTC hours) the history has statistics of for
// `setup`'s meters, if any.
std::optional<std::pair<std::int64_t, std::int64_t>> statistics_span(History& history, const ReportSetup& setup);

// A report as JSON (one array), CSV (a row per period and circuit or group)
// or a table for a terminal.
std::string report_json(const std::vector<ReportRow>& rows, const SiteZone& zone);
std::string report_csv(const std::vector<ReportRow>& rows, const SiteZone& zone);
std::string report_table(const std::vector<ReportRow>& rows, const SiteZone& zone);
// The same written a slice at a time: JSON's "[", each slice's rows (the
// first slice's with `first`), then "\n]\n" ("]\n" when there were none);
// CSV's header, then each slice's rows.
std::string report_json_rows(const std::vector<ReportRow>& rows, const SiteZone& zone, bool first);
// With `compared`, CSV's rows end in the compared period's start, energy and
// cost and the difference in energy (empty where a row has none).
std::string report_csv_header(bool compared = false);
std::string report_csv_rows(const std::vector<ReportRow>& rows, const SiteZone& zone, bool compared = false);

}  // namespace pondrel
