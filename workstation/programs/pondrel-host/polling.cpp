/*
 * Runs the polling mode: it builds the site from the command line or from a file, applies the
 * --no-history choice over it, and then either checks and prints the configuration or hands it to
 * run_site. Order matters here. The configuration's log level is set before console lines are
 * shown or hidden, and the history file is dropped before anything could open it.
 */
#include "programs/pondrel-host/modes.h"

#include "programs/common/program_main.h"
#include "programs/common/stop_signal.h"
#include "programs/pondrel-host/output_registry.h"
#include "programs/pondrel-host/site_run.h"
#include "programs/pondrel-host/site_setup.h"

namespace pondrel {

int poll_meters(const HostOptions& options, JsonOutput& output) {
    SiteConfig config = options.config.empty() ? site_from_options(options) : site_from_file(options);
    if (config.log_level) set_log_level(*parse_log_level(*config.log_level));
    if (options.no_history) config.history_file.reset();
    output.show_console_lines(log_level() >= Severity::Debug);
    if (options.check) {
        // What the outputs' sections name beyond the file is tried as the run tries it.
        for (const OutputKind& kind : output_kinds()) {
            if (kind.check == nullptr) continue;
            try {
                kind.check(config);
            } catch (const std::exception& e) {
                throw Failure(kExitBadOption, e.what());
            }
        }
        output.write(site_config_toml(config));
        return kExitOk;
    }
    if (!options.config.empty()) {
        if (config.meters.empty()) throw Failure(kExitBadOption, options.config + " defines no [[meter]]");
        install_reload_signal();
    }
    return run_site(options, std::move(config), output);
}

}  // namespace pondrel
