/*
 * Builds a metering site's running parts and drives them through a fixed order of calls: open()
 * makes everything, start() sets it moving, summary() and tend() serve the service's loop,
 * reload() swaps in another configuration and finish() ends the run once. open() loads the
 * plug-in, makes each meter's driver grouped by its line, opens the lines, the history and the
 * outputs, then gives each line a worker holding its meters, each first handed its newest stored
 * record. Every worker hands a completed round to the history, then the meter states, the
 * program's outputs and the file's outputs. A reload works from a plan of lines and meters to stop
 * and start, so unchanged ones keep polling.
 */
#include "site/site_runtime.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "readings/round_values.h"

namespace pondrel {

// servers_ is declared after seams_, so it is taken from seams_.servers once seams_ holds the
// moved seams; from then on seams_.servers is empty and only servers_ is used.
SiteRuntime::SiteRuntime(SiteConfig config, RunPolicy policy, SiteSeams seams)
    : config_(std::move(config)),
      policy_(policy),
      seams_(std::move(seams)),
      meter_states_(MeterStates::Clock::now, seams_.report),
      servers_(std::move(seams_.servers)) {
    if (!servers_) throw std::invalid_argument("a site's runtime needs the addresses its outputs serve on");
}

SiteRuntime::~SiteRuntime() { stop(); }

// The order is needed: drivers need the plug-in, a line's opening may set its drivers' word order,
// the outputs' gauges read the history, and restoring a meter reads the history before its worker
// gets it. Nothing is started here, so a throw leaves nothing polling.
void SiteRuntime::open() {
    if (!config_.plugin) throw SiteError(SiteError::Cause::Plugin, "the site names no plug-in");
    try {
        plugin_ = std::make_unique<PluginModule>(*config_.plugin);
    } catch (const std::exception& e) {
        throw SiteError(SiteError::Cause::Plugin, e.what());
    }
    // Drivers are grouped by their line's name, each line's in the file's order, and are made
    // before any line opens so its opening can see them.
    std::map<std::string, std::vector<std::unique_ptr<MeterDevice>>> meters;
    for (const MeterConfig& meter : config_.meters) meters[meter.line].push_back(make_meter(meter));
    std::map<std::string, std::unique_ptr<ModbusMaster>> masters;
    // A line that did not open still gets a worker below, made with a null master.
    for (const LineConfig& line : config_.lines) masters[line.name] = open_site_line(line, meters[line.name]);
    // What the line's opening found (a word order) is the running configuration's.
    for (MeterConfig& meter : config_.meters) {
        // Drivers are matched to the configuration by name within the meter's line, so config()
        // then reports the order the opening settled on and whether it was found rather than set.
        for (const auto& device : meters[meter.line]) {
            if (device->config().name != meter.name) continue;
            meter.word_order = device->config().word_order;
            meter.word_order_auto = device->config().word_order_auto;
        }
    }
    // Without a history file the default-made history output stays, so the outputs' gauges, the
    // workers and restore below still have one to call.
    open_history();
    retain_ = retain_policy(config_);
    open_outputs();
    for (const LineConfig& line : config_.lines) {
        auto worker = make_worker(line, std::move(masters[line.name]));
        for (auto& meter : meters[line.name]) {
            // restore needs the history opened above; a history that cannot be read throws a
            // SiteError out of open().
            const bool was_restored = restore(*meter);
            worker->add(std::move(meter), was_restored);
        }
        workers_.push_back(std::move(worker));
    }
}

void SiteRuntime::open_history() {
    if (!config_.history_file) return;
    // Held as a local, the handle keeps the long step going until open_history returns, across any
    // wait for another writer.
    const std::shared_ptr<void> step =
        seams_.long_step ? seams_.long_step("opening history " + *config_.history_file) : nullptr;
    // The reserve is configured in megabytes and passed in bytes: 64 becomes 67,108,864.
    try {
        // Another writer may hold the history a while; a stop ends the wait.
        history_output_ = open_history_output(*config_.history_file, config_.journal_reserve_mb * 1024 * 1024,
                                              seams_.report, seams_.stopping);
    } catch (const std::exception& e) {
        // A failure while a stop is asked for is reported as Stopped, not History, so the program
        // can tell an interrupted wait from a broken history.
        if (seams_.stopping()) {
            throw SiteError(SiteError::Cause::Stopped, "stopped while waiting for history " + *config_.history_file);
        }
        throw SiteError(SiteError::Cause::History, e.what());
    }
}

void SiteRuntime::open_outputs() {
    std::vector<PendingFigure> pending;
    std::vector<std::shared_ptr<prometheus::Collectable>> figures;
    // The lambdas read history_output_ when they are called, so they follow whatever open_history
    // left there.
    OutputSetup setup{config_,
                      seams_.report,
                      [this] { return static_cast<double>(history_output_->waiting()); },
                      [this](std::function<void()> told) { history_output_->when_stored(std::move(told)); },
                      pending,
                      *servers_,
                      meter_states_,
                      figures};
    try {
        for (const OutputKind& kind : seams_.kinds) {
            // A kind whose make returns null adds nothing, so outputs_ holds only made outputs,
            // still in the kinds' order.
            if (auto output = kind.make(setup)) outputs_.push_back(std::move(output));
        }
        // The servers open (binding their addresses) only once every output has been made; a
        // failure there is an Output error.
        servers_->open();
    } catch (const OutputError& e) {
        throw SiteError(e.history ? SiteError::Cause::History : SiteError::Cause::Output, e.what());
    } catch (const std::exception& e) {
        throw SiteError(SiteError::Cause::Output, e.what());
    }
}

// Servers start first, then the meter states and the outputs learn the meters, and the workers
// start last, so no round reaches an output before it knows the site.
void SiteRuntime::start() {
    servers_->start();
    tell_outputs();
    for (auto& output : outputs_) output->start();
    for (auto& worker : workers_) worker->start();
}

// Rebuilt from config_ on each call, so after a reload it reflects the new meters; on_line counts
// the meters sharing this meter's line, so three meters on one line each pass 3 to stale_after_s.
std::vector<MeterIdentity> SiteRuntime::identities() const {
    std::vector<MeterIdentity> meters;
    for (const MeterConfig& meter : config_.meters) {
        // Its line is there: a file naming a missing line is refused when read.
        const LineConfig* line = config_.line(meter.line);
        const auto on_line = static_cast<std::size_t>(std::count_if(
            config_.meters.begin(), config_.meters.end(), [&](const MeterConfig& m) { return m.line == meter.line; }));
        // An empty series falls back to the meter's name, and a line not found gives stale_after_s
        // a default-made LineConfig.
        meters.push_back({meter.name, meter.line, meter.slave, meter.data_id,
                          meter.series.empty() ? meter.name : meter.series,
                          stale_after_s(meter, line != nullptr ? *line : LineConfig{}, on_line),
                          circuit_names_of(meter)});
    }
    return meters;
}

void SiteRuntime::tell_outputs() {
    const std::vector<MeterIdentity> meters = identities();
    meter_states_.set_site(meters);
    for (auto& output : outputs_) output->set_site(config_, meters);
}

// The time shown is the local time at which a call first saw the round count change, not when the
// round completed: rounds going from 41 to 42 before a call at 16:05:03 show "last round 16:05:03"
// until the count moves again.
std::string SiteRuntime::summary() {
    // Answering as the page and the figures judge it: a round not yet stale.
    const int answering = meter_states_.answering();
    const long rounds = meter_states_.rounds();
    if (rounds != rounds_seen_) {
        rounds_seen_ = rounds;
        const auto now = boost::posix_time::second_clock::local_time().time_of_day();
        char at[48];
        std::snprintf(at, sizeof at, "%02d:%02d:%02d", static_cast<int>(now.hours()), static_cast<int>(now.minutes()),
                      static_cast<int>(now.seconds()));
        last_round_at_ = at;
    }
    // The total is the configured meters; each output's non-empty status is appended after "; ".
    std::string said = std::to_string(answering) + " of " + std::to_string(config_.meters.size()) +
                       " meters answering; " + (last_round_at_.empty() ? "no round yet" : "last round " + last_round_at_);
    for (auto& output : outputs_) {
        if (std::string more = output->status(); !more.empty()) said += "; " + more;
    }
    return said;
}

bool SiteRuntime::workers_alive(Clock::duration within) const {
    const auto now = Clock::now();
    return std::all_of(workers_.begin(), workers_.end(),
                       [&](const auto& worker) { return now - worker->last_progress() <= within; });
}

bool SiteRuntime::all_done() const {
    // Without any limit the run is never done; with one and no workers at all, all_of over nothing
    // makes it done at once.
    if (!policy_.rounds && !policy_.once && !policy_.max_failures) return false;
    return std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->all_done(); });
}

