#include "remote_write/remote_write_output.h"

#include "delivery/delivery_engine.h"
#include "remote_write/remote_write_destination.h"
#include "remote_write/remote_write_section.h"

namespace pondrel {

namespace {

class RemoteWriteOutput final : public SiteOutput {
public:
    RemoteWriteOutput(std::unique_ptr<DeliveryEngine> engine, RemoteWriteDestination* destination)
        : engine_(std::move(engine)), destination_(destination) {}
    void write(const CompletedRound& /*round*/) override {}  // sent once stored (DeliveryEngine::waker)
    void set_site(const SiteConfig& config, const std::vector<MeterIdentity>& /*meters*/) override {
        destination_->set_site(config.name);
    }
    void start() override { engine_->start(); }
    void finish() override { engine_->stop(); }
    std::optional<std::int64_t> keep_after() override { return engine_->keep_after(); }

private:
    std::unique_ptr<DeliveryEngine> engine_;
    RemoteWriteDestination* destination_;  // the engine's
};

std::unique_ptr<SiteOutput> make(OutputSetup& setup) {
    const SiteConfig& config = setup.config;
    const RemoteWriteConfig* remote = config.output<RemoteWriteConfig>();
    if (remote == nullptr) return nullptr;
    if (!config.history_file) {
        setup.report(Severity::Info, "not pushing to " + remote->url +
                                         ": it is sent what the history stores, and there is no history");
        return nullptr;
    }
    for (const auto& secret : {std::make_pair(remote->password_file, "the remote write password file"),
                               std::make_pair(remote->token_file, "the remote write token file")}) {
        if (secret.first) warn_if_others_can_read(*secret.first, secret.second, setup.report);
    }
    std::unique_ptr<DeliveryEngine> engine;
    RemoteWriteDestination* kept = nullptr;
    try {
        auto destination = std::make_unique<RemoteWriteDestination>(*remote);
        destination->set_site(config.name);
        kept = destination.get();
        auto outbox = std::make_unique<Outbox>(*config.history_file, destination->name());
        engine = std::make_unique<DeliveryEngine>(std::move(destination), std::move(outbox), setup.report,
                                                  remote->max_pending, DeliveryEngine::Timing{});
    } catch (const std::exception& e) {
        throw OutputError(e.what(), true);
    }
    setup.when_stored(engine->waker());
    const DeliveryEngine* counted = engine.get();
    setup.pending.push_back({"pondrel_remote_write_pending_rounds", "Stored rounds the remote write store has not taken",
                             [counted] { return static_cast<double>(counted->waiting()); }});
    return std::make_unique<RemoteWriteOutput>(std::move(engine), kept);
}

}  // namespace

OutputKind remote_write_output() { return {RemoteWriteConfig::kSection, read_remote_write_section, make}; }

}  // namespace pondrel
