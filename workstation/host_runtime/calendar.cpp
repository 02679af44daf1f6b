/*
 * Converts a Boost time into the framework's calendar fields, then hands both the time and the
 * filled fields to the default host services.
 */
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host_runtime/host_services.h"
#include "kov_time.h"

using pondrel::default_services;

ttime_t get_ttime(boost::posix_time::ptime t) {
    ttime_t out{};
    // A special time (not-a-date-time or an infinity) leaves every field zero.
    if (!t.is_special()) {
        const boost::gregorian::date day = t.date();
        const boost::posix_time::time_duration clock = t.time_of_day();
        out.year = static_cast<std::uint16_t>(day.year());
        out.month = static_cast<std::uint8_t>(day.month().as_number());
        out.day = static_cast<std::uint8_t>(day.day());
        out.hour = static_cast<std::uint8_t>(clock.hours());
        out.minute = static_cast<std::uint8_t>(clock.minutes());
        out.second = static_cast<std::uint8_t>(clock.seconds());
        out.weekday = static_cast<std::uint8_t>(day.day_of_week().as_number());
        // The fraction of the second, e.g. 12:00:01.250 gives 250.
        out.millisecond = static_cast<std::uint16_t>(clock.total_milliseconds() % 1000);
    }
    // No device is involved, so this reaches the fallback services; the built-in ones ignore the
    // call.
    default_services().get_ttime(t, out);
    return out;
}
