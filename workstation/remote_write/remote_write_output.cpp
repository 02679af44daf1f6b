/*
 * Registers [remote_write] as a kind of site output. make returns nothing when the site has no
 * such section or a durable output cannot be set up. Otherwise it builds the destination, gives it
 * the site's name and hands it to a durable engine over the history, with a callback that passes
 * later site names on.
 */
#include "remote_write/remote_write_output.h"

#include "delivery/durable_output.h"
#include "remote_write/remote_write_destination.h"
#include "remote_write/remote_write_section.h"

namespace pondrel {

namespace {

std::unique_ptr<SiteOutput> make(OutputSetup& setup) {
    const SiteConfig& config = setup.config;
    const RemoteWriteConfig* remote = config.output<RemoteWriteConfig>();
    if (remote == nullptr) return nullptr;
    DurableSetup durable;
    durable.without_history = "not pushing to " + remote->url + ": it is sent what the history stores";
    durable.secrets = {{remote->password_file, "the remote write password file"},
                       {remote->token_file, "the remote write token file"}};
    durable.max_pending = remote->max_pending;
    durable.pending = {"pondrel_remote_write_pending_rounds", "Stored rounds the remote write store has not taken",
                       {}};
    if (!durable_output_possible(setup, durable)) return nullptr;
    std::unique_ptr<RemoteWriteDestination> destination;
    try {
        destination = std::make_unique<RemoteWriteDestination>(*remote);
    } catch (const std::exception& e) {
        // A failed construction, such as a bad client setting, is reported as an output error
        // instead.
        throw OutputError(e.what(), false);
    }
    destination->set_site(config.name);
    // Ownership moves into the engine below; the site-change callback reaches the destination
    // through this pointer, so it is valid only while the engine keeps it.
    RemoteWriteDestination* kept = destination.get();  // the engine's
    // Read before the move, as destination is empty afterwards.
    const std::string outbox = destination->name();
    return std::make_unique<EngineOutput>(durable_engine(setup, durable, std::move(destination), outbox),
                                          [kept](const SiteConfig& site) { kept->set_site(site.name); });
}

}  // namespace

// The section's name, its reader and the factory above.
OutputKind remote_write_output() { return {RemoteWriteConfig::kSection, read_remote_write_section, make}; }

}  // namespace pondrel
