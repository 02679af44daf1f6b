#include "programs/pondrel-host/site_run.h"
#include "programs/pondrel-host/run_verdict.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "programs/common/program_main.h"
#include "programs/common/stop_signal.h"
#include "programs/pondrel-host/output_registry.h"
#include "programs/pondrel-host/site_setup.h"
#include "readings/round_values.h"
#include "programs/pondrel-host/status_line.h"
#include "site/commissioning.h"
#include "site/reload_plan.h"
#include "web/site_servers.h"

namespace pondrel {

using Clock = std::chrono::steady_clock;

Site::Site(const HostOptions& options, SiteConfig config, JsonOutput& out)
    : options_(options), config_(std::move(config)), single_(options.config.empty()), out_(out),
      stdout_(out, options.format, !single_) {}

Site::~Site() { stop(); }

void Site::start() {
    try {
        plugin_ = std::make_unique<PluginModule>(*config_.plugin);
    } catch (const std::exception& e) {
        throw Failure(kExitBadPlugin, e.what());
    }
    std::map<std::string, std::vector<std::unique_ptr<MeterDevice>>> meters;
    for (const MeterConfig& meter : config_.meters) meters[meter.line].push_back(make_meter(meter));
    std::map<std::string, std::unique_ptr<ModbusMaster>> masters;
    for (const LineConfig& line : config_.lines) masters[line.name] = open_site_line(line, meters[line.name]);
    if (config_.history_file) {
        // Opening reads every page of the history once (and may migrate it):
        // a large history takes a while, and systemd hears that the start goes on.
        const StartExtension starting(service_, "opening history " + *config_.history_file);
        try {
            // Another writer may hold the history a while; a stop ends the wait.
            history_output_ = open_history_output(*config_.history_file, config_.journal_reserve_mb * 1024 * 1024,
                                                  status_report, [] { return stop_requested().load(); });
        } catch (const std::exception& e) {
            if (stop_requested()) {
                throw Failure(options_.once ? kExitInterrupted : kExitOk,
                              "stopped while waiting for history " + *config_.history_file);
            }
            throw Failure(kExitBadHistory, e.what());
        }
    }
    retain_ = retain_policy(config_);
    start_outputs();
    std::vector<std::pair<std::unique_ptr<MeterDevice>, bool>> restored;
    for (const LineConfig& line : config_.lines) {
        auto worker = make_worker(line, std::move(masters[line.name]));
        for (auto& meter : meters[line.name]) {
            const bool was_restored = restore(*meter);
            worker->add(std::move(meter), was_restored);
        }
        workers_.push_back(std::move(worker));
    }
    const std::string history = config_.history_file ? "history " + *config_.history_file : "no history";
    if (single_) {
        status_line("loaded plug-in " + *config_.plugin + "; polling " +
                    (meter_line_.simulated ? "the simulated meter on " : "") + meter_line_.settings.device + "; " +
                    history);
    } else {
        status_line("loaded plug-in " + *config_.plugin + "; polling " + std::to_string(config_.meters.size()) +
                    " meters on " + std::to_string(config_.lines.size()) + " lines; " + history);
    }
    tell_outputs();
    for (auto& output : outputs_) output->start();
    for (auto& worker : workers_) worker->start();
}

void Site::start_outputs() {
    servers_ = std::make_unique<SiteServers>(status_report);
    std::vector<PendingFigure> pending;
    std::vector<std::shared_ptr<prometheus::Collectable>> figures;
    OutputSetup setup{config_, status_report,
                      [this] { return static_cast<double>(history_output_->waiting()); },
                      [this](std::function<void()> told) { history_output_->when_stored(std::move(told)); },
                      pending, *servers_, meter_states_, figures};
    try {
        for (const OutputKind& kind : output_kinds()) {
            if (auto output = kind.make(setup)) outputs_.push_back(std::move(output));
        }
        servers_->open();
    } catch (const OutputError& e) {
        throw Failure(e.history ? kExitBadHistory : kExitBadOption, e.what());
    } catch (const std::exception& e) {
        throw Failure(kExitBadOption, e.what());
    }
    servers_->start();
}

std::vector<MeterIdentity> Site::identities() const {
    std::vector<MeterIdentity> meters;
    for (const MeterConfig& meter : config_.meters) {
        // Its line is there: a file naming a missing line is refused when read.
        const LineConfig* line = config_.line(meter.line);
        const auto on_line = static_cast<std::size_t>(std::count_if(
            config_.meters.begin(), config_.meters.end(), [&](const MeterConfig& m) { return m.line == meter.line; }));
        meters.push_back({meter.name, meter.line, meter.slave, meter.data_id,
                          meter.series.empty() ? meter.name : meter.series,
                          stale_after_s(meter, line != nullptr ? *line : LineConfig{}, on_line),
                          circuit_names_of(meter)});
    }
    return meters;
}

void Site::tell_outputs() {
    const std::vector<MeterIdentity> meters = identities();
    meter_states_.set_site(meters);
    for (auto& output : outputs_) output->set_site(config_, meters);
}

std::string Site::summary() {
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
    std::string said = std::to_string(answering) + " of " + std::to_string(config_.meters.size()) +
                       " meters answering; " + (last_round_at_.empty() ? "no round yet" : "last round " + last_round_at_);
    for (auto& output : outputs_) {
        if (std::string more = output->status(); !more.empty()) said += "; " + more;
    }
    return said;
}

bool Site::workers_alive(Clock::duration within) const {
    const auto now = Clock::now();
    return std::all_of(workers_.begin(), workers_.end(),
                       [&](const auto& worker) { return now - worker->last_progress() <= within; });
}

int Site::run() {
    // Old rows go after the first stored round and after each hour of polling.
    std::optional<Clock::time_point> next_prune;
    std::string said = summary();
    service_.ready(said);
    auto next_status = Clock::now() + std::chrono::seconds(1);
    auto next_ping = Clock::now();
    for (const MeterConfig& meter : config_.meters) stdout_.set_interval(meter.name, meter.interval_s);
    while (!stop_requested()) {
        stdout_.refresh();
        if (const int code = drain(); code >= 0) return code;
        if (out_.reader_gone()) return kExitOk;
        if (reload_requested().exchange(false)) {
            service_.reloading();
            reload();
            said = summary();
            service_.ready(said);
        }
        if (Clock::now() >= next_status) {
            next_status = Clock::now() + std::chrono::seconds(1);
            if (std::string now = summary(); now != said) service_.status(said = now);
        }
        // Pings only while every line's worker makes progress: a stuck one
        // stops them, and systemd restarts the service.
        if (const auto interval = service_.watchdog_interval(); interval && Clock::now() >= next_ping) {
            next_ping = Clock::now() + *interval / 2;
            if (workers_alive(*interval)) service_.watchdog();
        }
        // The first once a round is stored: a row's newest is judged by what the history holds.
        if (retain_.deletes() &&
            (next_prune ? Clock::now() >= *next_prune
                        : meter_states_.rounds() > 0 && history_output_->waiting() == 0)) {
            next_prune = Clock::now() + std::chrono::hours(1);
            prune();
        }
        if (all_done()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    if (const int code = drain(); code >= 0) return code;
    return kExitOk;
}

void Site::stop() {
    if (!stopping_) {
        stopping_ = true;
        service_.stopping();
    }
    for (auto& worker : workers_) worker->stop();
}

void Site::finish(int code) {
    stop();
    // The page's reader of the history goes before the history is closed.
    if (servers_) servers_->close();
    RunEnd end;
    end.single = single_;
    end.once = options_.once;
    end.interrupted = stop_requested();
    end.meters = config_.meters.size();
    for (auto& worker : workers_) {
        for (MeterOutcome& outcome : worker->outcomes()) end.outcomes.push_back(std::move(outcome));
    }
    // Records that still wait for the history get one more, patient try;
    // then the publisher has its moment with the broker.
    end.unstored = history_output_->finish();
    // A run too short for its first pruning prunes once its rounds are stored.
    if (retain_.deletes() && !pruned_ && meter_states_.rounds() > 0) prune();
    for (auto& output : outputs_) output->finish();
    end.history_file = config_.history_file.value_or("");
    end.journal_path = history_output_->journal_path();
    if (code != kExitOk) end.output_error = out_.error();
    const RunVerdict verdict = run_verdict(end);
    for (const auto& [severity, line] : verdict.lines) status_line(line, severity);
    if (verdict.code != kExitOk) throw Failure(verdict.code, verdict.message);
}

std::unique_ptr<MeterDevice> Site::make_meter(const MeterConfig& meter) {
    try {
        return std::make_unique<MeterDevice>(*plugin_, meter, *config_.plugin);
    } catch (const MeterSetupError& e) {
        throw Failure(e.cause == MeterSetupError::Cause::Plugin ? kExitBadPlugin : kExitBadSetting, e.what());
    }
}

std::unique_ptr<LineWorker> Site::make_worker(const LineConfig& line, std::unique_ptr<ModbusMaster> master) {
    PollLimits limits;
    limits.rounds = options_.rounds;
    limits.once = options_.once;
    limits.max_failures = options_.max_failures;
    limits.round_status = single_;
    // The history first: the publisher sends what it stored.
    std::vector<RoundOutput*> outputs;
    outputs.push_back(history_output_.get());
    outputs.push_back(&meter_states_);
    outputs.push_back(&stdout_);
    for (auto& output : outputs_) outputs.push_back(output.get());
    return std::make_unique<LineWorker>(line, std::move(master), std::move(outputs), limits, status_report);
}

std::unique_ptr<ModbusMaster> Site::open_site_line(const LineConfig& line,
                                        const std::vector<std::unique_ptr<MeterDevice>>& meters) {
    if (single_) {
        meter_line_ = open_single_meter(options_, *meters.front(), config_.meters.front());
        return std::move(meter_line_.master);
    }
    try {
        return open_line(line.settings);
    } catch (const std::exception& e) {
        status_line("line " + line.name + ": " + e.what() + "; retrying", Severity::Warning);
        return nullptr;
    }
}

bool Site::restore(MeterDevice& meter) {
    const std::uint32_t id = meter.config().data_id;
    std::optional<JournalEntry> newest;
    try {
        newest = history_output_->newest(id, meter.identity().series);
    } catch (const std::exception& e) {
        throw Failure(kExitBadHistory, e.what());
    }
    if (!newest) return false;
    // A record that is not the one its row says (its own data id or time
    // differs) would carry a wrong id into every record after it.
    const std::string disagreement = record_disagreement(newest->record, id, newest->saved_at);
    if (!disagreement.empty()) {
        status_line("did not restore the newest record of data id " + std::to_string(id) + " from " +
                        *config_.history_file + ": " + disagreement,
                    Severity::Warning);
        return false;
    }
    const bool restored = meter.restore(newest->record);
    status_line(std::string(restored ? "restored" : "could not restore") + " the newest record of data id " +
                std::to_string(id) + " from " + *config_.history_file);
    return restored;
}

int Site::drain() {
    switch (stdout_.drain()) {
    case JsonOutput::Result::Written: return -1;
    case JsonOutput::Result::Closed: stop(); return kExitOk;  // the reader has had enough
    case JsonOutput::Result::Failed: stop(); return kExitBadOutput;
    }
    return -1;
}

bool Site::all_done() const {
    if (!options_.rounds && !options_.once && !options_.max_failures) return false;
    return std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->all_done(); });
}

void Site::prune() {
    pruned_ = true;
    // Rounds an output has not sent stay, unless too many wait.
    std::optional<std::int64_t> keep_after;
    for (auto& output : outputs_) {
        if (const std::optional<std::int64_t> needed = output->keep_after()) {
            keep_after = keep_after ? std::min(*keep_after, *needed) : *needed;
        }
    }
    std::vector<HistoryOutput::Kept> meters;
    for (const MeterConfig& meter : config_.meters) meters.push_back({meter.data_id, single_ ? "" : "meter " + meter.name + ": "});
    history_output_->retain(retain_, meters, keep_after, boost::posix_time::second_clock::local_time());
}

void Site::reload() {
    SiteConfig next;
    try {
        next = read_site_config(options_.config, section_readers(output_kinds()));
    } catch (const ConfigErrors& errors) {
        for (const std::string& line : errors.lines) status_line(line, Severity::Error);
        status_line("kept the running configuration: " + options_.config + " has errors", Severity::Warning);
        return;
    }
    for (const std::string& warning : next.warnings) status_line(warning, Severity::Warning);
    for (auto& output : outputs_) output->reload();
    next = as_running(std::move(next));
    std::vector<std::string> running_lines;
    for (const auto& worker : workers_) running_lines.push_back(worker->config().name);
    const auto [stopped, started] = carry_out(plan_reload(config_, running_lines, next), next);
    config_ = next;
    retain_ = retain_policy(config_);
    tell_outputs();
    status_line("reloaded " + options_.config + ": " + std::to_string(stopped) + " meters stopped, " +
                std::to_string(started) + " started, " + std::to_string(config_.meters.size()) + " polled");
}

SiteConfig Site::as_running(SiteConfig next) {
    if (next.plugin && !options_.plugin_given && *next.plugin != *config_.plugin) {
        status_line("a new plug-in takes effect at the next start");
    }
    if (next.history_file && !options_.history_given && config_.history_file &&
        *next.history_file != *config_.history_file) {
        status_line("a new history takes effect at the next start");
    }
    // The outputs' sections as the command line leaves them: a changed one
    // is said, and the running one stays till the next start.
    SiteConfig as_run = next;
    apply_command_line(as_run, options_);
    for (const OutputKind& kind : output_kinds()) {
        if (!same_section(as_run, config_, kind.section)) {
            status_line("a changed [" + std::string(kind.section) + "] takes effect at the next start");
        }
    }
    next.outputs = config_.outputs;
    if (options_.log_level) {
        next.log_level = config_.log_level;
    } else if (next.log_level != config_.log_level) {
        set_log_level(next.log_level ? *parse_log_level(*next.log_level) : Severity::Info);
    }
    next.plugin = config_.plugin;
    next.history_file = config_.history_file;
    if (!options_.keep_days) config_.keep_days = next.keep_days;
    next.keep_days = config_.keep_days;
    return next;
}

LineWorker* Site::worker_of(const std::string& line) {
    const auto found = std::find_if(workers_.begin(), workers_.end(),
                                    [&](const auto& worker) { return worker->config().name == line; });
    return found == workers_.end() ? nullptr : found->get();
}

std::pair<int, int> Site::carry_out(const ReloadPlan& plan, const SiteConfig& next) {
    const auto named = [&](const std::string& name) -> const MeterConfig& {
        return *std::find_if(next.meters.begin(), next.meters.end(),
                             [&](const MeterConfig& m) { return m.name == name; });
    };
    int stopped = 0, started = 0;
    for (const std::string& name : plan.lines_stopped) {
        const auto it = std::find_if(workers_.begin(), workers_.end(),
                                     [&](const auto& w) { return w->config().name == name; });
        stopped += static_cast<int>((*it)->meters().size());
        (*it)->stop();
        workers_.erase(it);
    }
    for (const auto& [line, meters] : plan.meters_stopped) {
        LineWorker* worker = worker_of(line);
        if (worker == nullptr) continue;  // a plan names running lines only
        for (const std::string& name : meters) worker->remove(name);
        stopped += static_cast<int>(meters.size());
    }
    for (const auto& [line, meters] : plan.meters_started) {
        LineWorker* worker = worker_of(line);
        if (worker == nullptr) continue;
        for (const std::string& name : meters) started += add_meter(*worker, named(name));
    }
    for (const std::string& name : plan.lines_started) {
        const LineConfig& line = *next.line(name);
        std::unique_ptr<LineWorker> worker;
        try {
            worker = make_worker(line, open_site_line(line, {}));
        } catch (const std::exception& e) {
            status_line("line " + line.name + ": " + e.what(), Severity::Warning);
            continue;
        }
        for (const MeterConfig& meter : next.meters) {
            if (meter.line == name) started += add_meter(*worker, meter);
        }
        worker->start();
        workers_.push_back(std::move(worker));
    }
    return {stopped, started};
}

int Site::add_meter(LineWorker& worker, const MeterConfig& meter) {
    try {
        auto device = make_meter(meter);
        const bool restored = restore(*device);
        worker.add(std::move(device), restored);
        return 1;
    } catch (const std::exception& e) {
        status_line("meter " + meter.name + " not started: " + e.what(), Severity::Warning);
        return 0;
    }
}

}  // namespace pondrel
