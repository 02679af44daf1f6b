/*
 * Reads and checks the energy sections of a TOML configuration (tariffs with their weekly windows
 * or spot-price files, groups of meter circuits, the site's time zone) and writes groups and
 * tariffs back. read_tariffs and read_groups walk the arrays of sections, hand each one to
 * read_tariff or read_group, and record every problem in FileErrors by its line instead of
 * stopping at the first. Sections sharing a name but with another `from` are versions:
 * first_version refuses a repeated name and `from`, groups_in_force picks one version for a day,
 * and report_groups folds them into a ReportGroup with the earliest as its base. Tariffs must be
 * read before groups, because read_groups checks the tariff each group names. A circuit shared by
 * two groups gives a warning, not an error.
 */
#include "energy/energy_sections.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "energy/site_calendar.h"
#include "energy/spot_prices.h"
#include "pondrel_meter.h"

namespace pondrel {

namespace {

// "Mon-Fri", "Sat,Sun", "Mon": the days as bits (Monday bit 0); 0 when malformed.
unsigned day_mask_of(const std::string& text) {
    // The index of each name is its bit, so Monday is bit 0, as in TariffWindow::days.
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // Exact, case-sensitive match; -1 for any other text, including an empty one.
    const auto day = [](const std::string& name) {
        for (int d = 0; d < 7; ++d) {
            if (name == kDays[d]) return d;
        }
        return -1;
    };
    unsigned mask = 0;
    std::stringstream parts(text);
    std::string part;
    // Each comma-separated part is one day or a from-to range; only spaces around it are trimmed.
    while (std::getline(parts, part, ',')) {
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
        // Without a dash, substr(0, npos) is the whole part and `to` equals `from`.
        const std::size_t dash = part.find('-');
        const int from = day(part.substr(0, dash));
        const int to = dash == std::string::npos ? from : day(part.substr(dash + 1));
        // One unknown part makes the whole mask 0, which the caller reports. An empty text yields
        // no parts and also gives 0.
        if (from < 0 || to < 0) return 0;
        // Ranges wrap past Sunday rather than failing: "Sat-Mon" sets bits 5, 6 and 0 (0x61).
        // "Mon-Mon" stops at once and sets Monday only.
        for (int d = from;; d = (d + 1) % 7) {
            mask |= 1u << d;
            if (d == to) break;
        }
    }
    return mask;
}

// "07:00" as minutes of the day ("24:00" too); -1 when malformed.
int minute_of_day(const std::string& text) {
    // %2d reads at most two digits, and `used` and the size must both be 5, so "7:00" and "07:000"
    // are refused. "24:00" gives 1440, while "24:01" exceeds 1440 and is refused.
    int hours, minutes, used = 0;
    if (std::sscanf(text.c_str(), "%2d:%2d%n", &hours, &minutes, &used) != 2 || used != 5 || text.size() != 5 ||
        hours < 0 || minutes < 0 || minutes > 59 || hours * 60 + minutes > 1440) {
        return -1;
    }
    return hours * 60 + minutes;
}

// A number from 0 to 1e9, or nullopt when it is missing or out of range. When a required key is
// absent, text(key, true) is called and its result dropped, so the call is made only for what it
// does to the table's errors.
std::optional<double> price(ConfigTable& t, const std::string& key, bool required) {
    const auto v = t.number(key, 0, 1e9);
    if (!v && required && t.node(key) == nullptr) t.text(key, true);
    return v;
}

// A section's `from`: a local day "YYYY-MM-DD", or "" when not given.
std::string from_day(ConfigTable& t, FileErrors& errors) {
    // The check covers the shape and the month and day ranges only. Because the text is
    // fixed-width "YYYY-MM-DD", plain string comparison orders these days by date, and
    // groups_in_force and read_groups rely on that. A malformed `from` returns "", so the section
    // then counts as in force from the start.
    const auto from = t.text("from");
    if (!from) return "";
    int y, m, d, used = 0;
    if (std::sscanf(from->c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &used) != 3 || used != 10 || from->size() != 10 ||
        m < 1 || m > 12 || d < 1 || d > 31) {
        errors.add(t.line_of("from"), "'from' must be a day as \"YYYY-MM-DD\", not " + quoted(*from));
        return "";
    }
    return *from;
}

// Every key is read even after a fault, so one pass reports all of them. The result is nullopt
// only when the name, currency or base price is missing; a bad window or an unreadable prices file
// is only recorded, and the tariff is still returned.
std::optional<Tariff> read_tariff(const toml::table& table, FileErrors& errors) {
    ConfigTable t(table, "[[tariff]]", errors);
    Tariff tariff;
    const auto name = t.name("name");
    const auto currency = t.text("currency", true);
    // Spot mode depends on the key being present, even when t.file gives no usable path, so the
    // price_per_kWh rules follow it regardless.
    const bool spot = t.node("prices_file") != nullptr;
    const auto prices_file = t.file("prices_file");
    // With spot prices, price_per_kWh is what each of them has added (fees), none by default.
    const auto per_kwh = spot && t.node("price_per_kWh") == nullptr ? std::optional<double>(0.0)
                         : spot                                    ? t.number("price_per_kWh", -1e9, 1e9)
                                                                   : price(t, "price_per_kWh", true);
    // prices_file is stored before the read is tried, so a file that fails now is still named and
    // is read again at each reload.
    if (prices_file) {
        tariff.prices_file = prices_file->path;
        // Only SpotPricesError is caught and recorded. After one, `spot` stays null; any other
        // exception propagates out of the read.
        try {
            tariff.spot = std::make_shared<const SpotPrices>(read_spot_prices(prices_file->path));
        } catch (const SpotPricesError& e) {
            errors.add(t.line_of("prices_file"), std::string("prices_file: ") + e.what());
        }
    }
    tariff.from = from_day(t, errors);
    // An optional price per kW in the same 0 to 1e9 range, with no error when it is absent.
    tariff.demand_price_per_kw = price(t, "demand_price_per_kW", false);
    if (const toml::array* windows = sections_of(t.node("window"), "window", "[[tariff.window]]", errors)) {
        for (const toml::node& entry : *windows) {
            ConfigTable w(*entry.as_table(), "[[tariff.window]]", errors);
            TariffWindow window;
            // Without `days`, the window keeps 0x7f (every day) and an empty written_days, so its
            // label has no day prefix.
            if (const auto days = w.text("days")) {
                window.written_days = *days;
                window.days = day_mask_of(*days);
                if (window.days == 0) {
                    errors.add(w.line_of("days"), "'days' must be days such as \"Mon-Fri\" or \"Sat,Sun\", not " +
                                                      quoted(*days));
                }
            }
            const auto from = w.text("from", true);
            const auto to = w.text("to", true);
            // The section's line is kept for the overlap messages and for the error refusing
            // windows on a spot tariff.
            window.line = w.line();
            if (from) {
                window.written_from = *from;
                window.from_minute = minute_of_day(*from);
                if (window.from_minute < 0) {
                    errors.add(w.line_of("from"), "'from' must be a time as \"07:00\", not " + quoted(*from));
                } else if (window.from_minute == 1440) {
                    errors.add(w.line_of("from"), "'from' \"24:00\" is the end of a day: a window starts at "
                                                  "\"00:00\" to \"23:59\"");
                    window.from_minute = -1;
                }
            }
            // "24:00" is allowed as an end and means 1440, the end of the day. A `to` before
            // `from` makes the window run over midnight.
            if (to) {
                window.written_to = *to;
                window.to_minute = minute_of_day(*to);
                if (window.to_minute < 0) errors.add(w.line_of("to"), "'to' must be a time as \"21:00\", not " + quoted(*to));
            }
            // Equal times would give an empty window; setting from_minute to -1 again keeps it out
            // of the overlap check.
            if (window.from_minute >= 0 && window.to_minute >= 0 && window.from_minute == window.to_minute) {
                errors.add(w.line(), "window from " + quoted(window.written_from) + " to " + quoted(window.written_to) +
                                         " is empty: it never applies (a whole day is \"00:00\" to \"24:00\")");
                window.from_minute = -1;
            }
            // Without a valid price, price_per_kwh stays 0.
            if (const auto p = price(w, "price_per_kWh", true)) window.price_per_kwh = *p;
            w.refuse_unknown();
            // Built from the texts as written, e.g. "Mon-Fri 07:00-21:00", or "22:00-06:00"
            // without days.
            window.label = (window.written_days.empty() ? std::string() : window.written_days + " ") +
                           window.written_from + "-" + window.written_to;
            tariff.windows.push_back(window);
        }
    }
    // Two windows of a tariff for the same minute of a day: which price holds
    // would be a matter of their order.
    std::vector<std::size_t> owner(7 * 1440, 0);  // the line of the window holding each minute of the week
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    for (const TariffWindow& window : tariff.windows) {
        if (window.from_minute < 0 || window.to_minute < 0 || window.days == 0) continue;
        // 07:00-21:00 gives 840 minutes; 22:00-06:00 wraps: 360 + 1440 - 1320 = 480.
        const int length = window.to_minute > window.from_minute ? window.to_minute - window.from_minute
                                                                 : window.to_minute + 1440 - window.from_minute;
        bool said = false;
        // `said` ends the walk after the first clash, so each window gives at most one overlap
        // message.
        for (int day = 0; day < 7 && !said; ++day) {
            if ((window.days & (1u << day)) == 0) continue;
            for (int m = 0; m < length; ++m) {
                // The modulo carries a window past Sunday midnight into Monday: Sun 22:00-06:00
                // starts at 6 * 1440 + 1320 = 9960, and its last 360 minutes land on Monday
                // 00:00-06:00.
                const int minute = (day * 1440 + window.from_minute + m) % (7 * 1440);
                if (owner[minute] != 0) {
                    // The day named is that of the clashing minute, which for a window running
                    // past midnight can be the day after its start day.
                    const int on = minute / 1440;
                    char at[8];
                    std::snprintf(at, sizeof at, "%02d:%02d", minute % 1440 / 60, minute % 60);
                    errors.add(window.line, "window from " + quoted(window.written_from) + " to " + quoted(window.written_to) +
                                                " overlaps the window on line " + std::to_string(owner[minute]) +
                                                " on " + kDays[on] + " at " + at +
                                                ": each minute of a day has one price");
                    said = true;
                    break;
                }
                owner[minute] = window.line;
            }
        }
    }
    // The windows stay in the returned tariff; only an error is recorded.
    if (spot && !tariff.windows.empty()) {
        errors.add(tariff.windows.front().line, "a tariff with a 'prices_file' has no windows: its prices are the file's");
    }
    t.refuse_unknown();
    // refuse_unknown runs first, so unknown keys are reported even for a tariff that is then
    // dropped.
    if (!name || !currency || !per_kwh) return std::nullopt;
    tariff.name = *name;
    tariff.currency = *currency;
    tariff.price_per_kwh = *per_kwh;
    return tariff;
}

// "m1:1-6,9" as its meter's name and circuits (1-18); a fault says what is wrong.
std::vector<std::pair<std::string, int>> group_circuits_of(const std::string& text, std::string& fault) {
    // rfind lets a meter's name contain colons. "m1:1-6,9" gives (m1,1) to (m1,6) and (m1,9),
    // numbered from 1.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        fault = "must be a meter's name, a colon and circuits, such as \"m1:1-6\"";
        return {};
    }
    const std::string meter = text.substr(0, colon);
    std::vector<std::pair<std::string, int>> found;
    std::stringstream parts(text.substr(colon + 1));
    std::string part;
    // The text after the colon is never empty here, and an empty part fails both scans, so a
    // result without a fault always has at least one pair, as read_group's front() relies on.
    while (std::getline(parts, part, ',')) {
        int from, to, used = 0;
        // The range form is tried first. "3" matches only one number there, so it falls through to
        // the single form; "3-" is refused because the single form then consumes only 1 of its 2
        // characters.
        const bool range = std::sscanf(part.c_str(), "%d-%d%n", &from, &to, &used) == 2 &&
                           static_cast<std::size_t>(used) == part.size();
        // A scan that fails before %n leaves `used` unchanged, so it is reset before the second
        // scan.
        used = 0;
        if (!range && !(std::sscanf(part.c_str(), "%d%n", &from, &used) == 1 &&
                        static_cast<std::size_t>(used) == part.size())) {
            fault = "names circuits as numbers, ranges and lists, such as \"m1:1-6,9\", not " + quoted(part);
            return {};
        }
        if (!range) to = from;
        // A reversed range such as "6-1" is refused, whereas day ranges wrap.
        if (from < 1 || to > pondrel_meter::kCircuits || from > to) {
            fault = "names circuit " + part + "; a meter has circuits 1 to " + std::to_string(pondrel_meter::kCircuits);
            return {};
        }
        // Circuits stay numbered from 1 here; report_groups turns them into indexes from 0.
        for (int n = from; n <= to; ++n) found.emplace_back(meter, n);
    }
    return found;
}

// `sound` records any fault while every entry is still checked, so all faults are reported; any
// fault gives nullopt. named_by catches a circuit repeated within this one section only.
std::optional<GroupConfig> read_group(const toml::table& table, FileErrors& errors,
                                      const std::map<std::string, std::size_t>& meters) {
    ConfigTable t(table, "[[group]]", errors);
    GroupConfig group;
    std::map<std::pair<std::string, int>, std::string> named_by;  // each circuit, by the text that names it
    const auto name = t.name("name");
    if (const auto v = t.text("tariff")) group.tariff = *v;
    if (const auto v = t.whole("unit_id", 1, 247)) group.unit_id = static_cast<int>(*v);
    group.file_line = t.line();
    group.from = from_day(t, errors);
    bool sound = name.has_value();
    const toml::node* list = t.node("circuits");
    if (list == nullptr) {
        errors.add(t.line(), "[[group]] has no 'circuits'");
        sound = false;
    } else if (!list->is_array() || list->as_array()->empty()) {
        errors.add(list->source(), "'circuits' must be a list such as [\"m1:1-6\", \"m2:3\"]");
        sound = false;
    } else {
        for (const toml::node& entry : *list->as_array()) {
            if (!entry.is_string()) {
                errors.add(entry.source(), "'circuits' entries must be texts such as \"m1:1-6\"");
                sound = false;
                continue;
            }
            const std::string text = entry.as_string()->get();
            std::string fault;
            const auto circuits = group_circuits_of(text, fault);
            if (!fault.empty()) {
                errors.add(entry.source(), "group circuits " + quoted(text) + " " + fault);
                sound = false;
                continue;
            }
            // One text names a single meter, so its first pair's meter stands for all of them.
            if (meters.count(circuits.front().first) == 0) {
                std::string known;
                for (const auto& [meter, line] : meters) known += (known.empty() ? "" : ", ") + quoted(meter);
                errors.add(entry.source(), "group circuits " + quoted(text) + " name meter " +
                                               quoted(circuits.front().first) + ", which no [[meter]] defines (" +
                                               (known.empty() ? std::string("none") : known) + ")");
                sound = false;
                continue;
            }
            // A circuit twice in one group would count twice in its energy.
            bool twice = false;
            for (const auto& circuit : circuits) {
                // Keyed by (meter, circuit): after "m1:1-6", the entry "m1:5" finds circuit 5
                // named by "m1:1-6", while "m1:1-3,2" finds it in its own text and says " twice".
                const auto [earlier, added] = named_by.emplace(circuit, text);
                if (added) continue;
                errors.add(entry.source(), "group circuits " + quoted(text) + " name circuit " +
                                               std::to_string(circuit.second) + " of meter " + quoted(circuit.first) +
                                               (earlier->second == text ? " twice"
                                                                        : ", which " + quoted(earlier->second) +
                                                                              " names already") +
                                               ": its energy would count twice");
                twice = true;
                // One message per entry. Circuits the entry added to named_by before the clash
                // stay there for later entries.
                break;
            }
            if (twice) {
                sound = false;
                continue;
            }
            // The text is kept as written, so write_energy_sections can write it back unchanged.
            group.circuits_text.push_back(text);
            group.circuits.insert(group.circuits.end(), circuits.begin(), circuits.end());
        }
    }
    t.refuse_unknown();
    if (!sound) return std::nullopt;
    group.name = *name;
    return group;
}

// The sections of one name, each in force from its `from`, seen so far:
// their line by name and `from`.
using Versions = std::map<std::pair<std::string, std::string>, std::size_t>;

// Whether the section of `kind` at `line` is the first with its name and
// `from`; a second is an error ("tariff 'home' from 2026-04-01 is given
// twice (first on line 12)").
bool first_version(Versions& seen, const char* kind, const std::string& name, const std::string& from,
                   std::size_t line, FileErrors& errors) {
    // The first section with a name and `from` is kept; any later one is refused, whatever its
    // content.
    const auto [first, added] = seen.emplace(std::make_pair(name, from), line);
    if (!added) {
        errors.add(line, std::string(kind) + " " + quoted(name) + " from " +
                             (from.empty() ? std::string("the start") : from) + " is given twice (first on line " +
                             std::to_string(first->second) + ")");
    }
    return added;
}

}  // namespace

