/*
 * Turns meter readings into text and a stored record into its values. reading_text gives the
 * shortest decimal that reads back as the same float. round_values copies a record of exactly
 * Pondrel_Data_t's size into a RoundValues.
 */
#include "history/round_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <boost/date_time/posix_time/conversion.hpp>

#include "history/history.h"
#include "pondrel_data.h"

namespace pondrel {

std::string reading_text(float value) {
    // "" marks a non-finite reading; json_text writes it as null.
    if (!std::isfinite(value)) return "";
    char text[32];
    // Without a precision, to_chars gives the shortest form that round-trips: 0.1f gives "0.1".
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

std::optional<RoundValues> round_values(const std::vector<unsigned char>& record) {
    Pondrel_Data_t data{};
    // A record of any other size gives nullopt.
    if (record.size() != sizeof data) return std::nullopt;
    // Copied rather than cast, since the record's bytes need not be aligned for the struct.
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

}  // namespace pondrel
