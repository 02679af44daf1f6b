// What a site's file says of its energy, read by energy's own reader into
// the types its reports use: [site]'s `time_zone`, the [[tariff]] sections
// (prices by time of day in [[tariff.window]], or a `prices_file` of spot
// prices) and the [[group]] sections (circuits of the site's meters reported
// together), each in force from its `from`. Every error is said through the
// file's FileErrors with its line, and a section in error is left out.
// Written back with every default filled in by write_energy_sections().
// Pure but for reading prices files; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "config/config_reading.h"
#include "energy/energy_report.h"

namespace pondrel {

// A group of circuits reported together: `circuits` as written ("m1:1-6"),
// and read: each meter's name with a circuit (1-18), in the file's order.
// A later `from` of the same name takes over from that local day, as a
// tariff does: past periods keep the circuits they had.
struct GroupConfig {
    std::string name;
    std::vector<std::string> circuits_text;
    std::vector<std::pair<std::string, int>> circuits;
    std::string tariff;  // "": the first [[tariff]]
    std::string from;    // "YYYY-MM-DD", "": from the start
    // The unit id another system reads the group's total by from
    // [modbus_server] (1-247); none: not served.
    std::optional<int> unit_id;
    std::size_t file_line = 0;  // of its [[group]] in the file, for messages
};

// Each group's name once, with the circuits in force on local day
// `yyyy_mm_dd` (a name none of whose versions is in force yet: its first).
std::vector<GroupConfig> groups_in_force(const std::vector<GroupConfig>& groups, const std::string& yyyy_mm_dd);

// The report's groups of `groups`: each name once, its versions in the order
// of their days, its circuits by the index of their meter in `meter_index`
// (a meter it does not name is left out).
std::vector<ReportGroup> report_groups(const std::vector<GroupConfig>& groups,
                                       const std::map<std::string, std::size_t>& meter_index);

// [site]'s `time_zone` read through `site`: its IANA name; "" when not given
// (the machine's zone) or unknown (an error).
std::string read_time_zone(ConfigTable& site);

// The [[tariff]] sections of `node` (the file's "tariff"; null: none), in the
// file's order; a name given twice with one `from` is an error.
std::vector<Tariff> read_tariffs(const toml::node* node, FileErrors& errors);

// Whether `tariffs` has one named `name`; their names once each, quoted
// ("'day', 'night'", or "none"), for a message naming a missing one.
bool has_tariff(const std::vector<Tariff>& tariffs, const std::string& name);
std::string tariff_names(const std::vector<Tariff>& tariffs);

// The [[group]] sections of `node` (the file's "group"; null: none): circuits
// of the meters `meter_lines` names (with the line of each one's section),
// tariffs of `tariffs`. A circuit in two groups in force at once is allowed
// and said: a warning "PATH:LINE: ..." added to `warnings`.
std::vector<GroupConfig> read_groups(const toml::node* node, FileErrors& errors,
                                     const std::map<std::string, std::size_t>& meter_lines,
                                     const std::vector<Tariff>& tariffs, const std::string& path,
                                     std::vector<std::string>& warnings);

// `groups` and `tariffs` as [[group]] and [[tariff]] sections of `document`.
void write_energy_sections(const std::vector<GroupConfig>& groups, const std::vector<Tariff>& tariffs,
                           toml::table& document);

}  // namespace pondrel
