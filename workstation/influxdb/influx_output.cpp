/*
 * Builds the site's InfluxDB output: when the site has an [influxdb] section and a durable output
 * over the history can be set up, an InfluxDestination is wrapped in a delivery engine. One
 * GroupShares object is shared by the destination and the engine's reload callback. The callback
 * refreshes it from each new site configuration, so group points follow changed groups, time zone
 * or circuit names without a new destination. circuit_names_of supplies each meter's circuit
 * names, keyed the way the rows name the meter.
 */
#include "influxdb/influx_output.h"

#include <map>

#include "delivery/durable_output.h"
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

std::unique_ptr<SiteOutput> make(OutputSetup& setup) {
    const SiteConfig& config = setup.config;
    const InfluxConfig* influx = config.output<InfluxConfig>();
    // Without an [influxdb] section the site gets no output of this kind.
    if (influx == nullptr) return nullptr;
    DurableSetup durable;
    durable.without_history = "not writing to InfluxDB " + influx->url + ": it is sent what the history stores";
    durable.secrets = {{influx->password_file, "the InfluxDB password file"},
                       {influx->token_file, "the InfluxDB token file"}};
    durable.max_pending = influx->max_pending;
    durable.pending = {"pondrel_influxdb_pending_rounds", "Stored rounds InfluxDB has not taken", {}};
    if (!durable_output_possible(setup, durable)) return nullptr;
    auto groups = std::make_shared<GroupShares>();
    // The group shares are filled before the destination exists, so its first batch can already
    // carry group points.
    groups->set(config.groups, config.time_zone, config.name, circuit_names_of(config));
    std::unique_ptr<InfluxDestination> destination;
    // Any exception from the destination's constructor is rethrown as an OutputError carrying the
    // same message.
    try {
        destination = std::make_unique<InfluxDestination>(*influx, groups);
    } catch (const std::exception& e) {
        throw OutputError(e.what(), false);
    }
    // The name is read before the destination is moved into the engine, and it names the outbox.
    const std::string outbox = destination->name();
    return std::make_unique<EngineOutput>(durable_engine(setup, durable, std::move(destination), outbox),
                                          [groups](const SiteConfig& site) {
                                              groups->set(site.groups, site.time_zone, site.name,
                                                          circuit_names_of(site));
                                          });
}

}  // namespace

OutputKind influxdb_output() { return {InfluxConfig::kSection, read_influxdb_section, make}; }

}  // namespace pondrel
