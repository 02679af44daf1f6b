/*
 * Converts Unix seconds to and from the site's local calendar through the date library's tz
 * database. Period rows are looked up in kPeriods. local_start floors a local time to its period's
 * start and local_next steps one period on. SiteZone converts between UTC and local time at both
 * ends, choosing a side where a local time is skipped or repeated. instant_of reads report bounds
 * by trying a day, digits, a local date-time and parse_time_argument in turn.
 */
#include "energy/site_calendar.h"

#include <ctime>
#include <iterator>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <date/date.h>
#include <date/tz.h>

#include "readings/local_time.h"

namespace pondrel {

namespace {

using std::chrono::seconds;

date::sys_seconds sys(std::int64_t unix_s) { return date::sys_seconds{seconds{unix_s}}; }
std::int64_t unix_of(date::sys_seconds t) { return t.time_since_epoch().count(); }

// Writes the chosen zone's name into `name`. TZ is tried first, with a leading ':' and the
// zoneinfo directory stripped, so ":/usr/share/zoneinfo/Europe/Berlin" looks up "Europe/Berlin".
// Then the library's current zone is tried, and UTC when that throws.
const date::time_zone* machine_zone(std::string& name) {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string wanted = tz[0] == ':' ? tz + 1 : tz;
        const std::string prefix = "/usr/share/zoneinfo/";
        if (wanted.compare(0, prefix.size(), prefix) == 0) wanted.erase(0, prefix.size());
        try {
            const date::time_zone* zone = date::locate_zone(wanted);
            name = zone->name();
            return zone;
        } catch (const std::exception&) {
            // Not a zone's name (a POSIX rule): the machine's file decides.
        }
    }
    try {
        const date::time_zone* zone = date::current_zone();
        name = zone->name();
        return zone;
    } catch (const std::exception&) {
        const date::time_zone* zone = date::locate_zone("UTC");
        name = zone->name();
        return zone;
    }
}

}  // namespace

std::optional<Period> period_named(const std::string& name) {
    for (const PeriodKind& kind : kPeriods) {
        if (name == kind.name) return kind.period;
    }
    return std::nullopt;
}

const PeriodKind& period_kind(Period period) {
    for (const PeriodKind& kind : kPeriods) {
        if (kind.period == period) return kind;
    }
    // A value outside the table falls back to the first row.
    return kPeriods[0];
}

const char* calendar_unit_name(CalendarUnit unit) {
    switch (unit) {
        case CalendarUnit::Hour: return "hour";
        case CalendarUnit::Day: return "day";
        case CalendarUnit::Week: return "week";
        case CalendarUnit::Month: return "month";
    }
    return "";
}

const char* period_name(Period period) { return period_kind(period).name; }

const char* present_period_words(Period period) { return period_kind(period).present; }

std::string period_names(const char* separator, const char* last_separator) {
    std::string names;
    const std::size_t count = std::size(kPeriods);
    for (std::size_t i = 0; i < count; ++i) {
        names += (i == 0 ? "" : i + 1 == count ? last_separator : separator) + std::string(kPeriods[i].name);
    }
    return names;
}

SiteZone::SiteZone(const std::string& name) {
    if (name.empty()) {
        // For an empty name, machine_zone sets name_ as well as the zone.
        zone_ = machine_zone(name_);
        return;
    }
    try {
        zone_ = date::locate_zone(name);
    } catch (const std::exception&) {
        throw std::runtime_error("unknown time zone '" + name + "' (an IANA name such as Europe/Berlin)");
    }
    name_ = zone_->name();
}

