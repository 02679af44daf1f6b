// The site's calendar: local periods of each kind in zones with and without
// daylight saving, half-hour changes included, and instants with offsets.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "energy/site_calendar.h"

using namespace pondrel;

TEST(SiteZone, PeriodsRunFromLocalStartToLocalStartAcrossChanges) {
    struct Case {
        const char* zone;
        Period period;
        const char* inside;  // an instant in the period
        const char* start;   // its start and end, local with offset
        const char* end;
        double hours;        // its length
    };
    // Each start and end carries its own offset, so a period spanning a change shows two offsets
    // and runs longer or shorter than usual: Berlin's spring day is 23 h, its autumn day 25 h, and
    // Lord Howe's half-hour change gives 23.5 h and 24.5 h.
    const std::vector<Case> cases = {
        {"Europe/Berlin", Period::Day, "2026-03-29T12:00:00+02:00", "2026-03-29T00:00:00+01:00",
         "2026-03-30T00:00:00+02:00", 23},
        {"Europe/Berlin", Period::Day, "2026-10-25T23:59:59+01:00", "2026-10-25T00:00:00+02:00",
         "2026-10-26T00:00:00+01:00", 25},
        {"Europe/Berlin", Period::Hour, "2026-10-25T02:30:00+01:00", "2026-10-25T02:00:00+01:00",
         "2026-10-25T03:00:00+01:00", 1},
        {"Europe/Berlin", Period::Hour, "2026-10-25T02:30:00+02:00", "2026-10-25T02:00:00+02:00",
         "2026-10-25T02:00:00+01:00", 1},
        {"Europe/Berlin", Period::Month, "2026-10-15T12:00:00+02:00", "2026-10-01T00:00:00+02:00",
         "2026-11-01T00:00:00+01:00", 31 * 24 + 1},
        {"America/New_York", Period::Day, "2026-03-08T12:00:00-04:00", "2026-03-08T00:00:00-05:00",
         "2026-03-09T00:00:00-04:00", 23},
        {"America/New_York", Period::Week, "2026-11-01T12:00:00-05:00", "2026-10-26T00:00:00-04:00",
         "2026-11-02T00:00:00-05:00", 7 * 24 + 1},
        {"Australia/Lord_Howe", Period::Day, "2026-04-05T12:00:00+10:30", "2026-04-05T00:00:00+11:00",
         "2026-04-06T00:00:00+10:30", 24.5},
        {"Australia/Lord_Howe", Period::Day, "2026-10-04T12:00:00+11:00", "2026-10-04T00:00:00+10:30",
         "2026-10-05T00:00:00+11:00", 23.5},
        {"Australia/Lord_Howe", Period::Hour, "2026-04-05T01:45:00+10:30", "2026-04-05T01:00:00+11:00",
         "2026-04-05T02:00:00+10:30", 1.5},
        {"UTC", Period::Week, "2026-12-10T08:00:00+00:00", "2026-12-07T00:00:00+00:00", "2026-12-14T00:00:00+00:00",
         7 * 24},
        {"UTC", Period::Month, "2026-02-14T08:00:00+00:00", "2026-02-01T00:00:00+00:00", "2026-03-01T00:00:00+00:00",
         28 * 24},
        {"UTC", Period::Year, "2024-07-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00",
         366 * 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + period_name(c.period) + " " + c.inside);
        const SiteZone zone(c.zone);
        // The UTC zone serves only to turn a date and a time of day into seconds with no offset
        // applied.
        const SiteZone utc("UTC");
        // The instant of c.inside: its local fields less its offset.
        const std::string text = c.inside;
        // Index 19 follows the 19 characters of date and time. The offset's hours sit at 20–21 and
        // its minutes at 23–24, so "+10:30" gives 37800 s.
        const int sign = text[19] == '-' ? -1 : 1;
        const int offset = sign * (std::stoi(text.substr(20, 2)) * 3600 + std::stoi(text.substr(23, 2)) * 60);
        const std::int64_t local = *utc.local_midnight(text.substr(0, 10)) + std::stoi(text.substr(11, 2)) * 3600 +
                                   std::stoi(text.substr(14, 2)) * 60 + std::stoi(text.substr(17, 2));
        // The local fields less their offset: 12:00 at +10:30 becomes 01:30 UTC.
        const std::int64_t instant = local - offset;
        // Round-tripping through the zone checks that the written offset is the zone's own at that
        // instant, which tells apart the two 02:30s of the repeated hour.
        ASSERT_EQ(zone.iso(instant), text);
        const std::int64_t start = zone.period_start(c.period, instant);
        // The end is the next period after the start, so each length comes from the zone's own
        // steps rather than a fixed count.
        const std::int64_t end = zone.next_period(c.period, start);
        EXPECT_EQ(zone.iso(start), c.start);
        EXPECT_EQ(zone.iso(end), c.end);
        // Hours are compared as a double because Lord Howe's lengths are half-hour multiples. Its
        // hour from 01:00 at +11:00 to 02:00 at +10:30 lasts 1.5 h, since the clock steps back
        // half an hour inside it.
        EXPECT_DOUBLE_EQ(static_cast<double>(end - start) / 3600.0, c.hours);
    }
}

TEST(SiteZone, RefusesAnUnknownZoneByName) {
    try {
        SiteZone zone("Europe/Atlantis");
        // Reached only if the constructor returns, which fails the test.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown time zone 'Europe/Atlantis' (an IANA name such as Europe/Berlin)");
    }
    // An unknown period name gives nullopt rather than an exception.
    EXPECT_EQ(period_named("fortnight"), std::nullopt);
}

TEST(SiteZone, ASinceOrUntilWithoutAnOffsetIsTheSitesWhateverTheMachinesZone) {
    // The machine in UTC, the site in Berlin: a local time is Berlin's.
    setenv("TZ", "UTC", 1);
    tzset();
    const SiteZone zone("Europe/Berlin");
    // 13:00 local in Berlin at +01:00.
    const std::int64_t noon_utc = 1796904000;  // 2026-12-10T12:00:00Z
    const struct {
        const char* text;
        std::optional<std::int64_t> when;
    } cases[] = {
        {"2026-12-10T13:00", noon_utc},
        {"2026-12-10 13:00:00", noon_utc},
        {"2026-12-10", noon_utc - 13 * 3600},
        {"2026-12-10T12:00Z", noon_utc},
        {"2026-12-10T14:00+02:00", noon_utc},
        {"1796904000", noon_utc},
        // The repeated hour: its first; the skipped hour: its end.
        {"2026-10-25T02:30", 1792888200},  // 00:30Z, at +02:00
        {"2026-03-29T02:30", 1774746000},  // 01:00Z, when 03:00 begins
        {"1969-12-31T23:00Z", std::nullopt},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"2026-12-10T24:00", std::nullopt},
        {"2026-12-10T13:00:61", std::nullopt},
        {"2026-02-30", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A bare number is read as epoch seconds, and a date alone as its local midnight, 13 hours
        // before noon UTC. Instants before the epoch, hour 24, second 61, a day past the month's
        // end, words and empty text all give nullopt.
        EXPECT_EQ(zone.instant_of(c.text), c.when);
    }
}
