/*
 * Holds the site's group configuration under one mutex and turns each meter's round into summed
 * group points. set() replaces everything and clears the cached day, so the next points() call
 * rebuilds the list of groups in force. points() rebuilds that list only when the round's local
 * date differs from the date last asked.
 */
#include "influxdb/group_shares.h"

#include <cmath>

#include "influxdb/influx_point.h"

namespace pondrel {

std::string GroupShares::site() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return site_;
}

std::vector<std::string> GroupShares::circuit_names(const std::string& meter) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = circuit_names_.find(meter);
    // A copy is returned, so the caller keeps nothing that points into the map after the lock is
    // released.
    return found == circuit_names_.end() ? std::vector<std::string>{} : found->second;
}

void GroupShares::set(std::vector<GroupConfig> groups, std::string time_zone, std::string site,
                      std::map<std::string, std::vector<std::string>> circuit_names) {
    const std::lock_guard<std::mutex> lock(mutex_);
    site_ = std::move(site);
    circuit_names_ = std::move(circuit_names);
    groups_ = std::move(groups);
    zone_.emplace(time_zone);
    day_.clear();
}

std::string GroupShares::points(const std::string& meter, const RoundValues& values, std::int64_t unix_s,
                                std::int64_t unix_ns) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Before set() has given any groups and a zone, no group points are made.
    if (groups_.empty() || !zone_) return "";
    const std::string day = zone_->local_date(unix_s);
    // For example, rounds at 23:59 and 00:01 local time fall on different days, so the second one
    // rebuilds the list.
    if (day != day_) {
        in_force_.clear();
        for (const GroupConfig& group : groups_in_force(groups_, day)) in_force_.emplace_back(group.name, group.circuits);
        day_ = day;
    }
    std::string out;
    for (const auto& [name, circuits] : in_force_) {
        double power = 0, energy = 0;
        bool any = false;
        for (const auto& [on, circuit] : circuits) {
            if (on != meter) continue;
            any = true;
            // The circuit number minus one indexes the round's arrays, e.g. circuit 3 reads index
            // 2.
            power += static_cast<double>(values.power[static_cast<std::size_t>(circuit - 1)]);
            energy += static_cast<double>(values.energy[static_cast<std::size_t>(circuit - 1)]);
        }
        // A group with no circuit on this meter produces no point for it.
        if (any) out += influx_group_point(name, meter, power, energy, unix_ns, site_);
    }
    return out;
}

}  // namespace pondrel
