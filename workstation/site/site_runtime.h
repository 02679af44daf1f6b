// A site, running: its plug-in, every meter's driver, its lines each polled
// by a worker thread, the history, the outputs its file names (made by the
// kinds it is given) with the HTTP addresses they serve on, where each meter
// stands, retention, and a reload with another configuration. It knows no
// command line: a program hands it a configuration, how long to poll
// (`RunPolicy`) and its own seams (`SiteSeams`), and keeps the service's
// loop around it (pondrel-host's site_run).
// Main thread only (the workers and the outputs' servers are their own threads).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "history/history_writer.h"
#include "host_runtime/plugin_module.h"
#include "modbus/modbus_master.h"
#include "report/report.h"
#include "site/history_output.h"
#include "site/line_worker.h"
#include "site/meter_device.h"
#include "site/meter_states.h"
#include "site/reload_plan.h"
#include "site/served_addresses.h"
#include "site/site_config.h"
#include "site/site_output.h"

namespace pondrel {

// How long the site polls: for ever (nothing set), or until every meter is
// done by one of the limits.
struct RunPolicy {
    std::optional<long> rounds;        // after this many completed rounds
    bool once = false;                 // after one round attempt
    std::optional<long> max_failures;  // after this many failed rounds in a row
    // The site is one meter named by its line, not by a file: a status line
    // each round, and retention's lines name no meter.
    bool lone_meter = false;
};

// What the site cannot start without, with what was at fault; a program
// gives each cause its exit code.
struct SiteError : std::runtime_error {
    enum class Cause {
        Plugin,   // the plug-in cannot be loaded, or makes no device
        Setting,  // a driver refuses its meter's setting
        History,  // the history cannot be opened, read or written
        Output,   // an output cannot be made, or its address served
        Stopped,  // a stop came while the start waited for the history
    };
    SiteError(Cause why, const std::string& message) : std::runtime_error(message), cause(why) {}
    Cause cause;
};

// What the runtime is run with besides its configuration.
struct SiteSeams {
    Report report;  // every status line
    // The outputs a file may name, in the order they are made, started and finished.
    std::vector<OutputKind> kinds;
    // Where the outputs serve HTTP (web/'s SiteServers): required; the runtime owns it.
    std::unique_ptr<ServedAddresses> servers;
    // Outputs of the program's own (standard output), handed each completed
    // round after the history and the meters' states, before the file's outputs.
    std::vector<RoundOutput*> program_outputs;
    // Opens a line: at the start with the meters made for it (it may set
    // their word order), on a reload that adds it with none. Returns
    // nullptr for a line the worker opens later; throws to refuse the start.
    // Unset: the line's own settings, a line that does not open is said
    // and retried.
    std::function<std::unique_ptr<ModbusMaster>(const LineConfig& line,
                                                const std::vector<std::unique_ptr<MeterDevice>>& meters)>
        open_line;
    // Whether a stop was asked for: it ends the wait for a history another writer holds.
    std::function<bool()> stopping = [] { return false; };
    // Told when a long step of the start begins (opening a large history,
    // which reads every page once and may migrate it); the step lasts as
    // long as what it returns is held.
    std::function<std::shared_ptr<void>(const std::string& doing)> long_step;
};

// What the polling came to, once the runtime has finished.
struct SiteEnd {
    std::vector<MeterOutcome> outcomes;  // each meter's end, line by line
    HistoryWriter::Unstored unstored;    // rounds the history could not store
    std::string journal_path;            // where rounds left unstored wait
};

// What a reload did.
struct ReloadCounts {
    int stopped = 0;
    int started = 0;
    std::size_t polled = 0;  // meters of the configuration now running
};

class SiteRuntime {
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::invalid_argument without `seams.servers`.
    SiteRuntime(SiteConfig config, RunPolicy policy, SiteSeams seams);
    // Stops the workers first: they hand rounds to the outputs and the history.
    ~SiteRuntime();
    SiteRuntime(const SiteRuntime&) = delete;
    SiteRuntime& operator=(const SiteRuntime&) = delete;

    // Loads the plug-in, makes and configures every meter's driver, opens
    // the lines, the history and the outputs (binding their addresses) and
    // restores each meter's newest record. Polls nothing yet. Throws
    // SiteError, or what `open_line` throws.
    void open();
    // Tells the outputs the site and starts them, then every line's worker.
    void start();

    // The configuration running (after the last reload), with the word
    // orders found at the start.
    const SiteConfig& config() const { return config_; }

    // "3 of 4 meters answering; last round 16:05:03", and what each output adds.
    std::string summary();
    // Every line's worker made progress within `within`.
    bool workers_alive(Clock::duration within) const;
    // Every meter is done (never without a limit of the run policy).
    bool all_done() const;
    // Retention, called often from the service's loop: the history deletes
    // what the configuration keeps no longer, once the first round is
    // stored and then every hour, never a round an output has not sent.
    void tend();

    // Runs `next` (read and completed by the caller) where this run can:
    // lines and meters that changed are stopped and started, those that did
    // not go on; what only a start changes (plug-in, history, outputs'
    // sections) stays as running, each change said; the outputs read again
    // what they read besides the file.
    ReloadCounts reload(SiteConfig next);

    // Stops every line's worker; within about one response timeout.
    void stop();
    // Stops, closes the servers, has the history store what waits (one more,
    // patient try) and prunes once if the run was too short to, then
    // finishes the outputs. Once.
    SiteEnd finish();

private:
    std::unique_ptr<MeterDevice> make_meter(const MeterConfig& meter);
    std::unique_ptr<LineWorker> make_worker(const LineConfig& line, std::unique_ptr<ModbusMaster> master);
    std::unique_ptr<ModbusMaster> open_site_line(const LineConfig& line,
                                                 const std::vector<std::unique_ptr<MeterDevice>>& meters);
    // Hands the meter its data id's newest stored record; whether it took it.
    bool restore(MeterDevice& meter);
    void open_history();
    void open_outputs();
    void prune();
    // Each meter as the outputs name it, with its staleness from its line.
    std::vector<MeterIdentity> identities() const;
    void tell_outputs();
    // `next` as this run can take it (see reload).
    SiteConfig as_running(SiteConfig next);
    ReloadCounts carry_out(const ReloadPlan& plan, const SiteConfig& next);
    LineWorker* worker_of(const std::string& line);
    // Makes, restores and adds a meter to a line's worker; 1 when it started.
    int add_meter(LineWorker& worker, const MeterConfig& meter);

    SiteConfig config_;
    const RunPolicy policy_;
    SiteSeams seams_;
    // Where each meter stands: its last completed round, its last attempt
    // and whether it is fresh, with or without a history; the outputs read it.
    MeterStates meter_states_;
    RetainPolicy retain_;
    std::unique_ptr<PluginModule> plugin_;  // outlives every meter's driver
    std::unique_ptr<HistoryOutput> history_output_ = std::make_unique<HistoryOutput>();  // none without a history
    std::vector<std::unique_ptr<SiteOutput>> outputs_;  // in the kinds' order
    // Go before the outputs and the history: their answers read both.
    std::unique_ptr<ServedAddresses> servers_;
    std::vector<std::unique_ptr<LineWorker>> workers_;
    bool stopping_ = false;
    bool finished_ = false;
    bool pruned_ = false;  // old rows went at least once
    std::optional<Clock::time_point> next_prune_;
    long rounds_seen_ = 0;
    std::string last_round_at_;  // local time of the newest round seen
};

}  // namespace pondrel
