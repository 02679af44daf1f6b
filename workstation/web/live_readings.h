// The page's GET /api/v1/meters: the newest readings of every meter of the
// site and how its polling goes, as the site's meter tracker (MeterStates)
// holds them. A meter's status is "waiting" until its first attempt, then
// that of its last attempt: "ok", "failing" (with the reason) or
// "implausible"; it is stale by the site's one rule (is_stale() of its
// identity).
//
// Threads: set_site from the main thread, the JSON from the HTTP server's
// threads. The tracker outlives it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "site/meter_states.h"

namespace pondrel {

class LiveReadings {
public:
    explicit LiveReadings(const MeterStates& states);

    // Each meter's interval (seconds, by name; 0: as often as the line
    // allows), and the site's name.
    void set_site(std::map<std::string, double> intervals_s, const std::string& site = "");
    // The meter named `name`, if configured.
    std::optional<MeterIdentity> meter(const std::string& name) const;

    // {"site", "meters": [{"name", "line", "slave", "data_id", "circuit_names",
    // "interval_s", "status", "reason", "stale", "rounds", "age_s", "time",
    // "voltage_V", "current_A": [18], "power_W": [18], "energy_kWh": [18]}]},
    // in the site's order; readings and times are null before a meter's
    // first round.
    std::string meters_json() const;

private:
    const MeterStates& states_;
    mutable std::mutex mutex_;
    std::map<std::string, double> intervals_s_;
    std::string site_;
};

}  // namespace pondrel
