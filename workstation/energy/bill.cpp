/*
 * Turns a span of local time into a bill and writes it as JSON, CSV or a text table. Month, period
 * or day-range text is checked and made into a BillSpan. make_bill asks make_report for one span
 * row per meter and group, and lists the groups first, then the meters. Each band and demand is
 * rounded to thousandths and costed in whole cents, so the charges are sums of the lines shown.
 * The writers only read the Bill, and use the zone for local times.
 */
#include "energy/bill.h"

#include <cmath>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "energy/figures_text.h"

namespace pondrel {

namespace {
// A text field of a report or a bill: always quoted.
std::string csv_field(const std::string& text) { return csv_text::text(text, csv_text::Quote::Always); }
}  // namespace


namespace {

// kWh and kW as the bill shows them: to a thousandth.
double thousandths(double value) { return std::round(value * 1000.0) / 1000.0; }

// The date is checked both ways: it must match the pattern, and the midnight found must read back
// as the same local date. So a text such as 2023-02-30, which matches the pattern, is refused
// unless local_midnight gives a time whose local date is that same text.
std::int64_t local_day(const SiteZone& zone, const std::string& yyyy_mm_dd, const char* what) {
    static const std::regex form(R"(\d{4}-\d{2}-\d{2})");
    const std::optional<std::int64_t> midnight =
        std::regex_match(yyyy_mm_dd, form) ? zone.local_midnight(yyyy_mm_dd) : std::nullopt;
    if (!midnight || zone.local_date(*midnight) != yyyy_mm_dd) {
        throw std::invalid_argument(std::string(what) + " must be a day YYYY-MM-DD, not '" + yyyy_mm_dd + "'");
    }
    return *midnight;
}

}  // namespace

// Rounds half away from zero: the amount goes to whole billionths, half a cent (5,000,000
// billionths) is added to its size, and the sum is divided by the 10,000,000 billionths in a cent,
// with the sign put back afterwards.
std::int64_t commercial_cents(double amount) {
    // kWh to a thousandth at a price to a millionth is exact in billionths.
    const long long nano = std::llround(amount * 1e9);
    // For example, 1.234 kWh at 0.256789 gives 316877626 billionths, then 321877626, which is 32
    // cents; -0.005 gives -1 cent.
    return nano >= 0 ? (nano + 5000000) / 10000000 : -((-nano + 5000000) / 10000000);
}

BillSpan bill_month(const SiteZone& zone, const std::string& yyyy_mm) {
    // Only months 01 to 12 pass. The span runs from local midnight of the 1st to the start of the
    // next month found by the zone, so its length follows the zone's clock changes.
    static const std::regex form(R"(\d{4}-(0[1-9]|1[0-2]))");
    if (!std::regex_match(yyyy_mm, form)) {
        throw std::invalid_argument("the month must be YYYY-MM, not '" + yyyy_mm + "'");
    }
    const std::int64_t start = local_day(zone, yyyy_mm + "-01", "the month");
    return {start, zone.next_period(Period::Month, start), yyyy_mm};
}

// Joins the names of every kPeriods entry but Hour, using `separator` between them and
// `last_separator` before the last. Names A, B and C with ", a " and " or a " give "A, a B or a
// C"; a single name stands alone.
std::string bill_period_names(const char* separator, const char* last_separator) {
    std::vector<const char*> names;
    for (const PeriodKind& kind : kPeriods) {
        if (kind.period != Period::Hour) names.push_back(kind.name);
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? last_separator : separator) + std::string(names[i]);
    }
    return text;
}

// Hour is refused just like an unknown name, since a bill never covers a single hour.
std::optional<Period> bill_period_named(const std::string& name) {
    const std::optional<Period> period = period_named(name);
    if (!period || *period == Period::Hour) return std::nullopt;
    return period;
}