namespace {

// The local start of the period of `kind` that holds local time `local`.
date::local_seconds local_start(const PeriodKind& kind, date::local_seconds local) {
    const date::local_days day = date::floor<date::days>(local);
    switch (kind.unit) {
        case CalendarUnit::Hour:
            return date::floor<std::chrono::hours>(local);
        case CalendarUnit::Day:
            return day;
        case CalendarUnit::Week:
            // The weekday difference counts back to Monday: 0 on a Monday, 6 on a Sunday. Sunday
            // 2026-03-29 therefore starts the week of Monday 2026-03-23.
            return day - (date::weekday{day} - date::Monday);
        case CalendarUnit::Month: {
            const date::year_month_day ymd{day};
            const unsigned month = static_cast<unsigned>(ymd.month()) - 1;
            // The zero-based month is rounded down to a multiple of `count`. For a year (count
            // 12), August is 7 and 7 - 7 % 12 = 0, giving January; with count 1 the month stays
            // itself.
            return date::local_days{ymd.year() / date::month(month - month % static_cast<unsigned>(kind.count) + 1) / 1};
        }
    }
    return day;
}

// The local start of the period after the one starting at local `start`.
date::local_seconds local_next(const PeriodKind& kind, date::local_seconds start) {
    switch (kind.unit) {
        case CalendarUnit::Hour:
            return start + std::chrono::hours(kind.count);
        case CalendarUnit::Day:
            return start + date::days(kind.count);
        case CalendarUnit::Week:
            return start + date::days(7 * kind.count);
        case CalendarUnit::Month: {
            const date::year_month_day ymd{date::floor<date::days>(start)};
            // Steps from the first of the month, so a year adds 12 months to its January.
            return date::local_days{(ymd.year() / ymd.month() / 1) + date::months(kind.count)};
        }
    }
    return start;
}

}  // namespace

std::int64_t SiteZone::period_start(Period period, std::int64_t unix_s) const {
    const PeriodKind& kind = period_kind(period);
    const date::local_seconds start = local_start(kind, zone_->to_local(sys(unix_s)));
    // A local start skipped by a change begins at the change; of an hour
    // that comes twice, the one `unix_s` is in.
    if (kind.unit == CalendarUnit::Hour) {
        // Where clocks go back from 03:00 to 02:00, the local 02:00 hour holds two instants an
        // hour apart. An instant in the second one gets the later start.
        const std::int64_t latest = unix_of(zone_->to_sys(start, date::choose::latest));
        if (latest <= unix_s) return latest;
    }
    return unix_of(zone_->to_sys(start, date::choose::earliest));
}

std::int64_t SiteZone::next_period(Period period, std::int64_t start) const {
    const PeriodKind& kind = period_kind(period);
    const date::local_seconds local = zone_->to_local(sys(start));
    // Flooring `start` first means any instant inside a period gives the next period's start.
    const date::local_seconds next = local_next(kind, local_start(kind, local));
    if (kind.unit != CalendarUnit::Hour) return unix_of(zone_->to_sys(next, date::choose::earliest));
    // The next local hour, or the same hour coming again after a change back.
    std::int64_t found = unix_of(zone_->to_sys(next, date::choose::latest));
    // With clocks going back from 03:00 to 02:00, the next local hour after the first 02:00 is
    // 03:00, two hours later in UTC. start + 3600 lies in the second 02:00, whose start comes
    // earlier, so that start wins.
    const std::int64_t again = period_start(Period::Hour, start + 3600);
    if (again > start && again < found) found = again;
    // When nothing later was found, stepping one hour on keeps the result past `start`.
    return found > start ? found : start + 3600;
}

int SiteZone::offset_at(std::int64_t unix_s) const {
    return static_cast<int>(zone_->get_info(sys(unix_s)).offset.count());
}

std::string SiteZone::iso(std::int64_t unix_s) const {
    const int offset = offset_at(unix_s);
    const int magnitude = offset < 0 ? -offset : offset;
    char zone[8];
    // Taking hours modulo 100 keeps the text within its 8 bytes: sign, two digits, colon, two
    // digits and the terminator.
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600 % 100,
                  magnitude % 3600 / 60);
    return local_date(unix_s) + "T" + date::format("%T", date::floor<seconds>(zone_->to_local(sys(unix_s)))) + zone;
}

