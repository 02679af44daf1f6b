/*
 * Converts between local wall-clock times, held as text or as a boost ptime, and Unix instants
 * with explicit UTC offsets. When an offset is known, it is applied with timegm and gmtime_r, so
 * the result does not depend on the process's time zone. Without one, mktime and localtime_r
 * consult the local zone and its daylight-saving rules. Stored times are parsed strictly and
 * checked against real calendar dates before any conversion, and ISO output always carries the
 * offset as +HH:MM or -HH:MM.
 */
#include "readings/local_time.h"

#include <cstdio>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>

namespace pondrel {

std::int64_t unix_time_of(boost::posix_time::ptime local, int utc_offset_s) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // A local time one hour after the epoch at offset 3600 gives 3600 - 3600 = 0.
    return (local - epoch).total_seconds() - utc_offset_s;
}

std::string stored_local_text(const boost::posix_time::ptime& local) {
    // Special values (not a date, the infinities) have no fields to format, so boost's own text is
    // returned.
    if (local.is_special()) return boost::posix_time::to_iso_extended_string(local);
    const auto date = local.date().year_month_day();
    const auto time = local.time_of_day();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(date.year),
                  static_cast<int>(date.month), static_cast<int>(date.day), static_cast<int>(time.hours()),
                  static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
    return text;
}

int utc_offset_at(boost::posix_time::ptime local) {
    std::tm fields = boost::posix_time::to_tm(local);
    // -1 lets mktime decide whether daylight saving applies at that local time.
    fields.tm_isdst = -1;
    const std::time_t instant = std::mktime(&fields);
    // A time mktime cannot represent gets offset 0.
    if (instant == static_cast<std::time_t>(-1)) return 0;
    std::tm back{};
    localtime_r(&instant, &back);
    return static_cast<int>(back.tm_gmtoff);
}

namespace {

// Calendar fields as the C library takes them; nothing when out of range.
std::optional<std::tm> fields_of(int year, int month, int day, int hour, int minute, int second) {
    // A second of 60 is allowed for a leap second.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // A day the month has (the 30th of February is no date).
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is a leap year, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return fields;
}

std::optional<std::time_t> local_instant(int year, int month, int day, int hour, int minute, int second) {
    std::optional<std::tm> fields = fields_of(year, month, day, hour, minute, second);
    if (!fields) return std::nullopt;
    fields->tm_isdst = -1;
    const std::time_t instant = std::mktime(&*fields);
    // -1 is also a real instant, one second before the epoch, so it counts as a failure only on
    // dates other than the last day before the epoch.
    if (instant == static_cast<std::time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) return std::nullopt;
    return instant;
}

// The calendar fields of a stored time, "YYYY-MM-DDTHH:MM:SS" (or with a
// space); nothing for any other text.
std::optional<std::tm> stored_fields(const std::string& saved_at) {
    int year, month, day, hour, minute, second;
    char sep;
    int used = 0;
    // %n checks that the whole text was consumed, so trailing characters such as a zone or a
    // fraction are rejected.
    if (std::sscanf(saved_at.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &sep, &hour, &minute, &second,
                    &used) != 7 ||
        static_cast<std::size_t>(used) != saved_at.size() || (sep != 'T' && sep != ' ')) {
        return std::nullopt;
    }
    return fields_of(year, month, day, hour, minute, second);
}

}  // namespace

std::optional<std::time_t> instant_of_local(const std::string& saved_at) {
    const std::optional<std::tm> fields = stored_fields(saved_at);
    if (!fields) return std::nullopt;
    return local_instant(fields->tm_year + 1900, fields->tm_mon + 1, fields->tm_mday, fields->tm_hour, fields->tm_min,
                         fields->tm_sec);
}

std::optional<std::time_t> instant_of_stored(const std::string& saved_at, std::optional<int> utc_offset_s) {
    if (!utc_offset_s) return instant_of_local(saved_at);
    std::optional<std::tm> fields = stored_fields(saved_at);
    // Offsets beyond 14 hours either way are refused.
    if (!fields || *utc_offset_s < -14 * 3600 || *utc_offset_s > 14 * 3600) return std::nullopt;
    // timegm reads the fields as UTC, and subtracting the offset gives the instant, so 12:00 at
    // +7200 is 10:00 UTC.
    return timegm(&*fields) - *utc_offset_s;
}

std::string iso_at_offset(std::time_t instant, int utc_offset_s) {
    // Shifting the instant and formatting it as UTC yields the wall clock at that offset.
    const std::time_t shifted = instant + utc_offset_s;
    std::tm at{};
    gmtime_r(&shifted, &at);
    char text[64];
    // The sign is written separately: -5400 gives 90 minutes and "-01:30".
    const int minutes = (utc_offset_s < 0 ? -utc_offset_s : utc_offset_s) / 60;
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", at.tm_year + 1900, at.tm_mon + 1,
                  at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec, utc_offset_s < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return text;
}