BillSpan bill_period(const SiteZone& zone, Period period, const std::string& yyyy_mm_dd) {
    if (period == Period::Hour) throw std::invalid_argument("a bill is of a " + bill_period_names(", a ", " or a ") + ", not an hour");
    // Any day inside the period is accepted: period_start takes it back to the start of its
    // period, so the bill covers the whole period that holds that day.
    const std::int64_t start = zone.period_start(period, local_day(zone, yyyy_mm_dd, "since"));
    const std::int64_t end = zone.next_period(period, start);
    const std::string first = zone.local_date(start);
    const PeriodKind& kind = period_kind(period);
    const bool months = kind.unit == CalendarUnit::Month;
    // The label is YYYY-MM for one-month periods, YYYY for twelve-month ones and the date for
    // one-day ones. Any other period gets "first_end", where end is the next period's first day,
    // which the bill does not include.
    const std::string label = months && kind.count == 1    ? first.substr(0, 7)
                              : months && kind.count == 12 ? first.substr(0, 4)
                              : kind.unit == CalendarUnit::Day && kind.count == 1 ? first
                                                       : first + "_" + zone.local_date(end);
    return {start, end, label};
}

BillSpan bill_days(const SiteZone& zone, const std::string& since, const std::string& until,
                   const std::string& since_name, const std::string& until_name) {
    const std::int64_t start = local_day(zone, since, since_name.c_str());
    const std::int64_t end = local_day(zone, until, until_name.c_str());
    // `until` is the midnight that ends the span, so since 2024-01-01 and until 2024-01-02 bill
    // exactly one day.
    if (end <= start) throw std::invalid_argument(until_name + " must be a later day than " + since_name);
    // The bound is 367 days' worth of seconds, which leaves room above 366 days for a day
    // lengthened by a clock change.
    if (end - start > 367 * 86400) {
        throw std::invalid_argument("a bill spans at most 366 days; bill the years one by one");
    }
    return {start, end, since + "_" + until};
}

