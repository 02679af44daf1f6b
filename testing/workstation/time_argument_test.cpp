// pondrel-history's --since and --until: local times, UTC and offsets, and
// what is refused; the text a row's local time is stored as.
#include <cstdlib>
#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "readings/local_time.h"

using namespace pondrel;

TEST(TimeArgument, ReadsLocalUtcAndOffsetTimesAndRefusesTheRest) {
    setenv("TZ", "CST-8", 1);  // eight hours east of UTC, no daylight saving
    tzset();
    const std::time_t noon_utc = 1796904000;  // 2026-12-10T12:00:00Z
    const struct {
        const char* text;
        std::optional<std::time_t> when;
    } cases[] = {
        {"2026-12-10T12:00:00Z", noon_utc},
        {"2026-12-10T12:00Z", noon_utc},
        {"2026-12-10T20:00", noon_utc},
        {"2026-12-10 20:00:00", noon_utc},
        {"2026-12-10T14:00+02:00", noon_utc},
        {"2026-12-10T07:30-04:30", noon_utc},
        {"2026-12-11", noon_utc + 4 * 3600},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-02-29", std::nullopt},
        {"2026-04-31T10:00Z", std::nullopt},
        {"2026-12-10T25:00", std::nullopt},
        {"2026-12-10T12:00+0200", std::nullopt},
        {"2026-12-10T12:00:00Zjunk", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_time_argument(c.text), c.when);
    }
}

TEST(TimeArgument, AnInstantIsShownWithTheOffsetOfItsZone) {
    setenv("TZ", "CST-8", 1);
    tzset();
    EXPECT_EQ(iso_with_offset(1796904000), "2026-12-10T20:00:00+08:00");
    EXPECT_EQ(instant_of_local("2026-12-10T20:00:00"), std::optional<std::time_t>(1796904000));
    EXPECT_FALSE(instant_of_local("2026-12-10 20:00").has_value());
}

// Rows stored before keep their text: the same bytes as Boost's ISO form
// of the whole second, which readers and the repairs compare.
TEST(StoredLocalText, IsTheIsoTextOfTheWholeSecondAsRowsStoredBeforeHaveIt) {
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    for (const ptime& local :
         {time_from_string("2026-12-10 13:20:05"), time_from_string("2026-12-10 13:20:05.999"),
          time_from_string("2026-01-01 00:00:00"), time_from_string("2026-03-29 23:59:59.5"),
          time_from_string("1400-01-01 00:00:00"), time_from_string("9999-12-31 23:59:59.999999"),
          ptime(boost::posix_time::not_a_date_time), ptime(boost::posix_time::pos_infin),
          ptime(boost::posix_time::neg_infin)}) {
        const ptime whole =
            local.is_special() ? local : ptime(local.date(), boost::posix_time::seconds(local.time_of_day().total_seconds()));
        EXPECT_EQ(stored_local_text(local), boost::posix_time::to_iso_extended_string(whole)) << local;
    }
    EXPECT_EQ(stored_local_text(time_from_string("2026-02-03 04:05:06.7")), "2026-02-03T04:05:06");
}