std::string iso_with_offset(std::time_t instant) {
    std::tm local{};
    localtime_r(&instant, &local);
    return iso_at_offset(instant, static_cast<int>(local.tm_gmtoff));
}

std::string iso_time_with_offset(const boost::posix_time::ptime& local) {
    if (local.is_special()) return "";
    std::tm fields = boost::posix_time::to_tm(local);
    const int offset = utc_offset_at(local);
    // The local offset is found first; then the fields are read as UTC and shifted by it.
    return iso_at_offset(timegm(&fields) - offset, offset);
}

std::string iso_of_stored(const std::string& saved_at, std::optional<int> utc_offset_s) {
    const auto instant = instant_of_stored(saved_at, utc_offset_s);
    // Text that cannot be parsed is returned as stored.
    if (!instant) return saved_at;
    return utc_offset_s ? iso_at_offset(*instant, *utc_offset_s) : iso_with_offset(*instant);
}

std::string iso_of_stored(const std::string& saved_at, std::optional<int> utc_offset_s, int saved_ms) {
    std::string text = iso_of_stored(saved_at, utc_offset_s);
    constexpr std::size_t kSeconds = 19;  // "YYYY-MM-DDTHH:MM:SS"
    // Milliseconds are inserted only when the 20th character is an offset sign, which the
    // converted form always has; unconverted stored text is returned unchanged.
    if (text.size() <= kSeconds || (text[kSeconds] != '+' && text[kSeconds] != '-')) return text;  // no time
    char millis[8];
    // Clamped to 0 to 999, so exactly three digits are written.
    std::snprintf(millis, sizeof millis, ".%03d", saved_ms < 0 ? 0 : saved_ms > 999 ? 999 : saved_ms);
    return text.insert(kSeconds, millis);
}

std::string iso_of_round(const boost::posix_time::ptime& local, std::optional<int> utc_offset_s) {
    // Without a stored offset, the local zone supplies one.
    if (local.is_special() || !utc_offset_s) return iso_time_with_offset(local);
    std::tm fields = boost::posix_time::to_tm(local);
    return iso_at_offset(timegm(&fields) - *utc_offset_s, *utc_offset_s);
}

int offset_of_collected(const boost::posix_time::ptime& local, std::time_t now) {
    if (local.is_special()) return 0;
    std::tm at_now{};
    localtime_r(&now, &at_now);
    const int offset = static_cast<int>(at_now.tm_gmtoff);
    std::tm fields = boost::posix_time::to_tm(local);
    const std::time_t instant = timegm(&fields) - offset;
    // A time within 5 s of now takes now's offset; any other time looks up the offset in force at
    // that local time.
    if (instant - now <= 5 && now - instant <= 5) return offset;
    return utc_offset_at(local);
}

std::optional<std::time_t> parse_time_argument(const std::string& text) {
    int year, month, day, hour = 0, minute = 0, second = 0;
    int used = 0;
    // Accepts a date, an optional time after T or a space with optional seconds, then nothing, Z,
    // or +HH:MM or -HH:MM.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3) return std::nullopt;
    std::string rest = text.substr(static_cast<std::size_t>(used));
    if (!rest.empty() && (rest[0] == 'T' || rest[0] == ' ')) {
        int clock_used = 0;
        if (std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &hour, &minute, &clock_used) != 2) return std::nullopt;
        rest = rest.substr(1 + static_cast<std::size_t>(clock_used));
        if (!rest.empty() && rest[0] == ':') {
            int seconds_used = 0;
            if (std::sscanf(rest.c_str() + 1, "%2d%n", &second, &seconds_used) != 1) return std::nullopt;
            rest = rest.substr(1 + static_cast<std::size_t>(seconds_used));
        }
    }
    // With no zone given, the time is local and goes through mktime.
    if (rest.empty()) return local_instant(year, month, day, hour, minute, second);
    long offset = 0;
    if (rest != "Z") {
        int oh = 0, om = 0, offset_used = 0;
        if ((rest[0] != '+' && rest[0] != '-') ||
            std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &oh, &om, &offset_used) != 2 ||
            static_cast<std::size_t>(offset_used) + 1 != rest.size() || om > 59 || oh * 60 + om > 14 * 60) {
            return std::nullopt;
        }
        offset = (rest[0] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    }
    std::optional<std::tm> fields = fields_of(year, month, day, hour, minute, second);
    if (!fields) return std::nullopt;
    // For example, T10:00+02:00 gives the instant of 08:00 UTC.
    return timegm(&*fields) - offset;
}

}  // namespace pondrel
