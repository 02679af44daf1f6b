/*
 * Compares the configuration in force with the newly read one, first by line and then, on lines
 * that go on unchanged, by meter, deciding equality with the configs' operator==. It touches
 * nothing and only fills a ReloadPlan.
 */
#include "site/reload_plan.h"

#include <algorithm>

namespace pondrel {

namespace {

// Keyed by name, so the meter lists come out in name order; emplace keeps the first of a repeated
// name.
std::map<std::string, MeterConfig> meters_of(const SiteConfig& config, const std::string& line) {
    std::map<std::string, MeterConfig> found;
    for (const MeterConfig& meter : config.meters) {
        if (meter.line == line) found.emplace(meter.name, meter);
    }
    return found;
}

}  // namespace

ReloadPlan plan_reload(const SiteConfig& running, const std::vector<std::string>& running_lines,
                       const SiteConfig& next) {
    ReloadPlan plan;
    std::set<std::string> going_on;
    for (const std::string& name : running_lines) {
        const LineConfig* now = next.line(name);
        const LineConfig* was = running.line(name);
        // A line missing from either configuration, or whose settings differ, stops; only a
        // running, unchanged line goes on.
        if (now == nullptr || was == nullptr || !(*now == *was)) {
            plan.lines_stopped.push_back(name);
        } else {
            going_on.insert(name);
        }
    }
    for (const LineConfig& line : next.lines) {
        // Every line of the new file that does not go on starts, including one configured before
        // but not running.
        if (going_on.count(line.name) == 0) {
            plan.lines_started.push_back(line.name);
            continue;
        }
        const auto had = meters_of(running, line.name);
        const auto wanted = meters_of(next, line.name);
        for (const auto& [name, meter] : had) {
            const auto now = wanted.find(name);
            // A changed meter appears both here and in meters_started, so it is restarted.
            if (now == wanted.end() || !(now->second == meter)) plan.meters_stopped[line.name].push_back(name);
        }
        for (const auto& [name, meter] : wanted) {
            const auto before = had.find(name);
            if (before == had.end() || !(before->second == meter)) plan.meters_started[line.name].push_back(name);
        }
    }
    return plan;
}

}  // namespace pondrel