// One version per name, in the order of each name's first appearance. Because "" sorts before any
// day, a version without `from` always counts as in force.
std::vector<GroupConfig> groups_in_force(const std::vector<GroupConfig>& groups, const std::string& yyyy_mm_dd) {
    std::vector<GroupConfig> in_force;
    for (const GroupConfig& g : groups) {
        auto same = std::find_if(in_force.begin(), in_force.end(), [&](const GroupConfig& f) { return f.name == g.name; });
        if (same == in_force.end()) {
            in_force.push_back(g);
            continue;
        }
        // The latest version from on or before the day; before any, the first.
        const bool g_in = g.from <= yyyy_mm_dd, same_in = same->from <= yyyy_mm_dd;
        // Take g when it is in force and either `same` is not or g starts later; when neither is
        // in force, the earlier start wins. With versions "" and "2026-04-01", the day
        // "2026-03-15" keeps "" and "2026-05-01" keeps the later one.
        if (g_in ? (!same_in || g.from > same->from) : (!same_in && g.from < same->from)) *same = g;
    }
    return in_force;
}

std::vector<ReportGroup> report_groups(const std::vector<GroupConfig>& groups,
                                       const std::map<std::string, std::size_t>& meter_index) {
    std::vector<ReportGroup> report;
    // Meter names become indexes into the meter list and circuits become 0-based; a circuit whose
    // meter is not in meter_index is dropped without a message.
    const auto circuits_of = [&](const GroupConfig& group) {
        std::vector<std::pair<std::size_t, int>> circuits;
        for (const auto& [meter, circuit] : group.circuits) {
            const auto found = meter_index.find(meter);
            if (found != meter_index.end()) circuits.emplace_back(found->second, circuit - 1);
        }
        return circuits;
    };
    // A group's sections of one name, by their `from`: the earliest is its
    // first circuits, the others take over in turn.
    for (const GroupConfig& group : groups) {
        auto known = std::find_if(report.begin(), report.end(), [&](const ReportGroup& g) { return g.name == group.name; });
        if (known == report.end()) {
            // The tariff comes from a name's first section; read_groups refuses versions that name
            // another tariff.
            report.push_back({group.name, circuits_of(group), group.tariff, group.from, {}});
            continue;
        }
        known->later.push_back({group.from, circuits_of(group)});
        // The base must hold the earliest `from`. With sections "2026-04-01" and then "", the swap
        // leaves "" as the base and moves "2026-04-01" into `later`.
        if (known->later.back().from < known->from) {
            std::swap(known->later.back().from, known->from);
            std::swap(known->later.back().circuits, known->circuits);
        }
        // Sorting after each addition keeps `later` in ascending order of day, as ReportGroup
        // requires.
        std::sort(known->later.begin(), known->later.end(),
                  [](const ReportGroup::Change& a, const ReportGroup::Change& b) { return a.from < b.from; });
    }
    return report;
}