Bill make_bill(History& history, const ReportSetup& setup, const SiteZone& zone, const BillSpan& span,
               const std::string& site) {
    ReportAsk ask;
    ask.span = true;
    ask.since = span.start;
    ask.until = span.end;
    const std::vector<ReportRow> rows = make_report(history, setup, zone, ask);
    Bill bill;
    bill.site = site;
    bill.label = span.label;
    bill.start = span.start;
    bill.end = span.end;
    // The loops below read rows by index, meters first and then groups. Any other count of rows is
    // taken as an empty span: the bill comes back with no accounts and no totals.
    if (rows.size() != setup.meters.size() + setup.groups.size()) return bill;  // an empty span

    const auto account_of = [&](const ReportRow& row) {
        BillAccount a;
        a.group = row.group;
        a.name = row.name;
        a.currency = row.currency;
        a.coverage = row.coverage;
        a.notes = row.notes;
        for (const ReportRow::Band& b : row.bands) {
            // Each band is rounded to thousandths before it is costed, so its amount is the
            // printed quantity times the price. A band that rounds to 0 kWh is left off the bill.
            const double kwh = thousandths(b.kwh);
            if (kwh == 0) continue;
            // Spot prices' line is what its quarters and hours cost, rounded once.
            a.bands.push_back({b.tariff, b.label, b.price_per_kwh, kwh,
                               commercial_cents(b.cost ? *b.cost : kwh * b.price_per_kwh)});
        }
        for (const ReportRow::Demand& d : row.demands) {
            // A demand is costed the same way: 12.3456 kW becomes 12.346, and at 10.5 per kW that
            // is 129.633, or 12963 cents.
            const double kw = thousandths(d.peak_kw);
            a.demands.push_back({d.month, kw, d.at, d.price_per_kw, commercial_cents(kw * d.price_per_kw)});
        }
        // With a cost, the account's charges are sums of its lines' cents, so the totals add up
        // exactly to the lines shown. The kWh sum is rounded again to clear float drift. Without a
        // cost, the energy comes from the row's circuits and every charge stays empty.
        if (row.cost) {
            std::int64_t energy = 0, demand = 0;
            double kwh = 0;
            for (const BillAccount::Band& b : a.bands) {
                energy += b.cents;
                kwh += b.energy_kwh;
            }
            for (const BillAccount::Demand& d : a.demands) demand += d.cents;
            a.energy_kwh = thousandths(kwh);
            a.energy_cents = energy;
            a.demand_cents = demand;
            a.total_cents = energy + demand;
        } else {
            a.energy_kwh = thousandths(energy_sum(row.energy_kwh));
        }
        return a;
    };
    // Circuits are numbered from 1 in the output. A name past the end of the row's list is left
    // empty, and readings are set only where the row holds them. The energy is read with at(), so
    // it throws when the row holds no entry for that circuit.
    const auto circuit_of = [&](std::size_t meter, int n) {
        const ReportRow& row = rows[meter];
        const std::size_t c = static_cast<std::size_t>(n);
        BillAccount::Circuit circuit{setup.meters[meter].name, n + 1,
                                     c < row.circuit_names.size() ? row.circuit_names[c] : "", std::nullopt,
                                     std::nullopt, thousandths(row.energy_kwh.at(c))};
        if (c < row.reading_start.size() && row.reading_start[c]) circuit.reading_start_kwh = thousandths(*row.reading_start[c]);
        if (c < row.reading_end.size() && row.reading_end[c]) circuit.reading_end_kwh = thousandths(*row.reading_end[c]);
        return circuit;
    };
    // A group's row sits after all the meters' rows. Its circuits are whatever
    // group_circuits_during finds for the span, so a group that changed during the span lists the
    // circuits of each of its versions.
    for (std::size_t g = 0; g < setup.groups.size(); ++g) {
        BillAccount a = account_of(rows[setup.meters.size() + g]);
        // Its circuits in the span: those of each of its versions in force then.
        for (const auto& [meter, n] : group_circuits_during(setup.groups[g], zone, span.start, span.end)) {
            a.circuits.push_back(circuit_of(meter, n));
        }
        bill.accounts.push_back(std::move(a));
    }
    for (std::size_t m = 0; m < setup.meters.size(); ++m) {
        BillAccount a = account_of(rows[m]);
        // Each meter lists all HourStatistics::kCircuits of its circuits.
        for (int n = 0; n < HourStatistics::kCircuits; ++n) a.circuits.push_back(circuit_of(m, n));
        bill.accounts.push_back(std::move(a));
    }

    // Totals of the groups and of the meters, each in one currency.
    const auto total = [&](bool groups) -> std::optional<std::int64_t> {
        std::int64_t cents = 0;
        bool any = false;
        for (const BillAccount& a : bill.accounts) {
            if (a.group != groups) continue;
            // A total is null when any account of its kind has no total, when an account's
            // currency differs from the one already taken, or when there are no accounts of that
            // kind. bill.currency is shared by both totals: if the groups are in one currency and
            // a meter in another, the meters' total is null.
            if (!a.total_cents || (!bill.currency.empty() && a.currency != bill.currency)) return std::nullopt;
            bill.currency = a.currency;
            cents += *a.total_cents;
            any = true;
        }
        return any ? std::optional<std::int64_t>(cents) : std::nullopt;
    };
    bill.groups_cents = total(true);
    bill.meters_cents = total(false);
    return bill;
}

namespace {

// A missing amount is written as JSON null, not as zero.
std::string money_json(const std::optional<std::int64_t>& cents) {
    return cents ? cents_text(*cents) : std::string("null");
}

std::string local_minute(const SiteZone& zone, std::int64_t at) {
    return zone.local_date(at) + " " + zone.local_clock(at);
}

}  // namespace

