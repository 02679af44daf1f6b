/*
 * Reads the site's TOML file into a SiteConfig. Size and file type are checked before parsing.
 * Then the top-level keys, [history], [[line]], [[meter]], [site], tariffs, groups and each
 * output's own section are read in that order. Every fault is collected in one FileErrors with its
 * file line and raised together at the end. Meters are checked against the lines and against each
 * other's names, data ids and slaves, and only sound ones are kept. Also defines the equality of
 * line and meter settings and derived values: staleness time, minute-history retention and circuit
 * names.
 */
#include "site/site_config.h"

#include "config/config_reading.h"

#include "energy/energy_sections.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include <toml++/toml.h>

#include "modbus/endpoint.h"
#include "pondrel_meter.h"

namespace pondrel {

namespace {

// 1 << 20 is 1048576 bytes, the 1 MiB the error message names.
constexpr long kMaxConfigBytes = 1L << 20;

// How deep tables and arrays are nested in `node` (a value: 0).
std::size_t nesting(const toml::node& node) {
    // A table or array counts as one level even when empty. For { a = { b = 1 } }, the inner table
    // gives 1 and the outer gives 2.
    std::size_t deepest = 0;
    if (const toml::table* table = node.as_table()) {
        for (auto&& [key, value] : *table) deepest = std::max(deepest, nesting(value) + 1);
        return std::max<std::size_t>(deepest, 1);
    }
    if (const toml::array* array = node.as_array()) {
        for (const toml::node& value : *array) deepest = std::max(deepest, nesting(value) + 1);
        return std::max<std::size_t>(deepest, 1);
    }
    return 0;
}

Json::Value json_of(const toml::node& node) {
    if (const auto* table = node.as_table()) {
        Json::Value object(Json::objectValue);
        for (auto&& [key, value] : *table) object[std::string(key.str())] = json_of(value);
        return object;
    }
    if (const auto* array = node.as_array()) {
        Json::Value list(Json::arrayValue);
        for (const toml::node& value : *array) list.append(json_of(value));
        return list;
    }
    if (const auto* text = node.as_string()) return Json::Value(text->get());
    // Integers keep 64 bits. Kinds without a JSON counterpart, such as dates and times, become
    // their printed text.
    if (const auto* whole = node.as_integer()) return Json::Value(static_cast<Json::Int64>(whole->get()));
    if (const auto* number = node.as_floating_point()) return Json::Value(number->get());
    if (const auto* flag = node.as_boolean()) return Json::Value(flag->get());
    std::ostringstream text;
    node.visit([&](const auto& value) { text << value; });
    return Json::Value(text.str());
}

// The order here decides which transport wins when several are given: the first present is taken
// and the rest are reported.
const char* kTransports[] = {"device", "tcp", "rtu_over_tcp"};

std::optional<LineConfig> read_line(const toml::table& table, FileErrors& errors) {
    ConfigTable t(table, "[[line]]", errors);
    LineConfig line;
    const auto name = t.name("name");
    if (name) line.name = *name;
    int transports = 0;
    for (const char* key : kTransports) {
        const auto where = t.text(key);
        if (!where) continue;
        if (++transports > 1) {
            errors.add(t.line_of(key), "line " + quoted(line.name) + " has more than one of 'device', 'tcp' and "
                                       "'rtu_over_tcp'");
            continue;
        }
        const std::string k = key;
        if (k == "device") {
            line.settings.transport = Transport::Serial;
            line.settings.device = *where;
        } else {
            line.settings.transport = k == "tcp" ? Transport::Tcp : Transport::RtuOverTcp;
            try {
                // The second argument is true for rtu_over_tcp, whose port the message says is
                // required; for tcp it is optional.
                parse_endpoint(*where, k == "rtu_over_tcp", line.settings);
            } catch (const std::invalid_argument& e) {
                errors.add(t.line_of(key), quoted(k) + " must be HOST" + (k == "tcp" ? "[:PORT]" : ":PORT") +
                                               ", not " + e.what());
            }
        }
    }
    // A transport key that is present but yields no text adds no transport, yet also suppresses
    // this error.
    if (transports == 0 && t.node("device") == nullptr && t.node("tcp") == nullptr &&
        t.node("rtu_over_tcp") == nullptr) {
        errors.add(t.line(), "line " + quoted(line.name) + " has none of 'device', 'tcp' and 'rtu_over_tcp'");
    }
    SerialSettings& s = line.settings;
    // Each setting is optional, with inclusive bounds; an absent one leaves the SerialSettings
    // default. Parity keeps only its letter.
    if (const auto v = t.whole("baud", 50, 4000000)) s.baud = static_cast<int>(*v);
    if (const auto v = t.choice("parity", {"N", "E", "O"})) s.parity = (*v)[0];
    if (const auto v = t.whole("data_bits", 7, 8)) s.data_bits = static_cast<int>(*v);
    if (const auto v = t.whole("stop_bits", 1, 2)) s.stop_bits = static_cast<int>(*v);
    if (const auto v = t.whole("timeout_ms", 1, 60000)) s.timeout_ms = static_cast<int>(*v);
    if (const auto v = t.whole("connect_pause_ms", 0, 60000)) s.connect_pause_ms = static_cast<int>(*v);
    if (const auto v = t.whole("request_pause_ms", 0, 60000)) s.request_pause_ms = static_cast<int>(*v);
    t.refuse_unknown();
    // A line without a valid name is dropped only after its other keys are checked, so their
    // faults are still reported.
    if (!name) return std::nullopt;
    return line;
}

// Holds the file lines of a meter's table and keys, so that the duplicate checks point at the key
// at fault.
struct MeterLines {
    std::size_t table = 0, slave = 0, data_id = 0, line = 0;
};

std::optional<MeterConfig> read_meter(const toml::table& table, std::size_t position, FileErrors& errors,
                                      MeterLines& lines) {
    ConfigTable t(table, "[[meter]]", errors);
    MeterConfig meter;
    lines = {t.line(), t.line_of("slave"), t.line_of("data_id"), t.line_of("line")};
    const auto name = t.name("name");
    const auto line = t.text("line", true);
    if (name) meter.name = *name;
    if (line) meter.line = *line;
    if (const auto v = t.whole("slave", 1, 247)) meter.slave = static_cast<int>(*v);
    // data_id defaults to the meter's 1-based place among the [[meter]] tables: the third gets 3
    // unless data_id is given.
    meter.data_id = static_cast<std::uint32_t>(position);
    if (const auto v = t.whole("data_id", 0, 0xFFFFFFFFLL)) meter.data_id = static_cast<std::uint32_t>(*v);
    if (const auto v = t.choice("word_order", {"ABCD", "CDAB", "BADC", "DCBA", "auto"})) {
        // "auto" leaves word_order at its default and sets only the flag.
        meter.word_order_auto = *v == "auto";
        if (!meter.word_order_auto) meter.word_order = *parse_word_order(*v);
    }
    // The interval may be 0, but retry_max and stale_after must be positive.
    if (const auto v = t.seconds("interval", 0, 86400)) meter.interval_s = *v;
    if (const auto v = t.seconds("retry_max", 0.001, 86400)) meter.retry_max_s = *v;
    if (const auto v = t.seconds("stale_after", 0.001, 864000)) meter.stale_after_s = *v;
    if (auto v = t.names("circuits", pondrel_meter::kCircuits)) meter.circuit_names = std::move(*v);
    if (const auto v = t.text("tariff")) meter.tariff = *v;
    if (const auto v = t.whole("unit_id", 1, 247)) meter.unit_id = static_cast<int>(*v);
    meter.file_line = t.line();
    meter.setting_source = "the setting of meter " + quoted(meter.name);
    // A setting must be a table and no deeper than kMaxSettingNesting before it is converted. A
    // data_id inside it must be an integer equal to the meter's own data_id.
    if (const toml::node* setting = t.node("setting")) {
        if (!setting->is_table()) {
            errors.add(setting->source(), "'setting' must be a table, such as setting = { appSetting = { b_mode = 1 } }");
        } else if (nesting(*setting) > kMaxSettingNesting) {
            errors.add(setting->source(), "'setting' is nested deeper than " + std::to_string(kMaxSettingNesting) +
                                              " levels");
        } else {
            meter.setting = json_of(*setting);
            const toml::node* id = setting->as_table()->get("data_id");
            if (id != nullptr && (!id->is_integer() || id->as_integer()->get() != meter.data_id)) {
                std::ostringstream given;
                // visit() prints the value whatever its type, so a text or float data_id shows in
                // the message as given.
                id->visit([&](const auto& value) { given << value; });
                errors.add(id->source(), "the setting's data_id " + given.str() + " disagrees with the meter's data_id " +
                                             std::to_string(meter.data_id));
            }
        }
    }
    t.refuse_unknown();
    // A meter without a name or a line is dropped after every key is checked.
    if (!name || !line) return std::nullopt;
    return meter;
}

// The first line of a small file that only its owner should read (a password).
toml::table parse(const std::string& path, FileErrors& errors) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        errors.add(0, std::string("cannot read the configuration: ") + std::strerror(errno));
        errors.raise();
    }
    if (!S_ISREG(info.st_mode)) {
        errors.add(0, "the configuration is not a regular file");
        errors.raise();
    }
    if (info.st_size > kMaxConfigBytes) {
        errors.add(0, "the configuration is larger than 1 MiB");
        errors.raise();
    }
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    // Reaching the end is not a failure; any other stream fault is.
    if (!file.good() && !file.eof()) {
        errors.add(0, std::string("cannot read the configuration: ") + std::strerror(errno));
        errors.raise();
    }
    try {
        return toml::parse(text.str(), path);
    } catch (const toml::parse_error& e) {
        // A syntax error is reported at its own source position.
        errors.add(e.source(), std::string(e.description()));
        errors.raise();
    }
}

}  // namespace