std::string SiteZone::local_date(std::int64_t unix_s) const {
    return date::format("%F", date::floor<date::days>(zone_->to_local(sys(unix_s))));
}

std::string SiteZone::local_clock(std::int64_t unix_s) const {
    return date::format("%R", date::floor<std::chrono::minutes>(zone_->to_local(sys(unix_s))));
}

SiteZone::Local SiteZone::local(std::int64_t unix_s) const {
    // Adding the offset gives local seconds since 1970. The day is floored toward negative
    // infinity, so at = -1 is day -1, not day 0.
    const std::int64_t at = unix_s + offset_at(unix_s);
    const std::int64_t day = at >= 0 ? at / 86400 : -((-at + 86399) / 86400);
    // 1970-01-01 was a Thursday (3 counting from Monday).
    return {day, static_cast<int>(((day % 7) + 7 + 3) % 7), static_cast<int>((at - day * 86400) / 60)};
}

std::optional<std::int64_t> SiteZone::local_midnight(const std::string& yyyy_mm_dd) const {
    int y, m, d, used = 0;
    // %n records how many characters were read, so the length checks refuse trailing text and
    // short fields such as "2026-3-29".
    if (std::sscanf(yyyy_mm_dd.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &used) != 3 ||
        static_cast<std::size_t>(used) != yyyy_mm_dd.size() || yyyy_mm_dd.size() != 10) {
        return std::nullopt;
    }
    const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                                   date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    return unix_of(zone_->to_sys(date::local_seconds{date::local_days{ymd}}, date::choose::earliest));
}

std::optional<std::int64_t> SiteZone::instant_of(const std::string& text) const {
    constexpr std::int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
    // "today" reads the machine's clock, not the `now` a caller of report_ask passes.
    if (text == "today") return period_start(Period::Day, static_cast<std::int64_t>(std::time(nullptr)));
    std::optional<std::int64_t> found = local_midnight(text);
    // Up to 12 digits are Unix seconds, so eight digits such as 20260329 are read as seconds, not
    // as a date.
    if (!found && !text.empty() && text.size() <= 12 && text.find_first_not_of("0123456789") == std::string::npos) {
        found = std::stoll(text);
    }
    // Only text with no 'Z', '+' or '-' after the date part comes here; text with an offset goes
    // to parse_time_argument.
    if (!found && text.size() >= 16 && text.size() <= 19 && (text[10] == 'T' || text[10] == ' ') &&
        text.find_first_of("Z+-", 10) == std::string::npos) {
        // A local date-time without an offset: this zone's.
        int y, mo, d, h, mi, s = 0, used = 0;
        // %*c skips the 'T' or the space; 16 characters are read without seconds.
        const std::string shape = text.size() == 16 ? "%4d-%2d-%2d%*c%2d:%2d%n" : "%4d-%2d-%2d%*c%2d:%2d:%2d%n";
        const int fields = text.size() == 16 ? std::sscanf(text.c_str(), shape.c_str(), &y, &mo, &d, &h, &mi, &used)
                                             : std::sscanf(text.c_str(), shape.c_str(), &y, &mo, &d, &h, &mi, &s, &used);
        const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                       date::day{static_cast<unsigned>(d)}};
        if (fields == (text.size() == 16 ? 5 : 6) && static_cast<std::size_t>(used) == text.size() && ymd.ok() &&
            h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59 && text[4] == '-' && text[7] == '-') {
            const auto local = date::local_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + seconds{s};
            found = unix_of(zone_->to_sys(date::local_seconds{local}, date::choose::earliest));
        } else {
            // A malformed local date-time is refused at once, and parse_time_argument is not
            // tried.
            return std::nullopt;
        }
    }
    if (!found) {
        if (const auto instant = parse_time_argument(text)) found = static_cast<std::int64_t>(*instant);
    }
    // Every form is bounded alike: before 1970 or past kLast gives nothing.
    if (found && (*found < 0 || *found > kLast)) return std::nullopt;
    return found;
}

}  // namespace pondrel
