#include "influxdb/influx_output.h"

#include <map>

#include "delivery/delivery_engine.h"
#include "influxdb/influx_destination.h"
#include "influxdb/influx_section.h"

namespace pondrel {

namespace {

// Each meter's circuit names, by its name.
std::map<std::string, std::vector<std::string>> circuit_names_of(const SiteConfig& config) {
    std::map<std::string, std::vector<std::string>> names;
    // As its rows name it.
    for (const MeterConfig& meter : config.meters) names[meter.series.empty() ? meter.name : meter.series] = meter.circuit_names;
    return names;
}

class InfluxOutput final : public SiteOutput {
public:
    InfluxOutput(std::unique_ptr<DeliveryEngine> engine, std::shared_ptr<GroupShares> groups)
        : engine_(std::move(engine)), groups_(std::move(groups)) {}
    void write(const CompletedRound& /*round*/) override {}  // sent once stored (DeliveryEngine::waker)
    void set_site(const SiteConfig& config, const std::vector<MeterIdentity>& /*meters*/) override {
        groups_->set(config.groups, config.time_zone, config.name, circuit_names_of(config));
    }
    void start() override { engine_->start(); }
    void finish() override { engine_->stop(); }
    std::optional<std::int64_t> keep_after() override { return engine_->keep_after(); }

private:
    std::unique_ptr<DeliveryEngine> engine_;
    std::shared_ptr<GroupShares> groups_;
};

std::unique_ptr<SiteOutput> make(OutputSetup& setup) {
    const SiteConfig& config = setup.config;
    const InfluxConfig* influx = config.output<InfluxConfig>();
    if (influx == nullptr) return nullptr;
    if (!config.history_file) {
        setup.report(Severity::Info, "not writing to InfluxDB " + influx->url +
                                         ": it is sent what the history stores, and there is no history");
        return nullptr;
    }
    for (const auto& secret : {std::make_pair(influx->password_file, "the InfluxDB password file"),
                               std::make_pair(influx->token_file, "the InfluxDB token file")}) {
        if (secret.first) warn_if_others_can_read(*secret.first, secret.second, setup.report);
    }
    std::unique_ptr<DeliveryEngine> engine;
    auto groups = std::make_shared<GroupShares>();
    groups->set(config.groups, config.time_zone, config.name, circuit_names_of(config));
    try {
        auto destination = std::make_unique<InfluxDestination>(*influx, groups);
        auto outbox = std::make_unique<Outbox>(*config.history_file, destination->name());
        engine = std::make_unique<DeliveryEngine>(std::move(destination), std::move(outbox), setup.report,
                                                  influx->max_pending, DeliveryEngine::Timing{});
    } catch (const std::exception& e) {
        throw OutputError(e.what(), true);
    }
    setup.when_stored(engine->waker());
    const DeliveryEngine* counted = engine.get();
    setup.pending.push_back({"pondrel_influxdb_pending_rounds", "Stored rounds InfluxDB has not taken",
                             [counted] { return static_cast<double>(counted->waiting()); }});
    return std::make_unique<InfluxOutput>(std::move(engine), groups);
}

}  // namespace

OutputKind influxdb_output() { return {InfluxConfig::kSection, read_influxdb_section, make}; }

}  // namespace pondrel
