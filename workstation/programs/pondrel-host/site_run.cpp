/*
 * Runs pondrel-host's site. SiteService joins the site runtime with standard output, systemd
 * notices and the single meter's line, and run_site calls start, run and finish in that order. run
 * loops every 20 ms, draining standard output, handling reloads, status and watchdog pings, and
 * tending the runtime. It stops on a stop signal, a reader that has gone, or every meter being
 * done. finish stops the site and turns its end into an exit code through run_verdict, throwing a
 * Failure for anything but success.
 */
#include "programs/pondrel-host/site_run.h"

#include <chrono>
#include <optional>
#include <thread>

#include "programs/common/program_main.h"
#include "programs/common/stop_signal.h"
#include "programs/pondrel-host/meter_line.h"
#include "programs/pondrel-host/output_registry.h"
#include "programs/pondrel-host/run_verdict.h"
#include "programs/pondrel-host/service_notifier.h"
#include "programs/pondrel-host/site_setup.h"
#include "programs/pondrel-host/status_line.h"
#include "programs/pondrel-host/stdout_output.h"
#include "site/site_runtime.h"
#include "web/site_servers.h"

namespace pondrel {

namespace {

using Clock = std::chrono::steady_clock;

// A stop counts as an interruption only with --once; a continuous service stopped by a signal ends
// with success. Any unlisted cause gives kExitInternal.
int exit_code_of(SiteError::Cause cause, bool once) {
    switch (cause) {
    case SiteError::Cause::Plugin: return kExitBadPlugin;
    case SiteError::Cause::Setting: return kExitBadSetting;
    case SiteError::Cause::History: return kExitBadHistory;
    case SiteError::Cause::Output: return kExitBadOption;
    case SiteError::Cause::Stopped: return once ? kExitInterrupted : kExitOk;
    }
    return kExitInternal;
}

class SiteService {
public:
    // Members are built in declaration order, so service_, stdout_ and meter_line_ already exist
    // when site_'s constructor takes the seams that capture them.
    SiteService(const HostOptions& options, SiteConfig config, JsonOutput& out)
        : options_(options), single_(options.config.empty()), out_(out), stdout_(out, options.format, !single_),
          site_(std::move(config), policy(), seams()) {}

    void start() {
        try {
            // An open failure becomes a Failure whose exit code depends on its cause.
            site_.open();
        } catch (const SiteError& e) {
            throw Failure(exit_code_of(e.cause, options_.once), e.what());
        }
        const SiteConfig& config = site_.config();
        const std::string history = config.history_file ? "history " + *config.history_file : "no history";
        if (single_) {
            // In single mode, meter_line_ has already been filled by the open_line seam during
            // open().
            status_line("loaded plug-in " + *config.plugin + "; polling " +
                        (meter_line_.simulated ? "the simulated meter on " : "") + meter_line_.settings.device +
                        "; " + history);
        } else {
            status_line("loaded plug-in " + *config.plugin + "; polling " + std::to_string(config.meters.size()) +
                        " meters on " + std::to_string(config.lines.size()) + " lines; " + history);
        }
        // Polling starts only after the loaded configuration has been reported.
        site_.start();
    }

