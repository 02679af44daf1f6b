// The site's figures for Prometheus, as an output of completed rounds and a
// collectable of the scrape: each meter's latest readings (in base units:
// volts, amperes, watts, joules), whether it is up, its rounds, their
// durations and its failures by reason; each line's state; what waits for
// the history and the broker. Where a meter stands is the site's tracker's
// (MeterStates, fed each round before this); this keeps only the rounds'
// durations, the lines' states and the groups' energy. A scrape never waits
// for a line. A stale meter (is_stale(): no
// completed round within its stale_after_s) shows no readings, only pondrel_up 0.
// Every series, its own and other outputs' figures, carries the label `site`
// once the site has a name.
//
// Threads: rounds and line states come from the lines' threads, scrapes
// from the HTTP server's, set_site from the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>

#include "site/meter_states.h"
#include "site/outputs.h"

namespace pondrel {

class SiteMetrics : public RoundOutput, public prometheus::Collectable {
public:

    // `states` is the site's tracker, which outlives this.
    explicit SiteMetrics(const MeterStates& states);

    // A group of circuits: its name, and each member's meter name and circuit (1-18).
    struct GroupMembers {
        std::string name;
        std::vector<std::pair<std::string, int>> circuits;
    };
    // The lines and groups configured (the meters are the tracker's): each
    // has its series from the start; a group kept over a reload keeps its
    // energy counter.
    void set_site(const std::vector<std::string>& lines, const std::vector<GroupMembers>& groups = {});
    // The collector's name ([site] name): the label `site` of every series; none while "".
    void set_site_name(std::string name);
    // Where the figures of what waits come from (called during a scrape).
    void set_waiting(std::function<double()> history, std::function<double()> broker);
    // Another destination's stored rounds not yet taken, as gauge `family`.
    void add_waiting(std::string family, std::string help, std::function<double()> waiting);
    // Another output's own figures, collected with these at each scrape.
    void add_figures(std::shared_ptr<prometheus::Collectable> figures);

    void write(const CompletedRound& round) override;
    void line_state(const std::string& line, bool up) override;

    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    // A meter's round durations, a histogram.
    struct Durations {
        std::uint32_t data_id = 0;           // of the meter they were timed for
        std::vector<std::uint64_t> buckets;  // not cumulative
        std::uint64_t count = 0;
        double sum = 0;
    };

    struct Group {
        GroupMembers members;
        double energy_kwh = 0;  // booked since this program started, by the energy rule
    };

    const MeterStates& states_;
    mutable std::mutex mutex_;
    std::map<std::string, Durations> durations_;  // by meter name
    std::map<std::string, bool> lines_;
    std::map<std::string, Group> groups_;
    std::function<double()> history_waiting_;
    std::function<double()> broker_waiting_;
    struct Waiting {
        std::string family;
        std::string help;
        std::function<double()> count;
    };
    std::vector<Waiting> other_waiting_;
    std::vector<std::shared_ptr<prometheus::Collectable>> other_figures_;
    std::string site_name_;
};

}  // namespace pondrel
