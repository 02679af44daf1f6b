// The site pondrel-host polls, running: its plug-in, every meter's driver,
// its lines each with a worker thread, the history, standard output and the
// outputs its file names (output_registry.h) as the outputs of completed
// rounds, with the HTTP servers they serve on; the limits of --rounds, --once
// and --max-failures; SIGHUP's reload of a configuration file; retention.
// Main thread only (the workers are its own threads).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "history/history.h"
#include "host_runtime/plugin_module.h"
#include "programs/pondrel-host/json_output.h"
#include "programs/pondrel-host/meter_line.h"
#include "programs/pondrel-host/options.h"
#include "programs/pondrel-host/service_notifier.h"
#include "programs/pondrel-host/stdout_output.h"
#include "site/history_output.h"
#include "site/line_worker.h"
#include "site/meter_device.h"
#include "programs/pondrel-host/status_line.h"
#include "site/meter_states.h"
#include "site/reload_plan.h"
#include "site/site_config.h"
#include "site/site_output.h"

namespace pondrel {

class SiteServers;

class Site {
public:
    Site(const HostOptions& options, SiteConfig config, JsonOutput& out);
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // Loads the plug-in, makes and configures every meter's driver, opens the
    // lines and the history and restores each meter's newest record.
    void start();

    // Until a stop, the reader of standard output going away, or every meter
    // being done. Returns the exit code.
    int run();

    // Stops every line's worker; within about one response timeout.
    void stop();

    // What the meters' polling came to, and the records that could not be
    // stored. Throws a Failure for the first that did not go well.
    void finish(int code);

private:
    std::unique_ptr<MeterDevice> make_meter(const MeterConfig& meter);
    std::unique_ptr<LineWorker> make_worker(const LineConfig& line, std::unique_ptr<ModbusMaster> master);

    // The line opened, or (in a configuration's run) nullptr to be retried.
    // On the single-meter command line: the simulated meter when it names no
    // line, the word order detected when asked to, and a line that cannot be
    // opened ends the program.
    std::unique_ptr<ModbusMaster> open_site_line(const LineConfig& line,
                                                 const std::vector<std::unique_ptr<MeterDevice>>& meters);

    // Hands the meter its data id's newest stored record; whether it took it.
    bool restore(MeterDevice& meter);
    // The standard output's waiting lines written: -1 when all went, else the exit code.
    int drain();

    // Every meter is done (only with --rounds, --once or --max-failures).
    bool all_done() const;
    // Has the history delete what the site file no longer keeps (rows,
    // minute totals, hours), never a round an output has not sent.
    void prune();
    // SIGHUP: the file read again; lines and meters that did not change go on.
    void reload();
    // The file's configuration as this run can take it now: what only a
    // start changes (plug-in, history, outputs) and what the command line
    // pins stay as running, each change said; the log level applied.
    SiteConfig as_running(SiteConfig next);
    // Stops and starts the lines and meters `plan` names; (meters stopped, started).
    std::pair<int, int> carry_out(const ReloadPlan& plan, const SiteConfig& next);
    // The worker of line `line`, if running.
    LineWorker* worker_of(const std::string& line);
    // Makes, restores and adds a meter to a line's worker; 1 when it started.
    int add_meter(LineWorker& worker, const MeterConfig& meter);
    // Makes the outputs the file names, and opens and starts the addresses they serve on.
    void start_outputs();
    // Each meter as the outputs name it, with its staleness from its line.
    std::vector<MeterIdentity> identities() const;
    // Tells the outputs which meters and lines there are.
    void tell_outputs();
    // "3 of 4 meters answering; last round 16:05:03", for systemd's status.
    std::string summary();
    // Every line's worker made progress within `within`.
    bool workers_alive(std::chrono::steady_clock::duration within) const;

    const HostOptions& options_;
    SiteConfig config_;
    const bool single_;
    JsonOutput& out_;
    StdoutOutput stdout_;
    // Where each meter stands: its last completed round, its last attempt
    // and whether it is fresh, with or without a history; the outputs read it.
    MeterStates meter_states_{MeterStates::Clock::now, status_report};
    // What the history keeps, as the running configuration says.
    RetainPolicy retain_;
    std::unique_ptr<PluginModule> plugin_;  // outlives every meter's driver
    std::unique_ptr<HistoryOutput> history_output_ = std::make_unique<HistoryOutput>();  // none without a history
    std::vector<std::unique_ptr<SiteOutput>> outputs_;  // in the registry's order
    // Go first: their answers read the history and the outputs.
    std::unique_ptr<SiteServers> servers_;
    // The single-meter command line's line (and simulated meter); its master goes to the worker.
    MeterLine meter_line_;
    std::vector<std::unique_ptr<LineWorker>> workers_;
    ServiceNotifier service_;
    bool stopping_ = false;
    bool pruned_ = false;  // old rows went at least once
    long rounds_seen_ = 0;
    std::string last_round_at_;  // local time of the newest round seen
};

}  // namespace pondrel