// Only the name and the connection settings are compared; reload planning stops a line when any of
// them differs.
bool LineConfig::operator==(const LineConfig& other) const {
    const SerialSettings& a = settings;
    const SerialSettings& b = other.settings;
    return name == other.name && a.transport == b.transport && a.device == b.device && a.host == b.host &&
           a.port == b.port && a.baud == b.baud && a.parity == b.parity && a.data_bits == b.data_bits &&
           a.stop_bits == b.stop_bits && a.timeout_ms == b.timeout_ms && a.connect_pause_ms == b.connect_pause_ms &&
           a.request_pause_ms == b.request_pause_ms;
}

// Circuit names, tariff, unit_id and file_line are left out, so changing only those keeps a meter
// polling across a reload. The setting is compared as JSON.
bool MeterConfig::operator==(const MeterConfig& other) const {
    return name == other.name && line == other.line && slave == other.slave && data_id == other.data_id &&
           word_order == other.word_order && word_order_auto == other.word_order_auto &&
           interval_s == other.interval_s && retry_max_s == other.retry_max_s && stale_after_s == other.stale_after_s &&
           setting == other.setting;
}

// An explicit keep_minutes_days wins. Otherwise keep_days is raised to at least
// kMinutesDaysAtLeast; with neither given, nothing is returned.
std::optional<long> minutes_days(const SiteConfig& config) {
    if (config.keep_minutes_days) return config.keep_minutes_days;
    if (!config.keep_days) return std::nullopt;
    return std::max(*config.keep_days, kMinutesDaysAtLeast);
}

