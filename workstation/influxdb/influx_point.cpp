#include "influxdb/influx_point.h"

#include <cmath>
#include <cstdio>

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

}  // namespace

std::string influx_group_point(const std::string& group, const std::string& meter, double power_w, double energy_kwh,
                               std::int64_t unix_ns, const std::string& site) {
    std::string fields;
    for (const auto& [name, value] : {std::make_pair("power_W", power_w), std::make_pair("energy_kWh", energy_kwh)}) {
        if (!std::isfinite(value)) continue;
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", value);
        fields += (fields.empty() ? "" : ",") + std::string(name) + "=" + text;
    }
    if (fields.empty() || group.empty()) return "";
    return "pondrel_group,group=" + tag(group) + (meter.empty() ? std::string() : ",meter=" + tag(meter)) +
           (site.empty() ? std::string() : ",site=" + tag(site)) + " " + fields + " " + std::to_string(unix_ns) + "\n";
}

std::string influx_circuit_points(const std::string& meter, std::int64_t data_id, const RoundValues& values,
                                  std::int64_t unix_ns, const std::string& site,
                                  const std::vector<std::string>& circuit_names) {
    std::string out;
    out.reserve(18 * 160);
    const std::string time = " " + std::to_string(unix_ns) + "\n";
    const std::string voltage = std::isfinite(values.voltage) ? "voltage_V=" + reading_text(values.voltage) : "";
    for (int n = 0; n < pondrel_meter::kCircuits; ++n) {
        const auto i = static_cast<std::size_t>(n);
        std::string fields = voltage;
        for (const auto& [name, value] : {std::make_pair("current_A", values.current[i]),
                                          std::make_pair("power_W", values.power[i]),
                                          std::make_pair("energy_kWh", values.energy[i])}) {
            if (!std::isfinite(value)) continue;
            fields += (fields.empty() ? "" : ",") + std::string(name) + "=" + reading_text(value);
        }
        if (fields.empty()) continue;
        out += "pondrel_circuit,";
        if (!meter.empty()) out += "meter=" + tag(meter) + ",";
        out += "data_id=" + std::to_string(data_id) + ",circuit=" + std::to_string(n + 1);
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
    const auto field = [&](const char* kind, int n, const char* unit, float value) {
        if (!std::isfinite(value)) return;
        if (!fields.empty()) fields += ',';
        fields += kind;
        if (n > 0) fields += std::to_string(n);
        fields += unit;
        fields += '=';
        fields += reading_text(value);
    };
    field("voltage", 0, "_V", values.voltage);
    for (int n = 0; n < pondrel_meter::kCircuits; ++n) field("current", n + 1, "_A", values.current[static_cast<std::size_t>(n)]);
    for (int n = 0; n < pondrel_meter::kCircuits; ++n) field("power", n + 1, "_W", values.power[static_cast<std::size_t>(n)]);
    for (int n = 0; n < pondrel_meter::kCircuits; ++n) field("energy", n + 1, "_kWh", values.energy[static_cast<std::size_t>(n)]);
    if (fields.empty()) return "";
    // A tag's value is never empty: a row of a history older than its
    // meters' names goes without the tag (as InfluxDB reads an empty one).
    return "pondrel," + (meter.empty() ? std::string() : "meter=" + tag(meter) + ",") + "data_id=" +
           std::to_string(data_id) + (site.empty() ? std::string() : ",site=" + tag(site)) + " " + fields + " " +
           std::to_string(unix_ns) + "\n";
}

}  // namespace pondrel