// next_prune_ stays unset until the first pruning here, so that one waits for a counted round with
// nothing queued for the history.
void SiteRuntime::tend() {
    if (!retain_.deletes()) return;
    // The first once a round is stored: a row's newest is judged by what the history holds.
    if (next_prune_ ? Clock::now() < *next_prune_
                    : meter_states_.rounds() == 0 || history_output_->waiting() != 0) {
        return;
    }
    // A pruning at 10:00:00 makes every call before 11:00:00 return at once.
    next_prune_ = Clock::now() + std::chrono::hours(1);
    prune();
}

// stopping_ also keeps carry_out from starting a line a later reload adds.
void SiteRuntime::stop() {
    stopping_ = true;
    for (auto& worker : workers_) worker->stop();
}

// A second call returns an empty SiteEnd and does nothing. Workers stop before their outcomes are
// collected, and the last pruning follows the history's last store so it judges what was stored.
SiteEnd SiteRuntime::finish() {
    SiteEnd end;
    if (finished_) return end;
    finished_ = true;
    stop();
    // The page's reader of the history goes before the history is closed.
    servers_->close();
    for (auto& worker : workers_) {
        for (MeterOutcome& outcome : worker->outcomes()) end.outcomes.push_back(std::move(outcome));
    }
    // Records that still wait for the history get one more, patient try;
    // then the publisher has its moment with the broker.
    end.unstored = history_output_->finish();
    // A run too short for its first pruning prunes once its rounds are stored.
    if (retain_.deletes() && !pruned_ && meter_states_.rounds() > 0) prune();
    for (auto& output : outputs_) output->finish();
    end.journal_path = history_output_->journal_path();
    return end;
}

