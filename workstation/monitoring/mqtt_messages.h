// The messages pondrel-host publishes to an MQTT broker. Pure; any thread.
//   PREFIX/METER/state         a meter's newest round, for Home Assistant (not retained)
//   PREFIX/METER/rounds        every round published, the same JSON, in order (not retained)
//   PREFIX/METER/availability  "online" or "offline" (retained)
//   PREFIX/status              "online", or the last will "offline" (retained)
//   PREFIX/periods             energy so far today, this week, month, year (retained)
//   PREFIX/groups/state        each group's power, from its meters' newest rounds (not retained)
//   DISCOVERY/sensor/pondrel_METER/OBJECT/config
//                              Home Assistant's discovery of each reading (retained)
// METER is the meter's name as a topic level: characters other than letters,
// digits, '_' and '-' become '_'.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "energy/present_periods.h"
#include "readings/round_values.h"
#include "site/outputs.h"

namespace pondrel {

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
};

std::string topic_level(const std::string& meter_name);
std::string state_topic(const std::string& prefix, const MeterIdentity& meter);
std::string rounds_topic(const std::string& prefix, const MeterIdentity& meter);
std::string availability_topic(const std::string& prefix, const MeterIdentity& meter);
std::string status_topic(const std::string& prefix);

// {"round_id":N,"data_id":N,"time":"...","voltage_V":x,"current_A":[18],
// "power_W":[18],"energy_kWh":[18]}. A value that is not finite is null; so
// is each energy whose `energy_taken` is false (refused by the energy guard).
std::string state_payload(std::int64_t round_id, std::uint32_t data_id, const std::string& time,
                          const RoundValues& values,
                          const std::array<bool, pondrel_meter::kCircuits>& energy_taken);

// Home Assistant's discovery of one meter: a device with a sensor per
// reading (voltage, and each circuit's current, power and energy), retained.
// With `removed`, the same topics with empty payloads, which remove them.
// The device is named "SITE METER" after `site` ([site] name), so two
// sites' meters of one name are told apart; METER alone without one. Each
// sensor's template renders nothing for a value that is null (refused or
// not a number), which Home Assistant ignores, keeping the sensor's state.
// Each names pondrel-host and its version as its origin, with
// `support_url` when given.
std::vector<MqttMessage> discovery_messages(const std::string& discovery_prefix, const std::string& prefix,
                                            const MeterIdentity& meter, bool removed = false,
                                            const std::string& site = "",
                                            const std::optional<std::string>& support_url = std::nullopt);

std::string periods_topic(const std::string& prefix);

// {"day":{"start":"2026-12-13T00:00:00+01:00","meters":{"m1":12.5},
// "groups":{"Flat 2":3.25}},"week":{...},"month":{...},"year":{...}}: each
// meter's energy (its circuits together) and each group's so far in the
// present period, kWh, and the period's local start; with `totals`,
// "total":{"meters":{"m1":1234.5},"groups":{...}}: each one's energy booked
// since the statistics began (BookedTotals), never less than before.
std::string periods_payload(const std::vector<PresentPeriod>& periods, const SiteZone& zone,
                            const std::map<std::pair<bool, std::string>, double>* totals = nullptr);

std::string groups_topic(const std::string& prefix);

// {"time":"...","power_W":{"Flat 2":1234.5,"Shop":null}}: each group's
// power, its circuits' in force added from their meters' newest published
// rounds, null where one of its meters has none or is not available, or a
// power is not a number; `time` the newest state's time (null: none yet).
std::string groups_payload(const std::string& time,
                           const std::vector<std::pair<std::string, std::optional<double>>>& power);

// Home Assistant's discovery of the periods' figures: on each meter's device
// and on a device for each group ("SITE GROUP", its id the topic prefix and
// "group" and the group's name as a topic level), sensors "Energy today",
// "Energy this week", "... this month", "... this year" (state class total,
// reset at the period's start); with `totals`, also "Energy" (the total
// since the statistics began: state class total_increasing, for the Energy
// dashboard); on each group's device also "Power" (from PREFIX/groups/state,
// available while that says a number); with `removed`, the same topics emptied.
std::vector<MqttMessage> period_discovery_messages(const std::string& discovery_prefix, const std::string& prefix,
                                                   const std::vector<MeterIdentity>& meters,
                                                   const std::vector<std::string>& groups, bool removed = false,
                                                   const std::string& site = "",
                                                   const std::optional<std::string>& support_url = std::nullopt,
                                                   bool totals = false);

}  // namespace pondrel
