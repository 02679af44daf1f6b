// What the site adds to the points InfluxDB is sent: its name (the tag
// site of every point, see site()) and its groups: for each stored round of a
// meter, a point per group with circuits on that meter (their power and
// their counters summed, see influx_group_point), by the circuits in force
// on the round's local day. A dashboard sums a group's points over its
// meters. The groups are set at the start and after each reload (set());
// points() from the destination's sending threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "energy/site_calendar.h"
#include "readings/round_values.h"
#include "site/site_config.h"

namespace pondrel {

class GroupShares {
public:
    // `time_zone` as [site] time_zone ("": the machine's); `site` as [site]
    // name; each meter's circuit names by its name (`circuits`).
    void set(std::vector<GroupConfig> groups, std::string time_zone, std::string site = "",
             std::map<std::string, std::vector<std::string>> circuit_names = {});
    // The site's name, the tag of every point.
    std::string site();
    // Meter `meter`'s circuit names as configured (none where unnamed).
    std::vector<std::string> circuit_names(const std::string& meter);
    // The group points of one meter's round at `unix_s` (its instant) and `unix_ns`.
    std::string points(const std::string& meter, const RoundValues& values, std::int64_t unix_s,
                       std::int64_t unix_ns);

private:
    std::mutex mutex_;
    std::vector<GroupConfig> groups_;
    std::string site_;
    std::map<std::string, std::vector<std::string>> circuit_names_;
    std::optional<SiteZone> zone_;
    // The groups in force on the local day last asked, by meter: each group's
    // name and its circuits (0-17) on that meter.
    std::string day_;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> in_force_;
};

}  // namespace pondrel
