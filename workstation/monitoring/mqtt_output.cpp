/*
 * Builds the site's [mqtt] output: an MQTT publisher that a durable delivery engine feeds with
 * stored rounds. MqttOutput only relays calls. A completed round wakes the publisher, and the
 * site's meters and period setup are passed on to it. start and finish run the engine and the
 * publisher in a fixed order. The engine owns the publisher; the output keeps a plain pointer to
 * it.
 */
#include "monitoring/mqtt_output.h"

#include "delivery/durable_output.h"
#include "monitoring/mqtt_publisher.h"
#include "monitoring/mqtt_section.h"
#include "site/report_setup.h"

namespace pondrel {

namespace {

class MqttOutput final : public SiteOutput {
public:
    // `publisher` belongs to `engine`, so the pointer stays valid as long as `engine_` lives,
    // which is until after the destructor's `finish()`.
    MqttOutput(MqttPublisher* publisher, std::unique_ptr<DeliveryEngine> engine)
        : publisher_(publisher), engine_(std::move(engine)) {}
    ~MqttOutput() override { finish(); }
    void write(const CompletedRound&) override {
        publisher_->round_completed();
    }
    void set_site(const SiteConfig& config, const std::vector<MeterIdentity>& meters) override {
        publisher_->set_meters(meters, config.name);
        // Totals hold when statistics are pruned too: their energy is carried by day.
        if (config.history_file) {
            // The final `true` turns on the all-time totals in the periods' payload and discovery.
            publisher_->set_periods(*config.history_file, report_setup_of(config), config.time_zone, true);
        }
    }
    void start() override {
        publisher_->start();
        engine_->start();
    }
    // What waits goes while the broker takes it, then "offline".
    void finish() override {
        // The engine stops first, so no further batches are offered while the publisher's thread
        // sends "offline" and joins.
        engine_->stop();
        publisher_->stop();
    }
    std::optional<std::int64_t> keep_after() override { return engine_->keep_after(); }

private:
    MqttPublisher* publisher_;  // the engine's destination
    std::unique_ptr<DeliveryEngine> engine_;
};

std::unique_ptr<SiteOutput> make(OutputSetup& setup) {
    const SiteConfig& config = setup.config;
    const MqttConfig* mqtt = config.output<MqttConfig>();
    // A site without an [mqtt] section gets no MQTT output.
    if (mqtt == nullptr) return nullptr;
    DurableSetup durable;
    durable.without_history = "not publishing to " + mqtt->broker + ": the broker is sent what the history stores";
    durable.secrets = {{mqtt->password_file, "the MQTT password file"}};
    durable.max_pending = mqtt->max_pending;
    durable.pending = {"pondrel_mqtt_pending_rounds", "Stored rounds the MQTT broker has not acknowledged", {}};
    if (!durable_output_possible(setup, durable)) return nullptr;
    // The outbox keeps its place under the broker's address; the publisher
    // reads the energies before each batch through one of its own.
    std::unique_ptr<Outbox> history;
    try {
        history = std::make_unique<Outbox>(*config.history_file, mqtt->broker);
    } catch (const std::exception& e) {
        throw OutputError(e.what(), true);
    }
    std::unique_ptr<MqttPublisher> publisher;
    try {
        publisher = std::make_unique<MqttPublisher>(*mqtt, std::move(history), setup.report, setup.states);
    } catch (const std::exception& e) {
        throw OutputError(e.what(), false);
    }
    // The pointer is taken before the publisher moves into the engine, because the unique_ptr is
    // empty after the move.
    MqttPublisher* destination = publisher.get();
    return std::make_unique<MqttOutput>(destination, durable_engine(setup, durable, std::move(publisher), mqtt->broker));
}

}  // namespace

// Ties the [mqtt] section name to its reader and to `make`.
OutputKind mqtt_output() { return {MqttConfig::kSection, read_mqtt_section, make}; }

}  // namespace pondrel
