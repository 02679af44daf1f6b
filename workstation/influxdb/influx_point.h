// A round as one InfluxDB line-protocol point: measurement pondrel, tags
// meter and data_id, fields voltage_V, currentN_A, powerN_W, energyN_kWh
// (a reading that is not a finite number is left out: the protocol has no
// NaN), each the shortest decimal that reads back as the meter's float, and
// the time in nanoseconds. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

#include <vector>

#include "readings/round_values.h"

namespace pondrel {

// Ends in a line feed; "" when no reading is a finite number. Tags meter
// (unless ""), data_id and site (unless "").
std::string influx_point(const std::string& meter, std::int64_t data_id, const RoundValues& values,
                         std::int64_t unix_ns, const std::string& site = "");

// One round as a point a circuit: measurement pondrel_circuit, tags meter
// (unless ""), data_id, circuit (1-18), circuit_name (unless "") and site
// (unless ""), fields voltage_V, current_A, power_W, energy_kWh (each left
// out when not a finite number; a circuit with none, left out). Each ends in
// a line feed. `circuit_names`: the meter's, "" or missing where unnamed.
std::string influx_circuit_points(const std::string& meter, std::int64_t data_id, const RoundValues& values,
                                  std::int64_t unix_ns, const std::string& site,
                                  const std::vector<std::string>& circuit_names);

// A group's share of one meter's round: measurement pondrel_group, tags
// group, meter and site (unless ""), fields power_W and energy_kWh (the sums over the group's
// circuits on that meter, to 9 significant digits; one that is not a
// finite number is left out). "" when neither is.
std::string influx_group_point(const std::string& group, const std::string& meter, double power_w, double energy_kwh,
                               std::int64_t unix_ns, const std::string& site = "");

}  // namespace pondrel