// Each account goes on its own line. kWh have three decimals, and amounts come from cents_text. An
// account's currency is null when it has no total, and demand months are shown as YYYY-MM.
std::string bill_json(const Bill& bill, const SiteZone& zone) {
    std::string out = "{\"site\":" + json_string(bill.site) + ",\"period_start\":" + json_string(zone.iso(bill.start)) +
                      ",\"period_end\":" + json_string(zone.iso(bill.end)) +
                      ",\"currency\":" + (bill.currency.empty() ? std::string("null") : json_string(bill.currency)) +
                      ",\"groups_total\":" + money_json(bill.groups_cents) +
                      ",\"meters_total\":" + money_json(bill.meters_cents) + ",\"accounts\":[";
    for (std::size_t i = 0; i < bill.accounts.size(); ++i) {
        const BillAccount& a = bill.accounts[i];
        out += std::string(i ? ",\n" : "\n") + (a.group ? "{\"group\":" : "{\"meter\":") + json_string(a.name);
        out += ",\"energy_kWh\":" + fixed_text(a.energy_kwh, 3) + ",\"energy_charge\":" + money_json(a.energy_cents) +
               ",\"demand_charge\":" + money_json(a.demand_cents) + ",\"total\":" + money_json(a.total_cents) +
               ",\"currency\":" + (a.total_cents ? json_string(a.currency) : std::string("null")) +
               ",\"coverage\":" + figure_text(a.coverage) + ",\"circuits\":[";
        for (std::size_t n = 0; n < a.circuits.size(); ++n) {
            const BillAccount::Circuit& c = a.circuits[n];
            out += std::string(n ? "," : "") + "{\"meter\":" + json_string(c.meter) +
                   ",\"circuit\":" + std::to_string(c.number) + ",\"name\":" + json_string(c.name) +
                   ",\"reading_start_kWh\":" + (c.reading_start_kwh ? fixed_text(*c.reading_start_kwh, 3) : "null") +
                   ",\"reading_end_kWh\":" + (c.reading_end_kwh ? fixed_text(*c.reading_end_kwh, 3) : "null") +
                   ",\"energy_kWh\":" + fixed_text(c.energy_kwh, 3) + "}";
        }
        out += "],\"bands\":[";
        for (std::size_t n = 0; n < a.bands.size(); ++n) {
            const BillAccount::Band& b = a.bands[n];
            out += std::string(n ? "," : "") + "{\"tariff\":" + json_string(b.tariff) + ",\"band\":" + json_string(b.label) +
                   ",\"price_per_kWh\":" + figure_text(b.price_per_kwh) + ",\"energy_kWh\":" + fixed_text(b.energy_kwh, 3) +
                   ",\"amount\":" + cents_text(b.cents) + "}";
        }
        out += "],\"demand\":[";
        for (std::size_t n = 0; n < a.demands.size(); ++n) {
            const BillAccount::Demand& d = a.demands[n];
            out += std::string(n ? "," : "") + "{\"month\":" + json_string(zone.local_date(d.month).substr(0, 7)) +
                   ",\"peak_kW\":" + fixed_text(d.peak_kw, 3) + ",\"peak_at\":" + json_string(zone.iso(d.at)) +
                   ",\"price_per_kW\":" + figure_text(d.price_per_kw) + ",\"amount\":" + cents_text(d.cents) + "}";
        }
        out += "],\"notes\":[";
        for (std::size_t n = 0; n < a.notes.size(); ++n) out += (n ? "," : "") + json_string(a.notes[n]);
        out += "]}";
    }
    // With no accounts the array closes on the same line; otherwise it closes after a line end.
    return out + (bill.accounts.empty() ? "]}\n" : "\n]}\n");
}

