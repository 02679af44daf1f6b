/*
 * Reads [prometheus]: without listen there is no section; an address host_and_port rejects is
 * reported at the listen line and also gives none; otherwise the text is kept.
 */
#include "monitoring/metrics_section.h"

#include <stdexcept>

#include "modbus/endpoint.h"

namespace pondrel {

std::shared_ptr<const OutputSection> read_prometheus_section(ConfigTable& t, const SiteConfig& /*site*/) {
    const auto listen = t.text("listen", true);
    if (!listen) return nullptr;
    try {
        host_and_port(*listen, true);
    } catch (const std::invalid_argument& e) {
        t.errors().add(t.line_of("listen"), "'listen' must be HOST:PORT, not " + quoted(*listen) + ": " + e.what());
        return nullptr;
    }
    return std::make_shared<PrometheusConfig>(*listen);
}

}  // namespace pondrel
