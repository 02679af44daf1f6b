/*
 * Turns one stored round into InfluxDB line-protocol text in three forms. influx_point makes one
 * wide point with every channel as a field. influx_circuit_points makes one point per circuit that
 * also repeats the meter-wide readings. influx_group_point makes a group's summed power and
 * energy. All three escape tag values through tag() and drop readings that are not finite. Each
 * returns an empty string when no field would remain, so callers can simply concatenate the
 * results. Which readings exist comes from kChannels: per-circuit channels index an array member,
 * the others a single member.
 */
#include "influxdb/influx_point.h"

#include <cmath>
#include <cstdio>

#include "readings/channels.h"

namespace pondrel {

namespace {

// A tag value with the characters the line protocol gives a meaning escaped.
std::string tag(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == ',' || c == ' ' || c == '=' || c == '\\') escaped += '\\';
        escaped += c == '\n' ? ' ' : c;
    }
    return escaped;
}

// Adds the field NAME=reading to `fields`; nothing for a reading that is not
// a finite number (the protocol has no NaN).
void add_field(std::string& fields, const std::string& name, float value) {
    if (!std::isfinite(value)) return;
    // Fields are separated by commas, so the first field added gets none.
    if (!fields.empty()) fields += ',';
    fields += name;
    fields += '=';
    fields += reading_text(value);
}

}  // namespace

std::string influx_group_point(const std::string& group, const std::string& meter, double power_w, double energy_kwh,
                               std::int64_t unix_ns, const std::string& site) {
    std::string fields;
    // Group sums are doubles printed with %.9g, while meter readings go through reading_text.
    for (const auto& [name, value] : {std::make_pair("power_W", power_w), std::make_pair("energy_kWh", energy_kwh)}) {
        if (!std::isfinite(value)) continue;
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", value);
        fields += (fields.empty() ? "" : ",") + std::string(name) + "=" + text;
    }
    // A group point is written only when it has both a group tag and at least one field.
    if (fields.empty() || group.empty()) return "";
    return "pondrel_group,group=" + tag(group) + (meter.empty() ? std::string() : ",meter=" + tag(meter)) +
           (site.empty() ? std::string() : ",site=" + tag(site)) + " " + fields + " " + std::to_string(unix_ns) + "\n";
}

std::string influx_circuit_points(const std::string& meter, std::int64_t data_id, const RoundValues& values,
                                  std::int64_t unix_ns, const std::string& site,
                                  const std::vector<std::string>& circuit_names) {
    std::string out;
    // This reserves about 160 bytes for each of the 18 circuit lines.
    out.reserve(18 * 160);
    // The time and the line feed are the same for every circuit line, so they are built once.
    const std::string time = " " + std::to_string(unix_ns) + "\n";
    // The meter's own readings go with each circuit's.
    std::string meters_fields;
    for (const Channel& channel : kChannels) {
        if (!channel.per_circuit) add_field(meters_fields, field_name(channel), values.*channel.single);
    }
    // The circuit tag counts from 1 while circuit_names counts from 0: circuit 3's name is
    // circuit_names[2].
    for (int n = 0; n < pondrel_meter::kCircuits; ++n) {
        const auto i = static_cast<std::size_t>(n);
        std::string fields = meters_fields;
        for (const Channel& channel : kChannels) {
            if (channel.per_circuit) add_field(fields, field_name(channel), (values.*channel.circuits)[i]);
        }
        // meters_fields is copied into every circuit, so one finite meter-wide reading is enough
        // to give all 18 lines; a circuit is skipped only when every field is not finite.
        if (fields.empty()) continue;
        out += "pondrel_circuit,";
        if (!meter.empty()) out += "meter=" + tag(meter) + ",";
        out += "data_id=" + std::to_string(data_id) + ",circuit=" + std::to_string(n + 1);
        // A name list shorter than 18 simply leaves the later circuits without a circuit_name tag.
        if (i < circuit_names.size() && !circuit_names[i].empty()) out += ",circuit_name=" + tag(circuit_names[i]);
        if (!site.empty()) out += ",site=" + tag(site);
        out += " " + fields + time;
    }
    return out;
}

std::string influx_point(const std::string& meter, std::int64_t data_id, const RoundValues& values,
                         std::int64_t unix_ns, const std::string& site) {
    std::string fields;
    fields.reserve(1500);
    for (const Channel& channel : kChannels) {
        if (!channel.per_circuit) {
            add_field(fields, field_name(channel), values.*channel.single);
            continue;
        }
        // Per-circuit field names come from circuit_field_name with n counted from 1, while the
        // value array is indexed from n - 1.
        for (int n = 1; n <= pondrel_meter::kCircuits; ++n) {
            add_field(fields, circuit_field_name(channel, n), (values.*channel.circuits)[static_cast<std::size_t>(n - 1)]);
        }
    }
    // Because of this check, a round whose readings are all non-finite produces no line at all
    // rather than a point without fields.
    if (fields.empty()) return "";
    // A tag's value is never empty: a row of a history older than its
    // meters' names goes without the tag (as InfluxDB reads an empty one).
    return "pondrel," + (meter.empty() ? std::string() : "meter=" + tag(meter) + ",") + "data_id=" +
           std::to_string(data_id) + (site.empty() ? std::string() : ",site=" + tag(site)) + " " + fields + " " +
           std::to_string(unix_ns) + "\n";
}

}  // namespace pondrel
