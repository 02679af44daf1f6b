// The meter's channels, in the order every output writes them: what each
// reading is called, its unit, whether it is a gauge or a counter, and
// whether each circuit has one, and its base unit. The page, the API, MQTT's
// states and discovery, InfluxDB, /metrics, remote write, standard output
// and the export name their readings from this table; a meter of another register map is this table and its
// decoder (round_values). Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "readings/round_values.h"

namespace pondrel {

enum class ChannelKind {
    Gauge,    // a reading of the moment
    Counter,  // a total that only rises while the meter is the same
};

struct Channel {
    const char* key;   // "voltage"
    const char* unit;  // "V"
    ChannelKind kind;
    bool per_circuit;
    // Its reading in a round: the meter's one (per_circuit false) or each circuit's.
    float RoundValues::*single;
    std::array<float, pondrel_meter::kCircuits> RoundValues::*circuits;
    // Its base unit, as Prometheus names a series ("volts"), and what a
    // reading is multiplied by to be in it.
    const char* base_unit;
    double to_base;
};

inline constexpr std::array<Channel, 4> kChannels{{
    {"voltage", "V", ChannelKind::Gauge, false, &RoundValues::voltage, nullptr, "volts", 1},
    {"current", "A", ChannelKind::Gauge, true, nullptr, &RoundValues::current, "amperes", 1},
    {"power", "W", ChannelKind::Gauge, true, nullptr, &RoundValues::power, "watts", 1},
    {"energy", "kWh", ChannelKind::Counter, true, nullptr, &RoundValues::energy, "joules", 3.6e6},
}};

// The channel `key` names ("energy"): a writer that needs one by name takes
// it so, never by its place in the table. A name the table lacks fails to
// compile where the channel is a constant.
constexpr const Channel& channel_named(std::string_view key) {
    for (const Channel& channel : kChannels) {
        if (std::string_view(channel.key) == key) return channel;
    }
    throw std::invalid_argument("no channel of that name");
}

// How many readings a round has of `channel`: 1, or one a circuit.
constexpr std::size_t readings_of(const Channel& channel) {
    return channel.per_circuit ? static_cast<std::size_t>(pondrel_meter::kCircuits) : 1;
}

// "voltage_V", "current_A": a channel's field (an array of the circuits'
// readings where it is per circuit).
inline std::string field_name(const Channel& channel) {
    return std::string(channel.key) + "_" + channel.unit;
}
// "current3_A": circuit `n`'s (1 to 18) reading of a per-circuit channel as
// a column or field of its own; the meter's one as field_name().
inline std::string circuit_field_name(const Channel& channel, int n) {
    if (!channel.per_circuit) return field_name(channel);
    return std::string(channel.key) + std::to_string(n) + "_" + channel.unit;
}

// The series of a channel on /metrics and in remote write, in its base
// unit: "pondrel_voltage_volts"; a counter's as the energy rule books it,
// "pondrel_energy_joules_total".
inline std::string metric_name(const Channel& channel) {
    return std::string("pondrel_") + channel.key + "_" + channel.base_unit +
           (channel.kind == ChannelKind::Counter ? "_total" : "");
}
// A counter's own reading as the meter shows it: "pondrel_energy_reading_joules".
inline std::string reading_metric_name(const Channel& channel) {
    return std::string("pondrel_") + channel.key + "_reading_" + channel.base_unit;
}

}  // namespace pondrel
