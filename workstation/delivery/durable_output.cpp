/*
 * Builds an output that sends what the history stores. durable_output_possible checks that a
 * history exists and warns of readable secret files; it comes before durable_engine, which uses
 * the history file without checking it. durable_engine opens the outbox, makes the engine, hands
 * its waker to the writer of rounds and registers its waiting count as a figure. EngineOutput
 * passes start, finish and keep_after through to that engine.
 */
#include "delivery/durable_output.h"

#include <stdexcept>

#include "history/outbox.h"

namespace pondrel {

bool durable_output_possible(OutputSetup& setup, const DurableSetup& durable) {
    if (!setup.config.history_file) {
        setup.report(Severity::Info, durable.without_history + ", and there is no history");
        return false;
    }
    for (const auto& [file, what] : durable.secrets) {
        if (file) warn_if_others_can_read(*file, what, setup.report);
    }
    return true;
}

std::unique_ptr<DeliveryEngine> durable_engine(OutputSetup& setup, const DurableSetup& durable,
                                               std::unique_ptr<Destination> destination,
                                               const std::string& outbox_name) {
    std::unique_ptr<Outbox> outbox;
    try {
        outbox = std::make_unique<Outbox>(*setup.config.history_file, outbox_name);
    } catch (const std::exception& e) {
        // An outbox that cannot be opened is rethrown as OutputError with true, which the header
        // says marks the history at fault rather than the destination.
        throw OutputError(e.what(), true);
    }
    auto engine = std::make_unique<DeliveryEngine>(std::move(destination), std::move(outbox), setup.report,
                                                   durable.max_pending, DeliveryEngine::Timing{});
    setup.when_stored(engine->waker());
    PendingFigure figure = durable.pending;
    // The figure's count holds a plain pointer, so it reads waiting() only while the engine
    // returned here lives.
    const DeliveryEngine* counted = engine.get();
    figure.count = [counted] { return static_cast<double>(counted->waiting()); };
    setup.pending.push_back(std::move(figure));
    return engine;
}

EngineOutput::EngineOutput(std::unique_ptr<DeliveryEngine> engine, std::function<void(const SiteConfig&)> on_site)
    : engine_(std::move(engine)), on_site_(std::move(on_site)) {}

void EngineOutput::set_site(const SiteConfig& config, const std::vector<MeterIdentity>& /*meters*/) {
    if (on_site_) on_site_(config);
}

void EngineOutput::start() { engine_->start(); }

void EngineOutput::finish() { engine_->stop(); }

std::optional<std::int64_t> EngineOutput::keep_after() { return engine_->keep_after(); }

}  // namespace pondrel