// Needs plugin_ from open(); a setup error naming the plug-in keeps the Plugin cause and every
// other cause becomes Setting.
std::unique_ptr<MeterDevice> SiteRuntime::make_meter(const MeterConfig& meter) {
    try {
        return std::make_unique<MeterDevice>(*plugin_, meter, *config_.plugin);
    } catch (const MeterSetupError& e) {
        throw SiteError(e.cause == MeterSetupError::Cause::Plugin ? SiteError::Cause::Plugin
                                                                  : SiteError::Cause::Setting,
                        e.what());
    }
}

// The worker gets raw pointers to outputs the runtime owns, in the order pushed below; the
// history's comes first whether or not a history file is set.
std::unique_ptr<LineWorker> SiteRuntime::make_worker(const LineConfig& line, std::unique_ptr<ModbusMaster> master) {
    PollLimits limits;
    limits.rounds = policy_.rounds;
    limits.once = policy_.once;
    limits.max_failures = policy_.max_failures;
    limits.round_status = policy_.lone_meter;
    // The history first: the publishers send what it stored.
    std::vector<RoundOutput*> outputs;
    outputs.push_back(history_output_.get());
    outputs.push_back(&meter_states_);
    for (RoundOutput* output : seams_.program_outputs) outputs.push_back(output);
    for (auto& output : outputs_) outputs.push_back(output.get());
    return std::make_unique<LineWorker>(line, std::move(master), std::move(outputs), limits, seams_.report);
}

// A seam replaces the default opening entirely and its exceptions pass out; the default says a
// failed opening and returns null.
std::unique_ptr<ModbusMaster> SiteRuntime::open_site_line(const LineConfig& line,
                                                          const std::vector<std::unique_ptr<MeterDevice>>& meters) {
    if (seams_.open_line) return seams_.open_line(line, meters);
    try {
        return open_line(line.settings);
    } catch (const std::exception& e) {
        seams_.report(Severity::Warning, "line " + line.name + ": " + e.what() + "; retrying");
        return nullptr;
    }
}

// Looks the newest record up by data id and series: a read failure becomes a History error, no
// record gives false, and a record disagreeing with its row is reported and not handed over.
bool SiteRuntime::restore(MeterDevice& meter) {
    const std::uint32_t id = meter.config().data_id;
    std::optional<JournalEntry> newest;
    try {
        newest = history_output_->newest(id, meter.identity().series);
    } catch (const std::exception& e) {
        throw SiteError(SiteError::Cause::History, e.what());
    }
    if (!newest) return false;
    // A record that is not the one its row says (its own data id or time
    // differs) would carry a wrong id into every record after it.
    const std::string disagreement = record_disagreement(newest->record, id, newest->saved_at);
    if (!disagreement.empty()) {
        seams_.report(Severity::Warning, "did not restore the newest record of data id " + std::to_string(id) +
                                             " from " + *config_.history_file + ": " + disagreement);
        return false;
    }
    const bool restored = meter.restore(newest->record);
    seams_.report(Severity::Info, std::string(restored ? "restored" : "could not restore") +
                                      " the newest record of data id " + std::to_string(id) + " from " +
                                      *config_.history_file);
    return restored;
}

// pruned_ is set first so finish() does not prune again. keep_after is the smallest bound any
// output asks for: outputs asking 1200 and 900 give 900; outputs with none impose nothing.
void SiteRuntime::prune() {
    pruned_ = true;
    // Rounds an output has not sent stay, unless too many wait.
    std::optional<std::int64_t> keep_after;
    for (auto& output : outputs_) {
        if (const std::optional<std::int64_t> needed = output->keep_after()) {
            keep_after = keep_after ? std::min(*keep_after, *needed) : *needed;
        }
    }
    std::vector<HistoryOutput::Kept> meters;
    for (const MeterConfig& meter : config_.meters) {
        // For a lone meter retention's messages get no prefix; otherwise each starts with "meter
        // <name>: ".
        meters.push_back({meter.data_id, policy_.lone_meter ? "" : "meter " + meter.name + ": "});
    }
    history_output_->retain(retain_, meters, keep_after, boost::posix_time::second_clock::local_time());
}