// The zone is checked by building a SiteZone, and its name() is returned. Any std::exception is
// recorded, and "" is returned then or when the key is absent.
std::string read_time_zone(ConfigTable& t) {
    if (const auto zone = t.text("time_zone")) {
        try {
            return SiteZone(*zone).name();
        } catch (const std::exception& e) {
            t.errors().add(t.line_of("time_zone"), "'time_zone': " + std::string(e.what()));
        }
    }
    return "";
}

std::vector<Tariff> read_tariffs(const toml::node* node, FileErrors& errors) {
    std::vector<Tariff> tariffs;
    if (const toml::array* sections = sections_of(node, "tariff", "[[tariff]]", errors)) {
        Versions seen;
        for (const toml::node& entry : *sections) {
            auto tariff = read_tariff(*entry.as_table(), errors);
            // The tariff must parse before first_version sees it, so a broken section never claims
            // its name and `from`, and a later sound one with the same pair is still taken.
            if (tariff && first_version(seen, "tariff", tariff->name, tariff->from, entry.source().begin.line, errors)) {
                tariffs.push_back(std::move(*tariff));
            }
        }
    }
    return tariffs;
}

bool has_tariff(const std::vector<Tariff>& tariffs, const std::string& name) {
    return std::any_of(tariffs.begin(), tariffs.end(), [&](const Tariff& t) { return t.name == name; });
}

