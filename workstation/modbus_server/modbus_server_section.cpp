/*
 * Reads, compares and writes back the [modbus_server] section. read_modbus_server_section adds
 * each problem to the table's errors instead of throwing. It returns nullptr only when 'listen' is
 * missing or unusable. check_units then checks that every meter and every group with a unit id
 * claims a different Modbus unit.
 */
#include "modbus_server/modbus_server_section.h"

#include <map>
#include <stdexcept>

#include "modbus/endpoint.h"

namespace pondrel {

// Equal only when all six fields match.
bool ModbusServerConfig::operator==(const ModbusServerConfig& other) const {
    return listen == other.listen && framing == other.framing && max_clients == other.max_clients &&
           max_clients_per_address == other.max_clients_per_address && idle_timeout_s == other.idle_timeout_s &&
           word_order == other.word_order;
}

toml::table ModbusServerConfig::written() const {
    toml::array addresses;
    for (const std::string& address : listen) addresses.push_back(address);
    toml::table t{{"listen", std::move(addresses)},
                  {"framing", framing == Framing::Tcp ? "tcp" : "rtu"},
                  {"max_clients", static_cast<std::int64_t>(max_clients)},
                  {"idle_timeout_s", idle_timeout_s}};
    // A word order is written only when one was set; otherwise each meter's own order applies.
    if (word_order) t.insert("word_order", word_order_name(*word_order));
    return t;
}

namespace {

// No two meters or groups are served as one unit: each named with its line.
void check_units(ConfigTable& t, const SiteConfig& site) {
    // Records which meter or group first took a unit, and its line, for the error message.
    struct Holder {
        std::string what;
        std::size_t line;
    };
    std::map<int, Holder> taken;
    const auto take = [&](int unit, const std::string& what, std::size_t line, bool given) {
        const auto [first, added] = taken.emplace(unit, Holder{what, line});
        if (added) return;
        t.errors().add(line, what + " and " + first->second.what + " (line " + std::to_string(first->second.line) +
                                 ") are both unit " + std::to_string(unit) + " of [modbus_server]: set " +
                                 (given ? "another" : "a") + " 'unit_id' on one of them");
    };
    for (const MeterConfig& meter : site.meters) {
        take(meter.served_unit(), "meter " + quoted(meter.name), meter.file_line, meter.unit_id.has_value());
    }
    std::map<std::string, int> group_units;  // a group's sections serve it under one unit
    for (const GroupConfig& group : site.groups) {
        // A group without a unit_id is not served, so it claims nothing.
        if (!group.unit_id) continue;
        // A group may span several sections. Only its first section claims the unit; later ones
        // must repeat the same id or get an error.
        const auto [first, added] = group_units.emplace(group.name, *group.unit_id);
        if (added) {
            take(*group.unit_id, "group " + quoted(group.name), group.file_line, true);
        } else if (first->second != *group.unit_id) {
            t.errors().add(group.file_line, "group " + quoted(group.name) + " is unit " + std::to_string(first->second) +
                                                " in an earlier section: a group keeps one 'unit_id'");
        }
    }
}

}  // namespace

std::shared_ptr<const OutputSection> read_modbus_server_section(ConfigTable& t, const SiteConfig& site) {
    auto config = std::make_shared<ModbusServerConfig>();
    bool sound = true;
    if (const toml::node* listen = t.node("listen")) {
        std::vector<std::string> given;
        // Accepts either one string or a non-empty array made up only of strings. Any non-string
        // entry empties the list and is reported below.
        if (const auto* one = listen->as_string()) {
            given.push_back(one->get());
        } else if (const auto* many = listen->as_array(); many != nullptr && !many->empty()) {
            for (const toml::node& entry : *many) {
                if (!entry.is_string()) {
                    given.clear();
                    break;
                }
                given.push_back(entry.as_string()->get());
            }
        }
        if (given.empty()) {
            t.errors().add(listen->source(), "'listen' must be \"HOST:PORT\" or a list of them");
            sound = false;
        }
        for (const std::string& address : given) {
            try {
                // The address is parsed only to check it; the original text is what is kept.
                host_and_port(address, false, ModbusServerConfig::kDefaultPort);
            } catch (const std::invalid_argument& e) {
                t.errors().add(t.line_of("listen"),
                               "'listen' must be HOST:PORT, not " + quoted(address) + ": " + e.what());
                sound = false;
            }
        }
        // The list is kept even when it is faulty, though the function then returns nullptr.
        config->listen = given;
    } else {
        t.errors().add(t.line(), "[modbus_server] has no 'listen' (\"HOST:PORT\", such as \"0.0.0.0:502\")");
        sound = false;
    }
    if (const auto v = t.choice("framing", {"tcp", "rtu"})) {
        config->framing = *v == "tcp" ? Framing::Tcp : Framing::Rtu;
    }
    if (const auto v = t.whole("max_clients", 1, 65536)) config->max_clients = static_cast<int>(*v);
    if (const auto v = t.seconds("idle_timeout_s", 1, 86400)) config->idle_timeout_s = *v;
    // choice has already checked the spelling, so parse_word_order always finds the name.
    if (const auto v = t.choice("word_order", {"ABCD", "CDAB", "BADC", "DCBA"})) {
        config->word_order = parse_word_order(*v);
    }
    // The unit checks run even after a bad 'listen', so every error is reported in one pass.
    check_units(t, site);
    // `sound` tracks only 'listen' problems; errors from other keys are left in the table's
    // errors.
    return sound ? config : nullptr;
}

}  // namespace pondrel
