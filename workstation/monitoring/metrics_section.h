// [prometheus]: the address Prometheus scrapes /metrics on, "HOST:PORT".
// Read, checked and written back here; any thread.
#pragma once

#include <memory>
#include <string>

#include "config/config_reading.h"
#include "site/site_config.h"

namespace pondrel {

struct PrometheusConfig : OutputSectionOf<PrometheusConfig> {
    static constexpr const char* kSection = "prometheus";
    explicit PrometheusConfig(std::string address = "") : listen(std::move(address)) {}
    std::string listen;
    bool operator==(const PrometheusConfig& other) const { return listen == other.listen; }
    bool operator!=(const PrometheusConfig& other) const { return !(*this == other); }
    toml::table written() const override { return toml::table{{"listen", listen}}; }
};

std::shared_ptr<const OutputSection> read_prometheus_section(ConfigTable& table, const SiteConfig& site);

}  // namespace pondrel
