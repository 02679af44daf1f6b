// The one way to make an output that sends what the history stores (InfluxDB,
// MQTT, remote write): it is made only with a history (without one it says
// so and is not made), warns of a secret file others can read, and runs a
// delivery engine from its own outbox in the history, woken each time rounds
// are stored, whose waiting rounds are a figure on /metrics.
// Called by the outputs' makers on the site's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delivery/delivery_engine.h"
#include "delivery/destination.h"
#include "site/site_output.h"

namespace pondrel {

// What a durable output is made of, besides its destination.
struct DurableSetup {
    // What is not done without a history, said with ", and there is no
    // history" ("not writing to InfluxDB URL: it is sent what the history stores").
    std::string without_history;
    // Files of secrets, each with what it is ("the InfluxDB token file").
    std::vector<std::pair<std::optional<std::string>, std::string>> secrets;
    std::int64_t max_pending = 0;
    PendingFigure pending;  // its `count` is filled: the engine's waiting rounds
};

// Whether the output can be made: false without a history (said, at Info);
// with one, each secret file others can read is warned of.
bool durable_output_possible(OutputSetup& setup, const DurableSetup& durable);

// The engine that sends to `destination` what the history stores after the
// row its outbox `outbox_name` last kept: woken when rounds are stored, its
// waiting rounds registered as `durable.pending`. Throws OutputError (the
// history at fault) when the outbox cannot be opened.
std::unique_ptr<DeliveryEngine> durable_engine(OutputSetup& setup, const DurableSetup& durable,
                                               std::unique_ptr<Destination> destination,
                                               const std::string& outbox_name);

// An output that is its engine and nothing more: `on_site` (when given) is
// told the site at set_site().
class EngineOutput final : public SiteOutput {
public:
    EngineOutput(std::unique_ptr<DeliveryEngine> engine, std::function<void(const SiteConfig&)> on_site = {});
    void write(const CompletedRound& /*round*/) override {}  // sent once stored
    void set_site(const SiteConfig& config, const std::vector<MeterIdentity>& meters) override;
    void start() override;
    // What waits goes while the destination takes it, a short while at most.
    void finish() override;
    std::optional<std::int64_t> keep_after() override;

private:
    std::unique_ptr<DeliveryEngine> engine_;
    std::function<void(const SiteConfig&)> on_site_;
};

}  // namespace pondrel