// The result always has kCircuits names. Missing or empty entries become "circuit N": ["main", ""]
// gives "main", "circuit 2", "circuit 3", and so on.
std::vector<std::string> circuit_names_of(const MeterConfig& meter) {
    std::vector<std::string> names;
    for (int n = 1; n <= pondrel_meter::kCircuits; ++n) {
        const std::size_t i = static_cast<std::size_t>(n - 1);
        names.push_back(i < meter.circuit_names.size() && !meter.circuit_names[i].empty() ? meter.circuit_names[i]
                                                                                           : "circuit " + std::to_string(n));
    }
    return names;
}

// Example: serial at 9600 baud, 8N1, no request pause, timeout 1000 ms, interval 10 s, 3 meters on
// the line. Then bits = 10, round_s = 300*10/9600 = 0.3125, period = max(10, 0.9375) = 10, and the
// result is 2*10 + 1 + 1 = 22 s.
double stale_after_s(const MeterConfig& meter, const LineConfig& line, std::size_t meters_on_line) {
    if (meter.stale_after_s) return *meter.stale_after_s;
    // A round's four requests and answers (300 characters with their
    // silences) at a serial line's speed, and the pauses before them; a
    // gateway's serial side is not known here.
    const SerialSettings& s = line.settings;
    // There is one pause before each of the round's four requests.
    double round_s = 4 * s.request_pause_ms / 1000.0;
    if (s.transport == Transport::Serial && s.baud > 0) {
        const int bits = 1 + s.data_bits + (s.parity == 'N' ? 0 : 1) + s.stop_bits;
        round_s += 300.0 * bits / s.baud;
    }
    // A meter polled as often as its line allows comes round once a cycle of all its line's meters.
    const double period = std::max(meter.interval_s, static_cast<double>(std::max<std::size_t>(meters_on_line, 1)) * round_s);
    return 2 * period + s.timeout_ms / 1000.0 + 1;
}

// Returns the first line of that name, or null when none matches.
const LineConfig* SiteConfig::line(const std::string& wanted) const {
    for (const LineConfig& l : lines) {
        if (l.name == wanted) return &l;
    }
    return nullptr;
}

