/*
 * Names the MQTT topics under a prefix and writes their payloads and the Home Assistant discovery
 * configs that read them. Each meter has state, rounds and availability topics under its topic
 * level; the site has status, periods and groups/state. state_payload is written by hand through
 * json_text, the rest through jsoncpp's compact form. Each discovery message is retained at a
 * sensor's config topic; when removed, or for a total not shown, its payload is left empty at that
 * topic. The value templates in those configs read exactly the fields the payload functions write,
 * so the two sides must change together.
 */
#include "monitoring/mqtt_messages.h"

#include <cctype>
#include <cmath>

#include <json/value.h>
#include <json/writer.h>

#include "monitoring/mqtt_section.h"
#include "readings/channels.h"
#include "readings/json_text.h"

namespace pondrel {

namespace {

constexpr int kCircuits = pondrel_meter::kCircuits;

// No indentation or newlines, and non-ASCII text left as UTF-8 rather than escaped.
std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// One entity of a meter's discovery: every field is copied into its config.
struct Sensor {
    std::string object;          // object id, unique within the meter
    std::string name;
    std::string device_class;
    std::string unit;
    std::string state_class;
    std::string value_template;
};

// The template of a value of the state: the number, or nothing when it is
// null (a refused energy, a reading that is not a number), which Home
// Assistant ignores, keeping the sensor's state without a warning.
std::string value_template(const std::string& value) {
    // For the expression x it yields {{ x if x is number else '' }}.
    return "{{ " + value + " if " + value + " is number else '' }}";
}

// A meter's sensors, named after its circuits' names ("Circuit 3 power"
// where a circuit has none); their object ids stay the circuit numbers, so a
// rename keeps each entity and its history.
std::vector<Sensor> sensors(const MeterIdentity& meter) {
    // Home Assistant's device classes are the channels' keys.
    const auto state_class = [](const Channel& channel) {
        // Counters only ever grow, so Home Assistant may total them; everything else is a plain
        // measurement.
        return channel.kind == ChannelKind::Counter ? "total_increasing" : "measurement";
    };
    std::vector<Sensor> list;
    for (const Channel& channel : kChannels) {
        // Meter-wide channels first, each once; the per-circuit ones follow in the loop below.
        if (channel.per_circuit) continue;
        std::string name = channel.key;
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        list.push_back({channel.key, name, channel.key, channel.unit, state_class(channel),
                        value_template("value_json." + field_name(channel))});
    }
    for (int n = 0; n < kCircuits; ++n) {
        const std::string c = std::to_string(n + 1);
        // The JSON array is indexed from 0 while object ids and names count circuits from 1:
        // circuit 3 reads [2].
        const std::string at = "[" + std::to_string(n) + "]";
        std::string name = circuit_name(meter, n + 1);
        // A circuit without its own name is titled with a capital C; a given name is used as it
        // is.
        if (name == "circuit " + c) name = "Circuit " + c;
        for (const Channel& channel : kChannels) {
            if (!channel.per_circuit) continue;
            // Circuit 3 of a channel with key KEY gets object id KEY_3 and the name "Circuit 3
            // KEY".
            list.push_back({std::string(channel.key) + "_" + c, name + " " + channel.key, channel.key, channel.unit,
                            state_class(channel), value_template("value_json." + field_name(channel) + at)});
        }
    }
    // The meter's circuits together: only when every circuit's power is a number.
    list.push_back({"power_total", "Power", "power", "W", "measurement",
                    "{% set p = value_json.power_W %}{{ p | sum if p is iterable and p | select('number') | list | "
                    "length == p | length else '' }}"});
    // Object ids stay unique within the meter as Sensor requires, since each circuit's carry its
    // number.
    return list;
}

}  // namespace

std::string topic_level(const std::string& meter_name) { return mqtt_topic_level(meter_name); }

// With prefix pondrel and a meter at level m1 this is pondrel/m1/state; the rounds and
// availability topics below differ only in their last level.
std::string state_topic(const std::string& prefix, const MeterIdentity& meter) {
    return prefix + "/" + topic_level(meter.name) + "/state";
}

std::string rounds_topic(const std::string& prefix, const MeterIdentity& meter) {
    return prefix + "/" + topic_level(meter.name) + "/rounds";
}

std::string availability_topic(const std::string& prefix, const MeterIdentity& meter) {
    return prefix + "/" + topic_level(meter.name) + "/availability";
}

// The site-wide status topic that every entity's availability also depends on.
std::string status_topic(const std::string& prefix) { return prefix + "/status"; }

// Hand-built JSON: round_id, data_id, time, then the readings json_text writes.
std::string state_payload(std::int64_t round_id, std::uint32_t data_id, const std::string& time,
                          const RoundValues& values, const std::array<bool, kCircuits>& energy_taken) {
    std::string out;
    out.reserve(1024);
    out += "{\"round_id\":" + std::to_string(round_id) + ",\"data_id\":" + std::to_string(data_id) + ",\"time\":";
    json_text::string(out, time);
    out += ',';
    // energy_taken goes to json_text alongside the values; how it shapes the energy fields is
    // decided there.
    json_text::readings(out, &values, &energy_taken);
    out += '}';
    return out;
}

std::string periods_topic(const std::string& prefix) { return prefix + "/periods"; }

std::string periods_payload(const std::vector<PresentPeriod>& periods, const SiteZone& zone,
                            const std::map<std::pair<bool, std::string>, double>* totals) {
    Json::Value all(Json::objectValue);
    // The total object appears only when totals are passed; each key's bool picks groups (true) or
    // meters.
    if (totals != nullptr) {
        Json::Value& total = all["total"];
        total["meters"] = Json::Value(Json::objectValue);
        total["groups"] = Json::Value(Json::objectValue);
        for (const auto& [key, kwh] : *totals) total[key.first ? "groups" : "meters"][key.second] = kwh;
    }
    for (const PresentPeriod& present : periods) {
        // One object per period, under its period name, with its start as ISO text in the site's
        // zone.
        Json::Value& period = all[period_name(present.period)];
        period["start"] = zone.iso(present.start);
        period["meters"] = Json::Value(Json::objectValue);
        period["groups"] = Json::Value(Json::objectValue);
        for (const ReportRow& row : present.rows) {
            // A row's energies go out as one sum.
            period[row.group ? "groups" : "meters"][row.name] = energy_sum(row.energy_kwh);
        }
    }
    return compact(all);
}

std::string groups_topic(const std::string& prefix) { return prefix + "/groups/state"; }

std::string groups_payload(const std::string& time,
                           const std::vector<std::pair<std::string, std::optional<double>>>& power) {
    Json::Value all(Json::objectValue);
    // An empty time is sent as null.
    all["time"] = time.empty() ? Json::Value() : Json::Value(time);
    Json::Value& watts = all["power_W"] = Json::Value(Json::objectValue);
    for (const auto& [group, value] : power) {
        // A missing or non-finite power is null, which the group's value template and availability
        // both read as not a number.
        watts[group] = value && std::isfinite(*value) ? Json::Value(*value) : Json::Value();
    }
    return compact(all);
}

namespace {

// The origin block shared by every discovery config; support_url only when one is given.
Json::Value origin_of(const std::optional<std::string>& support_url) {
    Json::Value origin;
    origin["name"] = "pondrel-host";
    // sw_version is fixed at build time by the PONDREL_VERSION macro.
    origin["sw_version"] = PONDREL_VERSION;
    if (support_url) origin["support_url"] = *support_url;
    return origin;
}

}  // namespace

// Period sensors go on one device per meter or group; a meter's carries only its identifier, so
// they join the device discovery_messages announces with the same id.
std::vector<MqttMessage> period_discovery_messages(const std::string& discovery_prefix, const std::string& prefix,
                                                   const std::vector<MeterIdentity>& meters,
                                                   const std::vector<std::string>& groups, bool removed,
                                                   const std::string& site,
                                                   const std::optional<std::string>& support_url, bool totals) {
    std::vector<std::pair<std::string, std::string>> periods;  // name, "this month"
    for (const PeriodKind& kind : kPeriods) {
        // Hour periods get no sensor.
        if (kind.period != Period::Hour) periods.emplace_back(kind.name, kind.present);
    }
    std::vector<MqttMessage> messages;
    // One device's period sensors and its total; `kind` "meters" or "groups", `name` its key there.
    const auto device_sensors = [&](const std::string& id, const Json::Value& device, const char* kind,
                                    const std::string& name) {
        // The name as a quoted JSON string, so the template indexes by it literally: a group Pump
        // house is read as ["Pump house"].
        const std::string key = Json::valueToQuotedString(name.c_str());
        // One energy sensor on PREFIX/periods: `figure` its object there
        // ("day", "total"); `reset` for a period's; announced when `shown`.
        const auto sensor = [&](const std::string& object, const std::string& title, const std::string& figure,
                                bool reset, bool shown) {
            MqttMessage message;
            message.topic = discovery_prefix + "/sensor/" + id + "/" + object + "/config";
            message.retain = true;
            // A message still goes out when not announced: its empty retained payload clears
            // whatever config that topic held.
            if (!removed && shown) {
                Json::Value config;
                config["name"] = title;
                config["unique_id"] = id + "_" + object;
                config["state_topic"] = periods_topic(prefix);
                config["value_template"] = value_template("value_json." + figure + "." + kind + "[" + key + "]");
                // Period sensors restart at each period; Home Assistant learns the restart from
                // the period's start in the payload.
                if (reset) config["last_reset_value_template"] = "{{ value_json." + figure + ".start }}";
                config["device_class"] = "energy";
                config["unit_of_measurement"] = "kWh";
                config["state_class"] = reset ? "total" : "total_increasing";
                config["availability_topic"] = status_topic(prefix);
                config["device"] = device;
                config["origin"] = origin_of(support_url);
                message.payload = compact(config);
            }
            messages.push_back(std::move(message));
        };
        for (const auto& [period, words] : periods) sensor("energy_" + period, "Energy " + words, period, true, true);
        // The total since the statistics began, which only grows.
        sensor("energy_total", "Energy", "total", false, totals);
    };
    for (const MeterIdentity& meter : meters) {
        const std::string id = topic_level(prefix) + "_" + topic_level(meter.name);
        Json::Value device;
        device["identifiers"].append(id);  // the meter's own device
        device_sensors(id, device, "meters", meter.name);
    }
    for (const std::string& group : groups) {
        // _group_ keeps a group's ids apart from a meter's of the same name.
        const std::string id = topic_level(prefix) + "_group_" + topic_level(group);
        Json::Value device;
        device["identifiers"].append(id);
        device["name"] = site.empty() ? group : site + " " + group;
        device["model"] = "group of circuits";
        device_sensors(id, device, "groups", group);
        // Its power now: unavailable while one of its meters is (null there).
        MqttMessage message;
        // Group power sits on the same device as its period sensors but reads the groups topic
        // rather than the periods topic.
        message.topic = discovery_prefix + "/sensor/" + id + "/power_total/config";
        message.retain = true;
        if (!removed) {
            const std::string value = "value_json.power_W[" + Json::valueToQuotedString(group.c_str()) + "]";
            Json::Value config;
            config["name"] = "Power";
            config["unique_id"] = id + "_power_total";
            config["state_topic"] = groups_topic(prefix);
            config["value_template"] = value_template(value);
            config["device_class"] = "power";
            config["unit_of_measurement"] = "W";
            config["state_class"] = "measurement";
            Json::Value availability(Json::arrayValue);
            // Online only while the site's status is online and this group's power is a number in
            // the latest groups payload.
            availability.append(Json::Value(Json::objectValue))["topic"] = status_topic(prefix);
            Json::Value& own = availability.append(Json::Value(Json::objectValue));
            own["topic"] = groups_topic(prefix);
            own["value_template"] = "{{ 'online' if " + value + " is number else 'offline' }}";
            config["availability"] = availability;
            config["availability_mode"] = "all";
            config["device"] = device;
            config["origin"] = origin_of(support_url);
            message.payload = compact(config);
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

std::vector<MqttMessage> discovery_messages(const std::string& discovery_prefix, const std::string& prefix,
                                            const MeterIdentity& meter, bool removed, const std::string& site,
                                            const std::optional<std::string>& support_url) {
    // Ids carry the topic prefix: two sites on one broker, each with its own
    // prefix, keep their own entities even where meters share a name. With
    // the default prefix "pondrel" they read "pondrel_METER".
    const std::string id = topic_level(prefix) + "_" + topic_level(meter.name);
    Json::Value device;
    device["identifiers"].append(id);
    // With a site name the device is titled "SITE METER", else just the meter's name.
    device["name"] = site.empty() ? meter.name : site + " " + meter.name;
    device["model"] = "18-circuit meter";
    const Json::Value origin = origin_of(support_url);
    // An entity is available only when both the site status and the meter's own availability topic
    // say so (mode all).
    Json::Value availability(Json::arrayValue);
    availability.append(Json::Value(Json::objectValue))["topic"] = status_topic(prefix);
    availability.append(Json::Value(Json::objectValue))["topic"] = availability_topic(prefix, meter);
    std::vector<MqttMessage> messages;
    // Every sensor, circuit ones included, is sent even when removed, so each config topic is
    // cleared.
    for (const Sensor& sensor : sensors(meter)) {
        MqttMessage message;
        message.topic = discovery_prefix + "/sensor/" + id + "/" + sensor.object + "/config";
        message.retain = true;
        if (!removed) {
            Json::Value config;
            config["name"] = sensor.name;
            config["unique_id"] = id + "_" + sensor.object;
            config["state_topic"] = state_topic(prefix, meter);
            config["value_template"] = sensor.value_template;
            config["device_class"] = sensor.device_class;
            config["unit_of_measurement"] = sensor.unit;
            config["state_class"] = sensor.state_class;
            config["availability"] = availability;
            config["availability_mode"] = "all";
            config["device"] = device;
            config["origin"] = origin;
            message.payload = compact(config);
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

}  // namespace pondrel
