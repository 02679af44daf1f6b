// [modbus_server]: where other systems read the site's meters over Modbus
// (read-only, from each meter's last round): the addresses listened on, the
// framing, the connection caps, the idle time after which a connection is
// closed, and the word order floats are served in (none: each meter's own).
// Read and checked here, with the unit ids of the site's meters and groups
// (no two alike); written back; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modbus/modbus_frames.h"
#include "modbus/word_order.h"
#include "config/config_reading.h"
#include "site/site_config.h"

namespace pondrel {

struct ModbusServerConfig : OutputSectionOf<ModbusServerConfig> {
    static constexpr const char* kSection = "modbus_server";
    static constexpr int kDefaultPort = 502;

    std::vector<std::string> listen;  // "HOST:PORT" as given
    Framing framing = Framing::Tcp;
    int max_clients = 64;             // connections in all
    int max_clients_per_address = 16;
    double idle_timeout_s = 60;
    std::optional<WordOrder> word_order;

    bool operator==(const ModbusServerConfig& other) const;
    toml::table written() const override;
};

std::shared_ptr<const OutputSection> read_modbus_server_section(ConfigTable& table, const SiteConfig& site);

}  // namespace pondrel