SiteConfig read_site_config(const std::string& path, const std::vector<SectionReader>& outputs,
                            OtherSections others) {
    FileErrors errors(path);
    // parse() raises on an unreadable or malformed file, before any key is checked.
    const toml::table document = parse(path, errors);
    SiteConfig config;
    ConfigTable top(document, "the file", errors);
    if (const auto plugin = top.text("plugin")) config.plugin = plugin;
    config.log_level = top.choice("log_level", {"error", "warning", "info", "debug"});
    if (const toml::node* history = top.node("history")) {
        if (!history->is_table()) {
            errors.add(history->source(), "'history' must be a section [history]");
        } else {
            ConfigTable t(*history->as_table(), "[history]", errors);
            config.history_file = t.text("file");
            config.keep_days = t.whole("keep_days", 1, 100000);
            config.keep_minutes_days = t.whole("keep_minutes_days", 1, 100000);
            // Minutes read where rows are gone, never the other way round.
            if (config.keep_minutes_days && (!config.keep_days || *config.keep_minutes_days < *config.keep_days)) {
                // keep_minutes_days needs keep_days and may not be below it: keep_days 30 with
                // keep_minutes_days 7 is refused.
                errors.add(t.line_of("keep_minutes_days"),
                           "'keep_minutes_days' must be at least 'keep_days' (" +
                               (config.keep_days ? std::to_string(*config.keep_days) : std::string("for ever when not given")) +
                               ")");
            }
            // 0 means for ever and is always accepted; a positive value must reach keep_days.
            if (const auto v = t.whole("keep_statistics_days", 0, 1000000)) {
                config.keep_statistics_days = *v;
                // Statistics answer for the rows' time too.
                if (*v > 0 && (!config.keep_days || *v < *config.keep_days)) {
                    errors.add(t.line_of("keep_statistics_days"),
                               "'keep_statistics_days' must be 0 (for ever) or at least 'keep_days' (" +
                                   (config.keep_days ? std::to_string(*config.keep_days)
                                                     : std::string("for ever when not given")) +
                                   ")");
                }
            }
            if (const auto v = t.whole("journal_reserve_MB", 0, 4096)) config.journal_reserve_mb = *v;
            t.refuse_unknown();
        }
    }
    std::map<std::string, std::size_t> line_names;
    if (const toml::array* lines = sections_of(top.node("line"), "line", "[[line]]", errors)) {
        for (const toml::node& entry : *lines) {
            const auto line = read_line(*entry.as_table(), errors);
            if (!line) continue;
            // A repeated line name is reported at the second table's line, and only the first line
            // is kept.
            const std::size_t at = entry.source().begin.line;
            if (const auto [first, added] = line_names.emplace(line->name, at); !added) {
                errors.add(at, "line name " + quoted(line->name) + " is used twice (first on line " +
                                   std::to_string(first->second) + ")");
                continue;
            }
            config.lines.push_back(*line);
        }
    }
    std::map<std::string, std::size_t> meter_names;
    std::map<std::uint32_t, std::size_t> data_ids;
    std::map<std::pair<std::string, int>, std::string> slaves;
    if (const toml::array* meters = sections_of(top.node("meter"), "meter", "[[meter]]", errors)) {
        // The position advances for every [[meter]] entry, dropped ones included, so default data
        // ids follow the file's order.
        std::size_t position = 0;
        for (const toml::node& entry : *meters) {
            MeterLines at;
            const auto meter = read_meter(*entry.as_table(), ++position, errors, at);
            if (!meter) continue;
            // Every check runs even after one fails, so all faults of a meter are reported; the
            // meter is kept only when none failed.
            bool sound = true;
            if (const auto [first, added] = meter_names.emplace(meter->name, at.table); !added) {
                errors.add(at.table, "meter name " + quoted(meter->name) + " is used twice (first on line " +
                                         std::to_string(first->second) + ")");
                sound = false;
            }
            if (const auto [first, added] = data_ids.emplace(meter->data_id, at.data_id); !added) {
                errors.add(at.data_id, "data_id " + std::to_string(meter->data_id) + " of meter " +
                                           quoted(meter->name) + " is used twice (first on line " +
                                           std::to_string(first->second) + ")");
                sound = false;
            }
            // Only lines that were read and kept count here. Slaves must differ only on the same
            // line: slave 1 on two lines is allowed.
            if (line_names.count(meter->line) == 0) {
                errors.add(at.line, "meter " + quoted(meter->name) + " names line " + quoted(meter->line) +
                                        ", which no [[line]] defines");
                sound = false;
            } else if (const auto [other, added] = slaves.emplace(std::make_pair(meter->line, meter->slave),
                                                                  meter->name);
                       !added) {
                errors.add(at.slave, "meters " + quoted(other->second) + " and " + quoted(meter->name) +
                                         " both have slave " + std::to_string(meter->slave) + " on line " +
                                         quoted(meter->line));
                sound = false;
            }
            if (sound) config.meters.push_back(*meter);
        }
    }
    if (const toml::node* site = top.node("site")) {
        if (!site->is_table()) {
            errors.add(site->source(), "'site' must be a section [site]");
        } else {
            ConfigTable t(*site->as_table(), "[site]", errors);
            // The name is taken only when given and valid; name_given tells it apart from the
            // fallback set at the end.
            if (t.node("name") != nullptr) {
                if (const auto name = t.name("name")) {
                    config.name = *name;
                    config.name_given = true;
                }
            }
            config.time_zone = read_time_zone(t);
            t.refuse_unknown();
        }
    }
    config.tariffs = read_tariffs(top.node("tariff"), errors);
    for (const MeterConfig& meter : config.meters) {
        if (!meter.tariff.empty() && !has_tariff(config.tariffs, meter.tariff)) {
            // The fault is placed at the meter's table line, from meter_names.
            errors.add(meter_names.count(meter.name) != 0 ? meter_names.at(meter.name) : 0,
                       "meter " + quoted(meter.name) + " names tariff " + quoted(meter.tariff) +
                           ", which no [[tariff]] defines (" + tariff_names(config.tariffs) + ")");
        }
    }
    // Groups are resolved against every meter name read, and their warnings collect in
    // config.warnings.
    config.groups = read_groups(top.node("group"), errors, meter_names, config.tariffs, path, config.warnings);
    // This is reported only when nothing else failed, since faulty meters are dropped and would
    // otherwise always add it.
    if (!errors.any() && config.meters.empty()) {
        errors.add(0, "no [[meter]]: a site polls at least one meter");
    }
    if (config.meters.size() > kMaxMeters) {
        errors.add(0, std::to_string(config.meters.size()) + " meters: a site holds at most " +
                          std::to_string(kMaxMeters));
    }
    // The outputs' sections, once the site's own are read.
    for (const SectionReader& reader : outputs) {
        const toml::node* section = top.node(reader.section);
        if (section == nullptr) continue;
        if (!section->is_table()) {
            errors.add(section->source(), quoted(reader.section) + " must be a section [" + reader.section + "]");
            continue;
        }
        ConfigTable t(*section->as_table(), "[" + std::string(reader.section) + "]", errors);
        // A reader's result is stored only when it returns one.
        if (auto read = reader.read(t, config)) config.outputs[reader.section] = std::move(read);
        t.refuse_unknown();
    }
    // A top-level key read neither by the site nor by an output is unknown. With
    // OtherSections::Skipped, unknown tables and arrays of tables pass, but stray plain keys are
    // still refused.
    for (auto&& [key, value] : document) {
        const std::string name(key.str());
        if (name == "log_level" || name == "plugin" || name == "history" || name == "line" || name == "meter" ||
            name == "site" || name == "group" || name == "tariff") {
            continue;
        }
        if (std::any_of(outputs.begin(), outputs.end(), [&](const SectionReader& r) { return name == r.section; })) {
            continue;
        }
        if (others == OtherSections::Skipped && (value.is_table() || value.is_array_of_tables())) continue;
        errors.add(value.source(), value.is_table() || value.is_array_of_tables()
                                       ? "unknown section [" + name + "]"
                                       : "unknown key " + quoted(name));
    }
    // Every fault collected so far is raised together, so the fallback name below is only worked
    // out for a valid file.
    if (errors.any()) errors.raise();
    if (config.name.empty()) {
        // The machine's name tells one collector from another; a machine
        // without one, the file's name.
        char host[256] = {};
        // The buffer is zeroed and one byte shorter for the call, so the name stays terminated.
        // The host name is used only when the call succeeds and the name is non-empty and passes
        // name_fault.
        if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && ConfigTable::name_fault(host).empty()) {
            config.name = host;
        } else {
            // The file's base name without its last extension: "/etc/site.toml" gives "site". A
            // leading dot, as in ".site", is kept because dot must be past 0.
            config.name = path.substr(path.find_last_of('/') + 1);
            const auto dot = config.name.rfind('.');
            if (dot != std::string::npos && dot > 0) config.name.erase(dot);
        }
    }
    return config;
}

}  // namespace pondrel
