/*
 * Makes the [prometheus] output: make builds a SiteMetrics over the shared meter states, feeds it
 * the waiting figures and the figures of the outputs made before it, adds a PeriodEnergy when a
 * history file is set, and serves all of it on the configured address. The MetricsOutput it
 * returns forwards rounds and line states to that SiteMetrics, and on each set_site hands it the
 * line names and the groups in force today.
 */
#include "monitoring/metrics_output.h"

#include <ctime>

#include "energy/site_calendar.h"
#include "modbus/endpoint.h"
#include "monitoring/metrics_page.h"
#include "monitoring/metrics_section.h"
#include "monitoring/period_energy.h"
#include "monitoring/site_metrics.h"
#include "site/report_setup.h"
#include "site/served_addresses.h"

namespace pondrel {

namespace {

class MetricsOutput final : public SiteOutput {
public:
    MetricsOutput(std::shared_ptr<SiteMetrics> metrics, std::shared_ptr<PeriodEnergy> periods)
        : metrics_(std::move(metrics)), periods_(std::move(periods)) {}
    void write(const CompletedRound& round) override { metrics_->write(round); }
    void line_state(const std::string& line, bool up) override { metrics_->line_state(line, up); }
    // Groups are worked out from the clock at each call, so their circuits follow the site's local
    // date when set_site runs, not when the config was loaded.
    void set_site(const SiteConfig& config, const std::vector<MeterIdentity>&) override {
        std::vector<std::string> lines;
        for (const LineConfig& line : config.lines) lines.push_back(line.name);
        std::vector<SiteMetrics::GroupMembers> groups;
        // Each group's circuits in force on the site's day of the reading.
        const std::string today = SiteZone(config.time_zone).local_date(static_cast<std::int64_t>(std::time(nullptr)));
        for (const GroupConfig& group : groups_in_force(config.groups, today)) {
            groups.push_back({group.name, group.circuits});
        }
        metrics_->set_site(lines, groups);
        metrics_->set_site_name(config.name);
        if (periods_) periods_->set_site(report_setup_of(config), config.time_zone);
    }

private:
    std::shared_ptr<SiteMetrics> metrics_;
    std::shared_ptr<PeriodEnergy> periods_;  // with a history
};

std::unique_ptr<SiteOutput> make(OutputSetup& setup) {
    const PrometheusConfig* prometheus = setup.config.output<PrometheusConfig>();
    // No [prometheus] section: this kind adds no output.
    if (prometheus == nullptr) return nullptr;
    auto metrics = std::make_shared<SiteMetrics>(setup.states);
    metrics->set_waiting(setup.history_waiting, nullptr);
    for (const PendingFigure& figure : setup.pending) metrics->add_waiting(figure.family, figure.help, figure.count);
    for (const auto& figures : setup.figures) metrics->add_figures(figures);
    std::shared_ptr<PeriodEnergy> periods;
    // The period energies are also handed in as figures, so they appear in the same scrape.
    if (setup.config.history_file) {
        periods = std::make_shared<PeriodEnergy>(*setup.config.history_file, setup.report);
        metrics->add_figures(periods);
    }
    // The route's lambda holds its own reference, keeping the metrics alive for the server.
    setup.servers.serve(prometheus->listen, "metrics", {},
                        [metrics](HttpRoutes& server) { serve_metrics(server, metrics); });
    return std::make_unique<MetricsOutput>(std::move(metrics), std::move(periods));
}

}  // namespace

namespace {

// --metrics HOST:PORT: the scrape's address.
std::shared_ptr<const OutputSection> metrics_flag(const std::string& value, const OutputSection*) {
    // Called only to check the address; its result is discarded and the text is kept as given.
    host_and_port(value, true);
    return std::make_shared<PrometheusConfig>(value);
}

const OutputKind::Flag kMetricsFlag{"--metrics", "HOST:PORT", "HOST:PORT",
                                    "serve Prometheus' GET /metrics on HOST:PORT (over [prometheus] listen)",
                                    metrics_flag};

}  // namespace

OutputKind prometheus_output() { return {PrometheusConfig::kSection, read_prometheus_section, make, nullptr, &kMetricsFlag}; }

}  // namespace pondrel
