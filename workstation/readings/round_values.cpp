/*
 * Turns the record the meter driver stored into numbers and text. A record is accepted only when
 * its size equals Pondrel_Data_t exactly, and it is then copied byte for byte into one.
 * round_values copies the voltage and each circuit's current, power and energy out of it.
 * record_disagreement checks the record's own data id and stamped time against its row's.
 * reading_text and reading_text_or_special write a float as text.
 */
#include "readings/round_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>

#include "pondrel_data.h"

namespace pondrel {

std::string reading_text(float value) {
    if (!std::isfinite(value)) return "";
    char text[32];
    // With no format or precision given, to_chars writes the shortest decimal that reads back as
    // the same float, and 32 chars are room enough for any float.
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

std::string reading_text_or_special(float value) {
    if (std::isfinite(value)) return reading_text(value);
    // NaN is tested first because every comparison with NaN is false; the sign then picks "inf" or
    // "-inf".
    return std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
}

std::optional<RoundValues> round_values(const std::vector<unsigned char>& record) {
    Pondrel_Data_t data{};
    if (record.size() != sizeof data) return std::nullopt;
    // The bytes are copied into a real Pondrel_Data_t rather than read through a pointer of
    // another type.
    std::memcpy(&data, record.data(), sizeof data);
    RoundValues values;
    values.voltage = data.voltage;
    for (int n = 0; n < kPondrelCircuits; ++n) {
        values.current[n] = data.current[n];
        values.power[n] = data.power[n];
        values.energy[n] = data.energy[n];
    }
    return values;
}

std::string record_disagreement(const std::vector<unsigned char>& record, std::int64_t data_id,
                                boost::posix_time::ptime saved_at) {
    Pondrel_Data_t data{};
    if (record.size() != sizeof data) return "";
    std::memcpy(&data, record.data(), sizeof data);
    // The id is checked before the time, so a record that differs in both is reported by its id.
    if (static_cast<std::int64_t>(data.data_id) != data_id) {
        return "its record holds data id " + std::to_string(data.data_id) + ", not the row's " +
               std::to_string(data_id);
    }
    // A special time (not-a-date-time) has no date to compare, so only the id is checked.
    if (saved_at.is_special()) return "";
    const Pondrel_Time_t t = data.record_time;
    const auto date = saved_at.date();
    const auto time = saved_at.time_of_day();
    // The comparison is to the whole second, because the record stamps no fraction: a row at
    // 13:20:05.400 agrees with a record stamped 13:20:05.
    if (t.year != date.year() || t.month != date.month() || t.day != date.day() || t.hour != time.hours() ||
        t.minute != time.minutes() || t.second != time.seconds()) {
        char stamped[32];
        std::snprintf(stamped, sizeof stamped, "%04u-%02u-%02uT%02u:%02u:%02u", static_cast<unsigned>(t.year),
                      static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                      static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
        // Boost writes "2026-12-10T13:20:05.400000"; the first 19 chars drop the fraction, giving
        // the form the record's stamp was just written in.
        return std::string("its record is stamped ") + stamped + ", not the row's " +
               boost::posix_time::to_iso_extended_string(saved_at).substr(0, 19);
    }
    return "";
}

}  // namespace pondrel