// Every CSV line starts with from, to, kind and name, then eleven cells, giving the fifteen
// columns of the head. Lines end in CRLF, and empty cells are empty strings.
std::string bill_csv(const Bill& bill, const SiteZone& zone, CsvStyle style) {
    const std::string sep(1, style.separator);
    // A figure is quoted only where it holds the separator (a decimal comma in a comma-separated file).
    const auto figure = [&](const std::string& text) {
        return text.find(style.separator) == std::string::npos ? text : "\"" + text + "\"";
    };
    const auto kwh = [&](double value) { return figure(fixed_text(value, 3, style.decimal_comma)); };
    const auto money = [&](std::int64_t cents) { return figure(cents_text(cents, style.decimal_comma)); };
    // Prices use figure_text, which has a fixed point, so with a decimal comma each point is
    // swapped for a comma before quoting.
    const auto price = [&](double value) {
        std::string text = figure_text(value);
        if (style.decimal_comma) {
            for (char& c : text) c = c == '.' ? ',' : c;
        }
        return figure(text);
    };
    // The span's from and to are worked out once and repeated at the start of every line.
    const std::string head = csv_field(local_minute(zone, bill.start)) + sep + csv_field(local_minute(zone, bill.end));
    std::string out;
    for (const char* column : {"from", "to", "kind", "name", "line", "meter", "circuit", "description",
                               "reading_start_kWh", "reading_end_kWh", "quantity", "unit", "unit_price", "amount",
                               "currency"}) {
        out += (out.empty() ? "" : sep) + column;
    }
    out += "\r\n";
    // The columns after `name`: line, meter, circuit, description, readings, quantity, unit, unit price, amount, currency.
    const auto line = [&](const std::string& kind, const std::string& name, const std::vector<std::string>& cells) {
        out += head + sep + kind + sep + csv_field(name);
        for (const std::string& cell : cells) out += sep + cell;
        out += "\r\n";
    };
    for (const BillAccount& a : bill.accounts) {
        const std::string kind = a.group ? "group" : "meter";
        const std::string currency = a.total_cents ? csv_field(a.currency) : "";
        for (const BillAccount::Circuit& c : a.circuits) {
            line(kind, a.name, {"reading", csv_field(c.meter), std::to_string(c.number), csv_field(c.name),
                                c.reading_start_kwh ? kwh(*c.reading_start_kwh) : "",
                                c.reading_end_kwh ? kwh(*c.reading_end_kwh) : "", kwh(c.energy_kwh), "kWh", "", "", ""});
        }
        for (const BillAccount::Band& b : a.bands) {
            line(kind, a.name, {"energy", "", "", csv_field(b.tariff + " " + b.label), "", "", kwh(b.energy_kwh), "kWh",
                                price(b.price_per_kwh), money(b.cents), currency});
        }
        // With charges, the energy quantity appears on an energy_charge line with its amount.
        // Without them, the same quantity appears on a plain energy line with no price or amount.
        if (a.energy_cents) {
            line(kind, a.name, {"energy_charge", "", "", "", "", "", kwh(a.energy_kwh), "kWh", "", money(*a.energy_cents),
                                currency});
        } else {
            line(kind, a.name, {"energy", "", "", "", "", "", kwh(a.energy_kwh), "kWh", "", "", ""});
        }
        for (const BillAccount::Demand& d : a.demands) {
            line(kind, a.name, {"demand", "", "", csv_field("highest quarter of " + zone.local_date(d.month).substr(0, 7) +
                                                            " from " + local_minute(zone, d.at)),
                                "", "", kwh(d.peak_kw), "kW", price(d.price_per_kw), money(d.cents), currency});
        }
        // A demand_charge line is written only when there are demand lines, and a total line only
        // when the account has a total.
        if (a.demand_cents && !a.demands.empty()) {
            line(kind, a.name, {"demand_charge", "", "", "", "", "", "", "", "", money(*a.demand_cents), currency});
        }
        if (a.total_cents) line(kind, a.name, {"total", "", "", "", "", "", "", "", "", money(*a.total_cents), currency});
        for (const std::string& note : a.notes) line(kind, a.name, {"note", "", "", csv_field(note), "", "", "", "", "", "", ""});
    }
    const std::string currency = bill.currency.empty() ? "" : csv_field(bill.currency);
    // The site's totals have the kind "site", with "groups" or "meters" as their name, in the
    // bill's single currency.
    if (bill.groups_cents) line("site", "groups", {"total", "", "", "", "", "", "", "", "", money(*bill.groups_cents), currency});
    if (bill.meters_cents) line("site", "meters", {"total", "", "", "", "", "", "", "", "", money(*bill.meters_cents), currency});
    return out;
}

