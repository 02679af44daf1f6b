/*
 * Renders one completed round as text for standard output in four forms. json passes the driver's
 * snapshot on, trimmed of trailing line ends. table, readings and influx decode the round's record
 * with readings_of, and give a notice or nothing when the record is not this meter's. The table
 * shows saved_at as wall-clock text; influx turns it into epoch nanoseconds through mktime.
 */
#include "programs/pondrel-host/round_formats.h"

#include "influxdb/influx_point.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <ctime>

#include <boost/date_time/posix_time/conversion.hpp>

#include "readings/json_text.h"
#include "readings/local_time.h"
#include "readings/round_values.h"
#include "pondrel_data.h"

namespace pondrel {

namespace {

std::string local_time_text(const boost::posix_time::ptime& t) {
    // A special ptime such as not-a-date-time gives an empty time line instead of a date.
    if (t.is_special()) return "";
    const auto date = t.date();
    const auto time = t.time_of_day();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(time.hours()),
                  static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
    return text;
}

}  // namespace

std::string json_line(const CompletedRound& round, bool with_meter) {
    std::string snapshot = round.snapshot;
    while (!snapshot.empty() && (snapshot.back() == '\n' || snapshot.back() == '\r')) snapshot.pop_back();
    if (!with_meter) return snapshot + "\n";
    std::string out = "{\"meter\":";
    json_text::string(out, round.meter->name);
    // The snapshot is spliced in unquoted, so it must itself be a JSON value; only the name is
    // quoted, by json_text::string.
    return out + ",\"data_id\":" + std::to_string(round.meter->data_id) + ",\"snapshot\":" + snapshot + "}\n";
}

namespace {

// One table cell: fixed width whatever the float, "nan" for not a number.
std::string cell(double value) {
    char text[32];
    // "nan" is padded to the 11 characters of %11.3f so columns stay aligned. Magnitudes of 1e7 or
    // more switch to %g so the cell keeps its width; for example, 12345678.9 prints as 1.235e+07.
    if (std::isnan(value)) return "        nan";
    if (std::fabs(value) < 1e7) {
        std::snprintf(text, sizeof text, "%11.3f", value);
    } else {
        std::snprintf(text, sizeof text, "%11.4g", value);
    }
    return text;
}

}  // namespace

std::string table_block(const CompletedRound& round, bool with_meter) {
    std::string block;
    if (with_meter) {
        block += "meter " + round.meter->name + " (line " + round.meter->line + ", slave " +
                 std::to_string(round.meter->slave) + ", data id " + std::to_string(round.meter->data_id) + ")\n";
    }
    block += local_time_text(round.saved_at) + "\n";
    const std::optional<RoundValues> record = readings_of(round);
    // A record that does not decode still shows its header and time.
    if (!record) return block + "(not a record of this meter)\n";
    char voltage[48];
    const double volts = record->voltage;
    // Infinite or very large voltages use %g so the fixed-point text stays short.
    std::snprintf(voltage, sizeof voltage, std::isfinite(volts) && std::fabs(volts) < 1e7 ? "voltage %.2f V\n" : "voltage %g V\n",
                  volts);
    block += voltage;
    block += "circuit   current A     power W  energy kWh\n";
    // Every circuit is added, so a single nan circuit makes that total nan.
    double power = 0, energy = 0;
    for (int n = 0; n < kPondrelCircuits; ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "%7d ", n + 1);
        block += number + cell(record->current[n]) + " " + cell(record->power[n]) + " " +
                 cell(record->energy[n]) + "\n";
        power += record->power[n];
        energy += record->energy[n];
    }
    block += "  total             " + cell(power) + " " + cell(energy) + "\n";
    return block;
}

std::string readings_line(const CompletedRound& round) {
    const std::optional<RoundValues> record = readings_of(round);
    // Empty means no line at all for a round whose record does not decode.
    if (!record) return "";
    std::string out = "{\"meter\":";
    // A series name, when set, takes the place of the meter's name.
    json_text::string(out, round.meter->series.empty() ? round.meter->name : round.meter->series);
    out += ",\"data_id\":" + std::to_string(round.meter->data_id) + ",\"time\":\"" +
           iso_of_round(round.saved_at, round.utc_offset_s) + "\",";
    json_text::readings(out, &*record);
    return out + "}\n";
}

std::string influx_line(const CompletedRound& round) {
    const std::optional<RoundValues> record = readings_of(round);
    if (!record) return "";
    // mktime reads saved_at as local time, and tm_isdst -1 lets the C library decide daylight
    // saving. The resulting seconds are scaled to the nanoseconds the line protocol expects.
    std::tm local = boost::posix_time::to_tm(round.saved_at);
    local.tm_isdst = -1;
    const std::time_t instant = std::mktime(&local);
    return influx_point(round.meter->name, round.meter->data_id, *record,
                        static_cast<std::int64_t>(instant) * 1000000000LL);
}

}  // namespace pondrel