// Each name is listed once however many versions it has, or "none" when there are no tariffs; used
// in error messages.
std::string tariff_names(const std::vector<Tariff>& tariffs) {
    std::string names;
    std::set<std::string> listed;
    for (const Tariff& t : tariffs) {
        if (listed.insert(t.name).second) names += (names.empty() ? "" : ", ") + quoted(t.name);
    }
    return names.empty() ? std::string("none") : names;
}

std::vector<GroupConfig> read_groups(const toml::node* node, FileErrors& errors,
                                     const std::map<std::string, std::size_t>& meter_lines,
                                     const std::vector<Tariff>& tariffs, const std::string& path,
                                     std::vector<std::string>& warnings) {
    std::vector<GroupConfig> groups;
    std::vector<std::size_t> group_lines;  // of groups
    if (const toml::array* sections = sections_of(node, "group", "[[group]]", errors)) {
        Versions names;
        // The tariff is recorded before the existence check below, so a first version refused for
        // naming an unknown tariff still fixes the tariff its later versions must name.
        std::map<std::string, std::string> tariff_of;                   // by name: its first version's
        for (const toml::node& entry : *sections) {
            auto group = read_group(*entry.as_table(), errors, meter_lines);
            if (!group) continue;
            const std::size_t line = entry.source().begin.line;
            if (!first_version(names, "group", group->name, group->from, line, errors)) continue;
            // A group's price changes with its tariff's `from`, not with its own.
            if (const auto [first, added] = tariff_of.emplace(group->name, group->tariff);
                !added && first->second != group->tariff) {
                errors.add(line, "group " + quoted(group->name) + " from " + group->from + " names tariff " +
                                     quoted(group->tariff.empty() ? "(the first)" : group->tariff) +
                                     ", another than its earlier sections: give the tariff a later 'from' instead");
                continue;
            }
            if (!group->tariff.empty() && !has_tariff(tariffs, group->tariff)) {
                errors.add(line, "group " + quoted(group->name) + " names tariff " + quoted(group->tariff) +
                                     ", which no [[tariff]] defines (" + tariff_names(tariffs) + ")");
                continue;
            }
            groups.push_back(std::move(*group));
            group_lines.push_back(line);
        }
    }
    // A circuit in two groups (a shared one) is allowed, never silently;
    // versions of one group, or in force on days apart, share nothing.
    const auto until_of = [&](const GroupConfig& g) {
        std::string until;  // the next later `from` of its name; "": for ever
        for (const GroupConfig& other : groups) {
            if (other.name == g.name && other.from > g.from && (until.empty() || other.from < until)) until = other.from;
        }
        return until;
    };
    // Half-open day ranges [from, until). A from "" to "2026-04-01" and b from "2026-04-01" give
    // "2026-04-01" < "2026-04-01" as false, so they do not overlap.
    const auto overlap = [&](const GroupConfig& a, const GroupConfig& b) {
        const std::string a_until = until_of(a), b_until = until_of(b);
        return (b_until.empty() || a.from < b_until) && (a_until.empty() || b.from < a_until);
    };
    // Each pair of differently named groups is checked once, and the warning goes to the later
    // section's line.
    for (std::size_t later = 0; later < groups.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (groups[later].name == groups[earlier].name ||
                !overlap(groups[later], groups[earlier])) {
                continue;
            }
            std::string shared;
            for (const auto& circuit : groups[later].circuits) {
                const auto& before = groups[earlier].circuits;
                if (std::find(before.begin(), before.end(), circuit) == before.end()) continue;
                // Circuits are named as written, from 1, e.g. "m1:3".
                shared += (shared.empty() ? "" : ", ") + circuit.first + ":" + std::to_string(circuit.second);
            }
            if (shared.empty()) continue;
            // Prefixed with the path and line like a file error, but only a warning: both groups
            // are kept.
            warnings.push_back(path + ":" + std::to_string(group_lines[later]) + ": group " +
                                      quoted(groups[later].name) + " shares circuits " + shared +
                                      " with group " + quoted(groups[earlier].name) + " (line " +
                                      std::to_string(group_lines[earlier]) + "): their energy counts in both");
        }
    }
    return groups;
}