// Columns are made fixed-width with snprintf into a 512-byte buffer. The precisions cut long names
// at 32 or 48 characters, so a line fits the buffer.
std::string bill_table(const Bill& bill, const SiteZone& zone) {
    std::string out = "Bill of " + bill.site + " from " + local_minute(zone, bill.start) + " to " +
                      local_minute(zone, bill.end) + " (" + zone.name() + ")\n";
    char text[512];
    for (const BillAccount& a : bill.accounts) {
        out += std::string("\n") + (a.group ? "Group " : "Meter ") + a.name +
               (a.coverage < 1 ? "  (rounds cover " + fixed_text(a.coverage * 100, 1) + " % of the period)" : "") + "\n";
        for (const BillAccount::Circuit& c : a.circuits) {
            const std::string from = c.reading_start_kwh ? fixed_text(*c.reading_start_kwh, 3) : "-";
            const std::string to = c.reading_end_kwh ? fixed_text(*c.reading_end_kwh, 3) : "-";
            std::snprintf(text, sizeof text, "  %-32.32s %14s -> %14s kWh %12.3f kWh\n",
                          (c.meter + " " + std::to_string(c.number) + " " + c.name).c_str(), from.c_str(), to.c_str(),
                          c.energy_kwh);
            out += text;
        }
        for (const BillAccount::Band& b : a.bands) {
            std::snprintf(text, sizeof text, "  %-48.48s %12.3f kWh x %-10s %12s %s\n",
                          ("energy " + b.tariff + " " + b.label).c_str(), b.energy_kwh,
                          figure_text(b.price_per_kwh).c_str(), cents_text(b.cents).c_str(), a.currency.c_str());
            out += text;
        }
        for (const BillAccount::Demand& d : a.demands) {
            std::snprintf(text, sizeof text, "  %-48.48s %12.3f kW  x %-10s %12s %s\n",
                          ("demand " + zone.local_date(d.month).substr(0, 7) + ", highest quarter " +
                           local_minute(zone, d.at)).c_str(),
                          d.peak_kw, figure_text(d.price_per_kw).c_str(), cents_text(d.cents).c_str(),
                          a.currency.c_str());
            out += text;
        }
        // make_bill sets the energy, demand and total cents together, so when there is a total the
        // other two can be read.
        if (a.total_cents) {
            std::snprintf(text, sizeof text, "  %-48.48s %12.3f kWh   %-10s %12s %s\n", "energy charge", a.energy_kwh, "",
                          cents_text(*a.energy_cents).c_str(), a.currency.c_str());
            out += text;
            std::snprintf(text, sizeof text, "  %-48.48s %42s %s\n  %-48.48s %42s %s\n", "demand charge",
                          cents_text(*a.demand_cents).c_str(), a.currency.c_str(), "total",
                          cents_text(*a.total_cents).c_str(), a.currency.c_str());
            out += text;
        } else {
            std::snprintf(text, sizeof text, "  %-48.48s %12.3f kWh (no tariff)\n", "energy", a.energy_kwh);
            out += text;
        }
        for (const std::string& note : a.notes) out += "  note: " + note + "\n";
    }
    if (bill.groups_cents) out += "\nGroups' total: " + cents_text(*bill.groups_cents) + " " + bill.currency + "\n";
    // The blank line goes before the meters' total only when no groups' total line came first.
    if (bill.meters_cents) out += (bill.groups_cents ? "" : "\n") + std::string("Meters' total: ") +
                                  cents_text(*bill.meters_cents) + " " + bill.currency + "\n";
    return out;
}

std::string bill_file_name(const Bill& bill, const std::string& extension) {
    return safe_file_name(bill.site + "-" + bill.label, extension);
}

// Every byte other than an ASCII letter, a digit, '-', '_' or '.' becomes '_', and a leading dot
// becomes '_' too. So "Main site/2024" with "csv" gives "Main_site_2024.csv".
std::string safe_file_name(const std::string& stem, const std::string& extension) {
    std::string name = stem;
    for (char& c : name) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        if (!safe) c = '_';
    }
    if (!name.empty() && name[0] == '.') name[0] = '_';
    return name + "." + extension;
}

}  // namespace pondrel
