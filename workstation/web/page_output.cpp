/*
 * Defines the [web] output kind. make() reads the optional web configuration file into a WebGuard
 * shared with the site's servers, serves the page's routes on the [web] address, and returns a
 * PageOutput that keeps the live readings and report settings current and reloads the guard.
 * check() reads that file the same way the start does. The --web flag replaces only the address
 * and keeps the section's hosts and web configuration file.
 */
#include "web/page_output.h"

#include <unistd.h>

#include "site/report_setup.h"
#include "web/live_readings.h"
#include "web/report_pages.h"
#include "web/site_pages.h"
#include "site/served_addresses.h"
#include "web/web_config.h"
#include "web/web_guard.h"
#include "web/web_section.h"

namespace pondrel {

namespace {

class PageOutput final : public SiteOutput {
public:
    PageOutput(std::shared_ptr<LiveReadings> live, std::shared_ptr<ReportSettings> reports,
               std::shared_ptr<WebGuard> guard, std::string web_config_file, Report report)
        : live_(std::move(live)), reports_(std::move(reports)), guard_(std::move(guard)),
          web_config_file_(std::move(web_config_file)), report_(std::move(report)) {}
    // Intervals are keyed by meter name, as meters_json() looks them up; the meter identities
    // passed in are not used.
    void set_site(const SiteConfig& config, const std::vector<MeterIdentity>&) override {
        std::map<std::string, double> intervals;
        for (const MeterConfig& meter : config.meters) intervals[meter.name] = meter.interval_s;
        live_->set_site(std::move(intervals), config.name);
        reports_->set({report_setup_of(config), config.time_zone, config.name});
    }
    // A renewed certificate or new logins; a file that cannot be used leaves
    // the running one in force.
    void reload() override {
        // Without a web configuration file there is no guard, and so nothing to read again.
        if (!guard_) return;
        try {
            guard_->reload(read_web_config(web_config_file_));
            // The Info report is made only after reading and reloading both succeeded; any
            // exception skips it and leaves the guard as it was.
            report_(Severity::Info, "read the web configuration " + web_config_file_ + " again");
        } catch (const std::exception& e) {
            report_(Severity::Warning, "kept the running web configuration: " + std::string(e.what()));
        }
    }

private:
    std::shared_ptr<LiveReadings> live_;
    std::shared_ptr<ReportSettings> reports_;
    std::shared_ptr<WebGuard> guard_;
    std::string web_config_file_;
    Report report_;
};

std::unique_ptr<SiteOutput> make(OutputSetup& setup) {
    const SiteConfig& config = setup.config;
    const WebConfig* web = config.output<WebConfig>();
    if (web == nullptr) return nullptr;
    std::shared_ptr<WebGuard> guard;
    if (!web->web_config_file.empty()) {
        try {
            const WebSecurity security = read_web_config(web->web_config_file);
            // A key file readable by others only draws a warning and does not stop the start.
            if (security.tls) warn_if_others_can_read(security.tls->key_file, "the TLS key file", setup.report);
            guard = std::make_shared<WebGuard>(security);
        } catch (const std::exception& e) {
            throw OutputError(e.what(), false);
        }
        // The same guard is handed to the site's servers, so its logins and TLS apply beyond the
        // page's own address.
        setup.servers.guard_with(guard);
    }
    auto live = std::make_shared<LiveReadings>(setup.states);
    auto reports = std::make_shared<ReportSettings>();
    const std::optional<std::string> history = config.history_file;
    // The route callback captures the shared pointers by value, so live, reports and history
    // outlive make() for as long as the server keeps the callback.
    setup.servers.serve(
        web->listen, "the page", web->hosts,
        [live, reports, history](HttpRoutes& server) {
            serve_pages(server, {live, history, kInstalledChartJs, reports});
        },
        "serving the page on " + std::string(guard && guard->tls() ? "https" : "http") + "://" + web->listen +
            "/");
    // A missing or unreadable Chart.js only draws a warning, and the page is served regardless.
    if (::access(kInstalledChartJs, R_OK) != 0) {
        setup.report(Severity::Warning, "the meter pages draw no charts: Chart.js is not installed at " +
                                            std::string(kInstalledChartJs) + " (package libjs-chart.js)");
    }
    // PageOutput holds the same live and reports objects as the routes, so set_site() changes what
    // the routes answer.
    return std::make_unique<PageOutput>(live, reports, guard, web->web_config_file, setup.report);
}

// The web configuration file, read as the start reads it.
void check(const SiteConfig& config) {
    const WebConfig* web = config.output<WebConfig>();
    // Constructing the guard applies the same checks as the start; any throw propagates, and the
    // guard is then discarded.
    if (web != nullptr && !web->web_config_file.empty()) WebGuard guard(read_web_config(web->web_config_file));
}

}  // namespace

namespace {

// --web HOST:PORT or :PORT moves the page; the file's other [web] keys still hold.
std::shared_ptr<const OutputSection> web_flag(const std::string& value, const OutputSection* file) {
    const std::string listen = web_listen(value);
    // The file may have no [web] section at all, in which case hosts and the configuration file
    // are left empty.
    const auto* web = dynamic_cast<const WebConfig*>(file);
    return std::make_shared<WebConfig>(listen, web ? web->hosts : std::vector<std::string>{},
                                       web ? web->web_config_file : std::string());
}

const OutputKind::Flag kWebFlag{"--web", "HOST:PORT", "HOST:PORT or :PORT",
                                "serve the page of live readings and charts on HOST:PORT or :PORT (over [web] listen)",
                                web_flag};

}  // namespace

// The flag is passed by address, so kWebFlag is static storage rather than a temporary.
OutputKind web_output() { return {WebConfig::kSection, read_web_section, make, check, &kWebFlag}; }

}  // namespace pondrel