// The plan compares the old config_ with next before config_ is replaced, and running lines come
// from the workers, so a line that got no worker counts as not running. polled counts every meter
// of the new configuration, started or not.
ReloadCounts SiteRuntime::reload(SiteConfig next) {
    for (auto& output : outputs_) output->reload();
    next = as_running(std::move(next));
    std::vector<std::string> running_lines;
    for (const auto& worker : workers_) running_lines.push_back(worker->config().name);
    ReloadCounts counts = carry_out(plan_reload(config_, running_lines, next), next);
    config_ = std::move(next);
    retain_ = retain_policy(config_);
    tell_outputs();
    counts.polled = config_.meters.size();
    return counts;
}

// Each change that needs a restart is said, then next takes the running plug-in, history file and
// outputs' sections, so the plan and the outputs see them unchanged. A history change is said only
// when both configurations name one.
SiteConfig SiteRuntime::as_running(SiteConfig next) {
    if (next.plugin && *next.plugin != *config_.plugin) {
        seams_.report(Severity::Info, "a new plug-in takes effect at the next start");
    }
    if (next.history_file && config_.history_file && *next.history_file != *config_.history_file) {
        seams_.report(Severity::Info, "a new history takes effect at the next start");
    }
    // A changed output's section is said, and the running one stays till the next start.
    for (const OutputKind& kind : seams_.kinds) {
        if (!same_section(next, config_, kind.section)) {
            seams_.report(Severity::Info,
                          "a changed [" + std::string(kind.section) + "] takes effect at the next start");
        }
    }
    next.outputs = config_.outputs;
    next.plugin = config_.plugin;
    next.history_file = config_.history_file;
    return next;
}

LineWorker* SiteRuntime::worker_of(const std::string& line) {
    const auto found = std::find_if(workers_.begin(), workers_.end(),
                                    [&](const auto& worker) { return worker->config().name == line; });
    return found == workers_.end() ? nullptr : found->get();
}

// Stops go before starts. Whole-line stops count the worker's meters, meter stops count the plan's
// names, and starts count only meters add_meter started.
ReloadCounts SiteRuntime::carry_out(const ReloadPlan& plan, const SiteConfig& next) {
    const auto named = [&](const std::string& name) -> const MeterConfig& {
        return *std::find_if(next.meters.begin(), next.meters.end(),
                             [&](const MeterConfig& m) { return m.name == name; });
    };
    ReloadCounts counts;
    for (const std::string& name : plan.lines_stopped) {
        const auto it = std::find_if(workers_.begin(), workers_.end(),
                                     [&](const auto& w) { return w->config().name == name; });
        if (it == workers_.end()) continue;
        counts.stopped += static_cast<int>((*it)->meters().size());
        (*it)->stop();
        workers_.erase(it);
    }
    for (const auto& [line, meters] : plan.meters_stopped) {
        LineWorker* worker = worker_of(line);
        if (worker == nullptr) continue;  // a plan names running lines only
        for (const std::string& name : meters) worker->remove(name);
        counts.stopped += static_cast<int>(meters.size());
    }
    for (const auto& [line, meters] : plan.meters_started) {
        LineWorker* worker = worker_of(line);
        if (worker == nullptr) continue;
        for (const std::string& name : meters) counts.started += add_meter(*worker, named(name));
    }
    for (const std::string& name : plan.lines_started) {
        const LineConfig& line = *next.line(name);
        std::unique_ptr<LineWorker> worker;
        try {
            // A new line starts with no drivers; if its opening or its worker's making throws, the
            // line is skipped with a warning and its meters are neither started nor counted.
            worker = make_worker(line, open_site_line(line, {}));
        } catch (const std::exception& e) {
            seams_.report(Severity::Warning, "line " + line.name + ": " + e.what());
            continue;
        }
        for (const MeterConfig& meter : next.meters) {
            if (meter.line == name) counts.started += add_meter(*worker, meter);
        }
        // A worker started after a stop would poll on past the run's end.
        if (!stopping_) worker->start();
        workers_.push_back(std::move(worker));
    }
    return counts;
}

// Any failure, from the driver's setup or the history, is reported and counted as 0, so one bad
// meter does not stop the reload's others.
int SiteRuntime::add_meter(LineWorker& worker, const MeterConfig& meter) {
    try {
        auto device = make_meter(meter);
        const bool restored = restore(*device);
        worker.add(std::move(device), restored);
        return 1;
    } catch (const std::exception& e) {
        seams_.report(Severity::Warning, "meter " + meter.name + " not started: " + e.what());
        return 0;
    }
}

}  // namespace pondrel
