/*
 * Reads the [mqtt] table into an MqttConfig and writes one back as a TOML table. read_mqtt_section
 * checks the broker address, the credentials, the CA file, the topic prefixes and the numeric
 * limits. It records every problem in the table's error list instead of stopping at the first, and
 * returns null when any of those made the section unusable. Two meters or groups that share a
 * topic level are reported but do not by themselves reject the section. mqtt_topic_level is the
 * one mapping from names to topic levels, used here for those clash checks.
 */
#include "monitoring/mqtt_section.h"

#include <unistd.h>

#include <map>
#include <tuple>

#include "modbus/endpoint.h"

namespace pondrel {

namespace {

// The fallback client id when none is configured: a host named "attic" gives "pondrel-attic", and
// a failing or empty host name gives plain "pondrel".
std::string machine_name() {
    char name[256] = {};
    // Passing one less than the buffer keeps its zeroed last byte as the terminator even when a
    // long host name is cut short.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "pondrel";
    return std::string("pondrel-") + name;
}

// MQTT topics: no wildcards, no empty levels at the ends.
bool sound_topic_prefix(const std::string& prefix) {
    // Callers pass only a non-empty prefix, since front() and back() need a character.
    return prefix.find_first_of("+#") == std::string::npos && prefix.front() != '/' && prefix.back() != '/';
}

}  // namespace

// host, port and tls are not compared: they are derived from broker, which is.
bool MqttConfig::operator==(const MqttConfig& other) const {
    return broker == other.broker && client_id == other.client_id && username == other.username &&
           password_file == other.password_file && password == other.password && ca_file == other.ca_file &&
           topic_prefix == other.topic_prefix && discovery_prefix == other.discovery_prefix && qos == other.qos &&
           keepalive_s == other.keepalive_s && max_pending == other.max_pending &&
           publish_interval_s == other.publish_interval_s && publish_rounds == other.publish_rounds &&
           support_url == other.support_url;
}

// Optional keys are written only when set. host, port and tls are left out because broker carries
// them.
toml::table MqttConfig::written() const {
    toml::table mqtt{{"broker", broker},
                     {"client_id", client_id},
                     {"topic_prefix", topic_prefix},
                     {"discovery_prefix", discovery_prefix},
                     {"qos", static_cast<std::int64_t>(qos)},
                     {"keepalive", static_cast<std::int64_t>(keepalive_s)},
                     {"max_pending", static_cast<std::int64_t>(max_pending)},
                     {"publish_interval", publish_interval_s},
                     {"publish_rounds", publish_rounds}};
    if (support_url) mqtt.insert("support_url", *support_url);
    if (username) mqtt.insert("username", *username);
    if (password_file) mqtt.insert("password_file", *password_file);  // never the password
    if (ca_file) mqtt.insert("ca_file", *ca_file);
    return mqtt;
}

std::shared_ptr<const OutputSection> read_mqtt_section(ConfigTable& t, const SiteConfig& site) {
    FileErrors& errors = t.errors();
    auto mqtt = std::make_shared<MqttConfig>();
    bool sound = true;
    // Without a broker the section cannot be used. Its other keys are still read so that all their
    // errors are reported too.
    if (const auto broker = t.text("broker", true)) {
        mqtt->broker = *broker;
        std::string rest;
        if (const auto split = after_scheme(*broker, "mqtt", "mqtts")) {
            std::tie(rest, mqtt->tls) = *split;
        } else {
            errors.add(t.line_of("broker"), "'broker' must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not " +
                                                quoted(*broker));
            sound = false;
        }
        // The address is only parsed when its scheme was accepted, so one bad broker gives a
        // single error.
        if (sound) {
            try {
                std::tie(mqtt->host, mqtt->port) = host_and_port(rest, false, mqtt->tls ? 8883 : 1883);
            } catch (const std::invalid_argument& e) {
                errors.add(t.line_of("broker"), "'broker' " + quoted(*broker) + ": " + e.what());
                sound = false;
            }
        }
    } else {
        sound = false;
    }
    mqtt->client_id = t.text("client_id").value_or(machine_name());
    mqtt->username = t.text("username");
    // The password is the file's first line; the path is kept so that written() names the file and
    // never the password.
    if (const auto file = t.file("password_file")) {
        mqtt->password_file = file->path;
        mqtt->password = file->first_line;
    }
    if (const auto file = t.file("ca_file")) mqtt->ca_file = file->path;
    // These cross-checks run after all the keys are read, because each needs two of them.
    if (mqtt->password_file && !mqtt->username) {
        errors.add(t.line_of("password_file"), "'password_file' needs a 'username'");
        sound = false;
    }
    if (mqtt->ca_file && !mqtt->tls) {
        errors.add(t.line_of("ca_file"), "'ca_file' needs an mqtts:// broker");
        sound = false;
    }
    // topic_prefix must be non-empty text. discovery_prefix may be empty, and only a non-empty
    // value is checked as topic levels. A rejected value keeps the default.
    for (const char* key : {"topic_prefix", "discovery_prefix"}) {
        const toml::node* n = t.node(key);
        if (n == nullptr) continue;
        const bool discovery = std::string(key) == "discovery_prefix";
        if (!n->is_string() || (!discovery && n->as_string()->get().empty())) {
            errors.add(n->source(), quoted(key) + " must be a text in quotes" + (discovery ? "" : ", not empty"));
            sound = false;
            continue;
        }
        const std::string value = n->as_string()->get();
        if (!value.empty() && !sound_topic_prefix(value)) {
            errors.add(n->source(), quoted(key) + " must be topic levels without '+', '#' or a '/' at either end");
            sound = false;
            continue;
        }
        (discovery ? mqtt->discovery_prefix : mqtt->topic_prefix) = value;
    }
    // An absent key keeps the default. The bounds are qos 0 to 2 and keepalive 5 to 3600 s.
    if (const auto v = t.whole("qos", 0, 2)) mqtt->qos = static_cast<int>(*v);
    if (const auto v = t.whole("keepalive", 5, 3600)) mqtt->keepalive_s = static_cast<int>(*v);
    if (const auto v = t.whole("max_pending", 0, 1000000000)) mqtt->max_pending = static_cast<long>(*v);
    if (const auto v = t.seconds("publish_interval", 0, 86400)) mqtt->publish_interval_s = *v;
    if (const auto v = t.flag("publish_rounds")) mqtt->publish_rounds = *v;
    // Home Assistant takes an http(s) address only; anything else would
    // make it refuse every discovery message.
    if (const auto v = t.http_url("support_url", 443)) mqtt->support_url = v->text;
    std::map<std::string, std::string> levels;
    for (const MeterConfig& meter : site.meters) {
        const auto [other, added] = levels.emplace(mqtt_topic_level(meter.name), meter.name);
        if (!added) {
            errors.add(0, "meters " + quoted(other->second) + " and " + quoted(meter.name) +
                              " would publish to one MQTT topic level " + quoted(other->first) +
                              "; rename one (letters, digits, '_' and '-' are kept)");
        }
    }
    // A group is a Home Assistant device whose id holds its name as a topic level.
    std::map<std::string, std::string> group_levels;
    for (const GroupConfig& group : site.groups) {
        const auto [other, added] = group_levels.emplace(mqtt_topic_level(group.name), group.name);
        // A group listed twice under one name is not reported here; only two different names on
        // one level are.
        if (!added && other->second != group.name) {
            errors.add(group.file_line, "groups " + quoted(other->second) + " and " + quoted(group.name) +
                                            " would be one Home Assistant device " + quoted(other->first) +
                                            "; rename one (letters, digits, '_' and '-' are kept)");
        }
    }
    // Name clashes above leave sound unchanged, so they are errors without rejecting this section.
    if (!sound) return nullptr;
    return mqtt;
}

// Works byte by byte, so each byte of a multi-byte UTF-8 character becomes its own '_': "Küche"
// gives "K__che". An empty name gives "_", since an empty level is not allowed.
std::string mqtt_topic_level(const std::string& meter_name) {
    std::string level = meter_name;
    for (char& c : level) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        if (!plain) c = '_';
    }
    return level.empty() ? "_" : level;
}

}  // namespace pondrel
