// The site's calendar: its time zone (an IANA name, or the machine's), the
// local periods reports are given in (an hour, a day from local midnight to
// local midnight, an ISO week from Monday, a month, a year) and instants
// written as ISO 8601 with the offset in force. Uses the system's time zone
// database. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace date {
class time_zone;
}

namespace pondrel {

enum class Period { Hour, Day, Week, Month, Year };

// How a period is counted: in hours, days, ISO weeks (from Monday) or
// months (counted from January, so that `count` months divide a year).
enum class CalendarUnit { Hour, Day, Week, Month };

// The periods, shortest first: their names as the command line, the API and
// the page take them, the words for the present one ("this month"), and
// their calendar rule: `count` of `unit` (a year is 12 months). A new period
// (a quarter: 3 months) is an entry of Period and a row here.
struct PeriodKind {
    Period period;
    const char* name;     // "month"
    const char* present;  // "this month"
    CalendarUnit unit;
    int count;  // 1, but for months: a divisor of 12
};
constexpr PeriodKind kPeriods[] = {{Period::Hour, "hour", "this hour", CalendarUnit::Hour, 1},
                                   {Period::Day, "day", "today", CalendarUnit::Day, 1},
                                   {Period::Week, "week", "this week", CalendarUnit::Week, 1},
                                   {Period::Month, "month", "this month", CalendarUnit::Month, 1},
                                   {Period::Year, "year", "this year", CalendarUnit::Month, 12}};

// The row of `period`.
const PeriodKind& period_kind(Period period);
// "hour", "day", "week", "month": a unit as the API names it.
const char* calendar_unit_name(CalendarUnit unit);
// "hour", "day", "week", "month", "year"; nothing for another word.
std::optional<Period> period_named(const std::string& name);
const char* period_name(Period period);
const char* present_period_words(Period period);  // "this month"
// The names, as a message lists them: "hour, day, week, month or year"
// (or as a usage line does, with "|" for both).
std::string period_names(const char* separator = ", ", const char* last_separator = " or ");

// What SiteZone::instant_of takes, for every message that refuses a time.
constexpr const char* kTimeForms =
"today, YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM] or Unix seconds, from 1970 to 9999";

class SiteZone {
public:
    // The zone named (throws std::runtime_error naming it when the database
    // has none of that name), or with an empty name the machine's: TZ when it
    // names a zone, else /etc/localtime, else UTC.
    explicit SiteZone(const std::string& name = "");
    const std::string& name() const { return name_; }

    // The start of the period that holds `unix_s`, and the start of the next.
    std::int64_t period_start(Period period, std::int64_t unix_s) const;
    std::int64_t next_period(Period period, std::int64_t start) const;
    // Seconds east of UTC in force at `unix_s`.
    int offset_at(std::int64_t unix_s) const;
    // "2026-03-29T00:00:00+01:00".
    std::string iso(std::int64_t unix_s) const;
    // Local "2026-03-29" and "00:00".
    std::string local_date(std::int64_t unix_s) const;
    std::string local_clock(std::int64_t unix_s) const;
    // The local calendar at `unix_s` in one look-up: days since 1970-01-01
    // (local), weekday (0 Monday ... 6 Sunday) and minute of the day.
    struct Local {
        std::int64_t day;
        int weekday;
        int minute;
    };
    Local local(std::int64_t unix_s) const;
    // The instant of local midnight starting the local day `yyyy_mm_dd`
    // ("2026-03-29"), or nothing when malformed.
    std::optional<std::int64_t> local_midnight(const std::string& yyyy_mm_dd) const;
    // The instant a report's `since` or `until` names, from 1970 to the end
    // of 9999: a day is its local midnight here; a local date-time
    // ("YYYY-MM-DDTHH:MM[:SS]", a space for the "T") is this zone's (the
    // earlier of a repeated hour, the end of a skipped one); with "Z" or
    // "+HH:MM" it is that instant; digits alone are Unix seconds; "today" is
    // today's local midnight here (by the machine's clock). Nothing
    // for anything else: kTimeForms says what is taken.
    std::optional<std::int64_t> instant_of(const std::string& text) const;

private:
    const date::time_zone* zone_;
    std::string name_;
};

}  // namespace pondrel