    // Until a stop, the reader of standard output going away, or every meter
    // being done. Returns the exit code.
    int run() {
        // `said` holds the last summary sent, so a status notice goes out only when the summary
        // changes.
        std::string said = site_.summary();
        service_.ready(said);
        // The first status check comes after a second; the first watchdog check comes at once.
        auto next_status = Clock::now() + std::chrono::seconds(1);
        auto next_ping = Clock::now();
        for (const MeterConfig& meter : site_.config().meters) stdout_.set_interval(meter.name, meter.interval_s);
        while (!stop_requested()) {
            stdout_.refresh();
            // drain gives -1 while output is going well, and otherwise the exit code that ends the
            // run.
            if (const int code = drain(); code >= 0) return code;
            if (out_.reader_gone()) return kExitOk;
            // exchange(false) clears the flag, so each SIGHUP is handled once; a signal during the
            // reload sets it again for the next pass.
            if (reload_requested().exchange(false)) {
                service_.reloading();
                reload();
                said = site_.summary();
                service_.ready(said);
            }
            if (Clock::now() >= next_status) {
                next_status = Clock::now() + std::chrono::seconds(1);
                // Checked once a second at most.
                if (std::string now = site_.summary(); now != said) service_.status(said = now);
            }
            // Pings only while every line's worker makes progress: a stuck one
            // stops them, and systemd restarts the service.
            if (const auto interval = service_.watchdog_interval(); interval && Clock::now() >= next_ping) {
                // Checks at half the watchdog interval: WatchdogSec=10 s checks every 5 s.
                next_ping = Clock::now() + *interval / 2;
                if (site_.workers_alive(*interval)) service_.watchdog();
            }
            site_.tend();
            // Stops the loop once the runtime reports every meter done.
            if (site_.all_done()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Lines produced while stopping are written before the run ends.
        stop();
        if (const int code = drain(); code >= 0) return code;
        return kExitOk;
    }

    // What the meters' polling came to, and the records that could not be
    // stored. Throws a Failure for the first that did not go well.
    void finish(int code) {
        stop();
        const SiteEnd ended = site_.finish();
        RunEnd end;
        end.single = single_;
        end.once = options_.once;
        // The stop flag tells run_verdict whether a --once run was interrupted.
        end.interrupted = stop_requested();
        end.meters = site_.config().meters.size();
        end.outcomes = ended.outcomes;
        end.unstored = ended.unstored;
        end.history_file = site_.config().history_file.value_or("");
        end.journal_path = ended.journal_path;
        // The output's error is passed on only when run ended with a code other than success, such
        // as a failed write.
        if (code != kExitOk) end.output_error = out_.error();
        const RunVerdict verdict = run_verdict(end);
        for (const auto& [severity, line] : verdict.lines) status_line(line, severity);
        // The verdict's lines are said first, then a failing verdict becomes the Failure
        // run_site's caller sees.
        if (verdict.code != kExitOk) throw Failure(verdict.code, verdict.message);
    }

private:
    // The policy passes on rounds, --once, the failure limit and whether this is the single
    // command-line meter.
    RunPolicy policy() const { return RunPolicy{options_.rounds, options_.once, options_.max_failures, single_}; }

    SiteSeams seams() {
        SiteSeams seams;
        seams.report = status_report;
        seams.kinds = output_kinds();
        seams.servers = std::make_unique<SiteServers>(status_report);
        seams.program_outputs = {&stdout_};
        if (single_) {
            // In single mode, opening the line goes through the command line's options. The
            // MeterLine is kept in meter_line_, and only its master is handed to the runtime.
            seams.open_line = [this](const LineConfig&, const std::vector<std::unique_ptr<MeterDevice>>& meters) {
                meter_line_ = open_single_meter(options_, *meters.front());
                return std::move(meter_line_.master);
            };
        }
        seams.stopping = [] { return stop_requested().load(); };
        // Each long step gets its own StartExtension, which keeps extending systemd's start until
        // the runtime drops the returned pointer.
        seams.long_step = [this](const std::string& doing) -> std::shared_ptr<void> {
            return std::make_shared<StartExtension>(service_, doing);
        };
        return seams;
    }

    void stop() {
        // STOPPING is sent once, though stop() is called from drain, run and finish; the site is
        // told to stop each time.
        if (!stopping_) {
            stopping_ = true;
            service_.stopping();
        }
        site_.stop();
    }

    // The standard output's waiting lines written: -1 when all went, else the exit code.
    int drain() {
        switch (stdout_.drain()) {
        case JsonOutput::Result::Written: return -1;
        // A closed reader stops the site and ends with success.
        case JsonOutput::Result::Closed: stop(); return kExitOk;  // the reader has had enough
        case JsonOutput::Result::Failed: stop(); return kExitBadOutput;
        }
        return -1;
    }

    // SIGHUP: the file read again, the command line over it as at the start;
    // on errors the running configuration stays.
    void reload() {
        SiteConfig next;
        try {
            // A reload reads the file afresh; on any error the running configuration is kept.
            next = read_site_config(options_.config, section_readers(output_kinds()));
        } catch (const ConfigErrors& errors) {
            for (const std::string& line : errors.lines) status_line(line, Severity::Error);
            status_line("kept the running configuration: " + options_.config + " has errors", Severity::Warning);
            return;
        }
        for (const std::string& warning : next.warnings) status_line(warning, Severity::Warning);
        // The same command-line overrides as at start are applied, and --no-history is kept as
        // well.
        apply_command_line(next, options_);
        if (options_.no_history) next.history_file.reset();
        if (next.log_level != site_.config().log_level) {
            // The log level is changed only when the file's value changed; a removed level falls
            // back to Info.
            set_log_level(next.log_level ? *parse_log_level(*next.log_level) : Severity::Info);
        }
        const ReloadCounts counts = site_.reload(std::move(next));
        status_line("reloaded " + options_.config + ": " + std::to_string(counts.stopped) + " meters stopped, " +
                    std::to_string(counts.started) + " started, " + std::to_string(counts.polled) + " polled");
    }

    const HostOptions& options_;
    const bool single_;
    JsonOutput& out_;
    ServiceNotifier service_;
    StdoutOutput stdout_;
    // The single meter's line (and simulated meter); outlives the runtime's worker.
    MeterLine meter_line_;
    SiteRuntime site_;
    bool stopping_ = false;
};

}  // namespace

// Returns success only; any other ending leaves as a Failure from start or finish.
int run_site(const HostOptions& options, SiteConfig config, JsonOutput& out) {
    SiteService service(options, std::move(config), out);
    service.start();
    const int code = service.run();
    service.finish(code);
    return kExitOk;
}

}  // namespace pondrel
