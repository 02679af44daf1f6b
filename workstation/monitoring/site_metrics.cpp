/*
 * Builds the site's figures for /metrics. Collect turns the tracker's MeterStatus snapshot into
 * series for each meter and each circuit. It adds each group's power and energy, the lines'
 * states, the counts from the waiting callbacks and the added collectables, then labels every
 * series with the site's name when one is set. write() runs for each completed round: it fills
 * that meter's duration histogram and adds the energy the round booked to its groups. set_site,
 * line_state and the setters change state under the same mutex_ that Collect holds while
 * assembling.
 */
#include "monitoring/site_metrics.h"

#include <cmath>
#include <limits>

#include <prometheus/metric_family.h>

#include "readings/channels.h"


namespace pondrel {

namespace {

constexpr int kCircuits = pondrel_meter::kCircuits;
// Taken from the channels' table, so the kWh figures below are scaled to joules by the factor
// energy readings use.
constexpr double kJoulesPerKwh = channel_named("energy").to_base;
// Upper bounds in seconds of the round-duration buckets; one more bucket holds rounds above 10 s.
const std::vector<double> kDurationBounds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

using Labels = std::vector<prometheus::ClientMetric::Label>;

prometheus::MetricFamily family(const std::string& name, const char* help, prometheus::MetricType type) {
    prometheus::MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

// Counters set counter.value and every other type sets gauge.value, so the histogram family is
// filled directly in Collect, not through this.
void add(prometheus::MetricFamily& f, Labels labels, double value) {
    prometheus::ClientMetric metric;
    metric.label = std::move(labels);
    if (f.type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    f.metric.push_back(std::move(metric));
}

Labels meter_labels(const MeterIdentity& meter) {
    return {{"data_id", std::to_string(meter.data_id)}, {"meter", meter.name}};
}

// n counts from 0 and the label from 1: n = 0 gives circuit "1".
Labels circuit_labels(const MeterIdentity& meter, int n) {
    return {{"circuit", std::to_string(n + 1)}, {"data_id", std::to_string(meter.data_id)}, {"meter", meter.name}};
}

}  // namespace

SiteMetrics::SiteMetrics(const MeterStates& states) : states_(states) {}

// Groups and lines are rebuilt from the new site. A group that keeps its name keeps its energy, a
// new one starts at 0, and removed ones are dropped.
void SiteMetrics::set_site(const std::vector<std::string>& lines, const std::vector<GroupMembers>& groups) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, Group> next_groups;
    for (const GroupMembers& members : groups) {
        const auto kept = groups_.find(members.name);
        next_groups[members.name] = {members, kept != groups_.end() ? kept->second.energy_kwh : 0.0};
    }
    groups_.swap(next_groups);
    std::map<std::string, bool> next_lines;
    for (const std::string& line : lines) {
        const auto kept = lines_.find(line);
        // A new line counts as down until line_state reports it.
        next_lines[line] = kept != lines_.end() && kept->second;
    }
    lines_.swap(next_lines);
}

void SiteMetrics::set_waiting(std::function<double()> history, std::function<double()> broker) {
    std::lock_guard<std::mutex> lock(mutex_);
    history_waiting_ = std::move(history);
    broker_waiting_ = std::move(broker);
}

void SiteMetrics::add_waiting(std::string family, std::string help, std::function<double()> waiting) {
    std::lock_guard<std::mutex> lock(mutex_);
    other_waiting_.push_back({std::move(family), std::move(help), std::move(waiting)});
}

void SiteMetrics::write(const CompletedRound& round) {
    // The tracker took this round just before: what it booked.
    const std::shared_ptr<const MeterRound> taken = states_.last(round.meter->name);
    std::lock_guard<std::mutex> lock(mutex_);
    Durations& durations = durations_[round.meter->name];
    // The histogram restarts for a meter seen for the first time, or for a name that a reload gave
    // to another data id.
    if (durations.buckets.empty() || durations.data_id != round.meter->data_id) {
        durations = {round.meter->data_id, std::vector<std::uint64_t>(kDurationBounds.size() + 1), 0, 0};
    }
    std::size_t bucket = 0;
    while (bucket < kDurationBounds.size() && round.duration_s > kDurationBounds[bucket]) ++bucket;
    ++durations.buckets[bucket];
    ++durations.count;
    durations.sum += round.duration_s;
    // The duration is counted for every round, but energy only when the tracker's last round is
    // this one (same saved_at). Otherwise the round's booked energy would not be the one read.
    if (!taken || taken->saved_at != round.saved_at) return;
    for (auto& [name, group] : groups_) {
        for (const auto& [member, circuit] : group.members.circuits) {
            // Group circuits count from 1; a number outside 1 to kCircuits adds nothing.
            if (member == round.meter->name && circuit >= 1 && circuit <= kCircuits) {
                group.energy_kwh += taken->booked_kwh[static_cast<std::size_t>(circuit - 1)];
            }
        }
    }
}

void SiteMetrics::line_state(const std::string& line, bool up) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_[line] = up;
}

std::vector<prometheus::MetricFamily> SiteMetrics::Collect() const {
    using prometheus::MetricType;
    // The readings' series are named by the channels' table.
    constexpr const Channel& voltage_channel = channel_named("voltage");
    constexpr const Channel& current_channel = channel_named("current");
    constexpr const Channel& power_channel = channel_named("power");
    constexpr const Channel& energy_channel = channel_named("energy");
    auto voltage = family(metric_name(voltage_channel), "Supply voltage of the meter", MetricType::Gauge);
    auto current = family(metric_name(current_channel), "Current of a circuit", MetricType::Gauge);
    auto power = family(metric_name(power_channel), "Active power of a circuit", MetricType::Gauge);
    auto energy = family(metric_name(energy_channel),
                         "Energy a circuit used: from the meter's reading when first seen, adding what each reading "
                         "booked (nothing for a counter that went back or jumped)",
                         MetricType::Counter);
    auto reading = family(reading_metric_name(energy_channel), "The meter's own energy counter of a circuit, as read",
                          MetricType::Gauge);
    auto rejected = family("pondrel_energy_rejected_total",
                           "Energy readings not taken: not a number, or lower than the last taken",
                           MetricType::Counter);
    auto up = family("pondrel_up",
                     "1 while the meter is not stale: a round completed within twice its interval, its line's "
                     "timeout and a second (labelled with the line it is polled on)",
                     MetricType::Gauge);
    auto last = family("pondrel_last_round_timestamp_seconds", "When the meter's last round completed",
                       MetricType::Gauge);
    auto duration = family("pondrel_round_duration_seconds", "How long the meter's rounds took",
                           MetricType::Histogram);
    auto rounds = family("pondrel_rounds_total", "Completed rounds of the meter", MetricType::Counter);
    auto failures = family("pondrel_round_failures_total", "Failed round attempts of the meter, by reason",
                           MetricType::Counter);
    auto implausible = family("pondrel_implausible_rounds_total",
                              "Completed rounds whose readings the meter cannot have measured (stored as they came)",
                              MetricType::Counter);
    auto info = family("pondrel_circuit_info", "Always 1: the name the site gives a circuit (join on meter and circuit)",
                       MetricType::Gauge);
    auto line_up = family("pondrel_line_up", "1 while the line is open", MetricType::Gauge);
    auto group_power = family("pondrel_group_power_watts",
                              "Active power of a group of circuits: the sum of its circuits' (while all are current)",
                              MetricType::Gauge);
    auto group_energy = family("pondrel_group_energy_joules_total",
                               "Energy a group of circuits used since pondrel-host started: what its circuits' "
                               "readings booked",
                               MetricType::Counter);
    auto history = family("pondrel_history_pending_records", "Completed rounds not yet in the history",
                          MetricType::Gauge);
    auto broker = family("pondrel_mqtt_pending_rounds", "Stored rounds the MQTT broker has not acknowledged",
                         MetricType::Gauge);

    // A copy taken before mutex_ is locked; by_name points into it for the group sums below.
    const std::vector<MeterStatus> meters = states_.meters();
    std::map<std::string, const MeterStatus*> by_name;
    for (const MeterStatus& meter : meters) by_name[meter.identity.name] = &meter;
    // Each family's series made in place: a scrape of many meters copies none.
    for (auto* f : {&current, &power, &energy, &reading, &rejected, &info}) f->metric.reserve(meters.size() * kCircuits);
    for (auto* f : {&voltage, &up, &last, &duration, &rounds, &implausible}) f->metric.reserve(meters.size());
    failures.metric.reserve(meters.size() * std::size(kRoundFailures));
    std::lock_guard<std::mutex> lock(mutex_);
    for (const MeterStatus& meter : meters) {
        // A meter with no round yet, or a stale one, reads 0 on pondrel_up.
        const bool fresh = meter.last && !meter.stale;
        // Its line beside it, so that a line's alert can stand for its meters'.
        add(up, {{"data_id", std::to_string(meter.identity.data_id)}, {"line", meter.identity.line},
                 {"meter", meter.identity.name}},
            fresh ? 1 : 0);
        // Every circuit's name, whatever its state: a rename changes this
        // series, not the readings' series.
        for (int n = 1; n <= kCircuits; ++n) {
            add(info, {{"circuit", std::to_string(n)}, {"meter", meter.identity.name},
                       {"name", circuit_name(meter.identity, n)}},
                1);
        }
        add(rounds, meter_labels(meter.identity), static_cast<double>(meter.rounds));
        add(implausible, meter_labels(meter.identity), static_cast<double>(meter.implausible));
        if (meter.last) {
            add(last, meter_labels(meter.identity),
                std::chrono::duration<double>(meter.last->wall_at.time_since_epoch()).count());
        }
        for (std::size_t n = 0; n < meter.failures.size(); ++n) {
            Labels labels = meter_labels(meter.identity);
            labels.push_back({"reason", round_failure_name(kRoundFailures[n])});
            add(failures, std::move(labels), static_cast<double>(meter.failures[n]));
        }
        // Timed for this meter (not one of its name before a reload), or none yet.
        const auto timed = durations_.find(meter.identity.name);
        // durations_ is keyed by name, so the data id check keeps a renamed meter's old timings
        // off a new meter of the same name.
        const bool own = timed != durations_.end() && timed->second.data_id == meter.identity.data_id;
        prometheus::ClientMetric histogram;
        histogram.label = meter_labels(meter.identity);
        std::uint64_t cumulative = 0;
        // Prometheus buckets are cumulative and end at +Inf: counts {2, 1, 0, ...} give 2, 3, 3,
        // ..., and the last equals sample_count.
        for (std::size_t b = 0; b <= kDurationBounds.size(); ++b) {
            cumulative += own ? timed->second.buckets[b] : 0;
            histogram.histogram.bucket.push_back(
                {cumulative, b < kDurationBounds.size() ? kDurationBounds[b] : std::numeric_limits<double>::infinity()});
        }
        histogram.histogram.sample_count = own ? timed->second.count : 0;
        histogram.histogram.sample_sum = own ? timed->second.sum : 0;
        duration.metric.push_back(std::move(histogram));
        for (int n = 0; n < kCircuits; ++n) {
            add(rejected, circuit_labels(meter.identity, n),
                static_cast<double>(meter.energy_refused[static_cast<std::size_t>(n)]));
        }
        // meter.last is non-null here because fresh requires it; undecoded or stale rounds add no
        // reading series.
        if (!fresh || !meter.last->decoded) continue;  // old readings are never shown as current
        const RoundValues& v = meter.last->values;
        if (std::isfinite(v.voltage)) add(voltage, meter_labels(meter.identity), v.voltage);
        for (int n = 0; n < kCircuits; ++n) {
            if (std::isfinite(v.current[n])) add(current, circuit_labels(meter.identity, n), v.current[n]);
            if (std::isfinite(v.power[n])) add(power, circuit_labels(meter.identity, n), v.power[n]);
            // The energy counter appears only where the tracker keeps a running total for the
            // circuit.
            if (const auto& kwh = meter.last->energy_kwh[static_cast<std::size_t>(n)]) {
                add(energy, circuit_labels(meter.identity, n), *kwh * kJoulesPerKwh);
            }
            if (std::isfinite(v.energy[n])) {
                add(reading, circuit_labels(meter.identity, n), static_cast<double>(v.energy[n]) * kJoulesPerKwh);
            }
        }
    }
    for (const auto& [name, group] : groups_) {
        add(group_energy, {{"group", name}}, group.energy_kwh * kJoulesPerKwh);
        // Its power only while every member's meter has a current reading of it.
        double watts = 0;
        bool whole = true;
        for (const auto& [member, circuit] : group.members.circuits) {
            const auto found = by_name.find(member);
            const MeterStatus* meter = found != by_name.end() ? found->second : nullptr;
            const bool fresh = meter != nullptr && meter->last && meter->last->decoded && !meter->stale;
            const float w = fresh && circuit >= 1 && circuit <= kCircuits
                                ? meter->last->values.power[static_cast<std::size_t>(circuit - 1)]
                                : std::nanf("");
            whole = whole && std::isfinite(w);
            if (whole) watts += w;
        }
        if (whole) add(group_power, {{"group", name}}, watts);
    }
    for (const auto& [name, open] : lines_) add(line_up, {{"line", name}}, open ? 1 : 0);
    // The callbacks run under mutex_, so they must not call back into this object.
    if (history_waiting_) add(history, {}, history_waiting_());
    if (broker_waiting_) add(broker, {}, broker_waiting_());
    std::vector<prometheus::MetricFamily> families;
    // A family with no series is left out: with no callbacks set, neither pending gauge appears.
    for (auto* f : {&voltage, &current, &power, &energy, &reading, &rejected, &up, &info, &last, &duration, &rounds,
                    &implausible, &failures, &group_power, &group_energy, &line_up, &history, &broker}) {
        if (!f->metric.empty()) families.push_back(std::move(*f));
    }
    // Each added waiting count is always published, one unlabelled gauge per family.
    for (const Waiting& waiting : other_waiting_) {
        auto other = family(waiting.family.c_str(), waiting.help.c_str(), MetricType::Gauge);
        add(other, {}, waiting.count());
        families.push_back(std::move(other));
    }
    // The added collectables are collected under mutex_ and their series get the site label below
    // too.
    for (const auto& figures : other_figures_) {
        for (prometheus::MetricFamily& other : figures->Collect()) families.push_back(std::move(other));
    }
    // The site label is appended to every series of every family, including the added ones.
    if (!site_name_.empty()) {
        for (prometheus::MetricFamily& f : families) {
            for (prometheus::ClientMetric& metric : f.metric) metric.label.push_back({"site", site_name_});
        }
    }
    return families;
}

void SiteMetrics::set_site_name(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    site_name_ = std::move(name);
}

void SiteMetrics::add_figures(std::shared_ptr<prometheus::Collectable> figures) {
    std::lock_guard<std::mutex> lock(mutex_);
    other_figures_.push_back(std::move(figures));
}

}  // namespace pondrel
