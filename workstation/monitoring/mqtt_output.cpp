#include "monitoring/mqtt_output.h"

#include "monitoring/mqtt_publisher.h"
#include "monitoring/mqtt_section.h"

namespace pondrel {

namespace {

class MqttOutput final : public SiteOutput {
public:
    explicit MqttOutput(std::unique_ptr<MqttPublisher> publisher) : publisher_(std::move(publisher)) {}
    void write(const CompletedRound& round) override { publisher_->write(round); }
    void set_site(const SiteConfig& /*config*/, const std::vector<MeterIdentity>& meters) override {
        publisher_->set_meters(meters);
    }
    void start() override { publisher_->start(); }
    void finish() override { publisher_->stop(); }
    std::optional<std::int64_t> keep_after() override { return publisher_->keep_after(); }

private:
    std::unique_ptr<MqttPublisher> publisher_;
};

std::unique_ptr<SiteOutput> make(OutputSetup& setup) {
    const SiteConfig& config = setup.config;
    const MqttConfig* mqtt = config.output<MqttConfig>();
    if (mqtt == nullptr) return nullptr;
    if (!config.history_file) {
        setup.report(Severity::Info, "not publishing to " + mqtt->broker +
                                         ": the broker is sent what the history stores, and there is no history");
        return nullptr;
    }
    if (mqtt->password_file) {
        warn_if_others_can_read(*mqtt->password_file, "the MQTT password file", setup.report);
    }
    std::unique_ptr<Outbox> outbox;
    try {
        outbox = std::make_unique<Outbox>(*config.history_file, mqtt->broker);
    } catch (const std::exception& e) {
        throw OutputError(e.what(), true);
    }
    std::unique_ptr<MqttPublisher> publisher;
    try {
        publisher = std::make_unique<MqttPublisher>(*mqtt, std::move(outbox), setup.report);
    } catch (const std::exception& e) {
        throw OutputError(e.what(), false);
    }
    const MqttPublisher* counted = publisher.get();
    setup.pending.push_back({"pondrel_mqtt_pending_rounds", "Stored rounds the MQTT broker has not acknowledged",
                             [counted] { return static_cast<double>(counted->waiting()); }});
    return std::make_unique<MqttOutput>(std::move(publisher));
}

}  // namespace

OutputKind mqtt_output() { return {MqttConfig::kSection, read_mqtt_section, make}; }

}  // namespace pondrel
