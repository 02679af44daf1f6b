// [mqtt]: the MQTT broker completed rounds are published to (and Home
// Assistant's discovery); the history is its outbox. Read, checked and
// written back here; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/config_reading.h"
#include "site/site_config.h"

namespace pondrel {

struct MqttConfig : OutputSectionOf<MqttConfig> {
    static constexpr const char* kSection = "mqtt";
    std::string broker;        // as written: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string client_id;     // default: pondrel-<host name>
    std::optional<std::string> username;
    std::optional<std::string> password_file;
    std::string password;      // the password file's first line
    std::optional<std::string> ca_file;
    std::string topic_prefix = "pondrel";
    std::string discovery_prefix = "homeassistant";  // "": no discovery
    int qos = 1;
    int keepalive_s = 60;
    long max_pending = 1000000;  // rounds waiting for the broker that retention keeps
    double publish_interval_s = 0;  // a meter's state at most this often (by round time); 0: every round
    // Every round published goes to PREFIX/METER/rounds too, in order and
    // durably (the state topic gets each meter's newest only).
    bool publish_rounds = true;
    // Home Assistant's discovery names it as the origin's support page.
    std::optional<std::string> support_url;
    bool operator==(const MqttConfig& other) const;
    bool operator!=(const MqttConfig& other) const { return !(*this == other); }
    toml::table written() const override;
};

// Reads [mqtt]: a broker that is no mqtt:// or mqtts:// address, a password
// or CA file that cannot be read and two of the site's meters with one topic
// level are errors.
std::shared_ptr<const OutputSection> read_mqtt_section(ConfigTable& table, const SiteConfig& site);

// A meter's name as one MQTT topic level: characters other than letters,
// digits, '_' and '-' become '_'.
std::string mqtt_topic_level(const std::string& meter_name);

}  // namespace pondrel