// Writes groups and tariffs back from the texts as read (circuits_text and the written days and
// times), so the file keeps its own forms. A key left empty or unset is omitted, and an empty
// array adds no section.
void write_energy_sections(const std::vector<GroupConfig>& groups, const std::vector<Tariff>& tariffs,
                           toml::table& document) {
    toml::array group_sections;
    for (const GroupConfig& group : groups) {
        toml::array circuits;
        for (const std::string& text : group.circuits_text) circuits.push_back(text);
        toml::table t{{"name", group.name}, {"circuits", std::move(circuits)}};
        if (!group.tariff.empty()) t.insert("tariff", group.tariff);
        if (!group.from.empty()) t.insert("from", group.from);
        if (group.unit_id) t.insert("unit_id", static_cast<std::int64_t>(*group.unit_id));
        group_sections.push_back(std::move(t));
    }
    if (!group_sections.empty()) document.insert("group", std::move(group_sections));
    toml::array tariff_sections;
    for (const Tariff& tariff : tariffs) {
        // price_per_kWh is always written; for a spot tariff that gave none it is written as 0,
        // the default fee.
        toml::table t{{"name", tariff.name}, {"currency", tariff.currency}, {"price_per_kWh", tariff.price_per_kwh}};
        if (!tariff.from.empty()) t.insert("from", tariff.from);
        if (tariff.demand_price_per_kw) t.insert("demand_price_per_kW", *tariff.demand_price_per_kw);
        if (!tariff.prices_file.empty()) t.insert("prices_file", tariff.prices_file);
        toml::array windows;
        for (const TariffWindow& w : tariff.windows) {
            toml::table window{{"from", w.written_from}, {"to", w.written_to}, {"price_per_kWh", w.price_per_kwh}};
            if (!w.written_days.empty()) window.insert("days", w.written_days);
            windows.push_back(std::move(window));
        }
        if (!windows.empty()) t.insert("window", std::move(windows));
        tariff_sections.push_back(std::move(t));
    }
    if (!tariff_sections.empty()) document.insert("tariff", std::move(tariff_sections));
}

}  // namespace pondrel
