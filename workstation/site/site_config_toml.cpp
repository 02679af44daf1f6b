// The configuration written back as TOML, every default filled in.
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include "site/site_config.h"

#include "config/config_reading.h"

namespace pondrel {

namespace {

// `text` with each floating-point value written as the shortest decimal that
// reads back as the same double (0.3, not 0.29999999999999999 as the TOML
// writer has it). Strings, comments and keys are left as they are.
std::string with_short_floats(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // A digit or sign begins a value only at the start of the text or after a blank, '=', '[',
    // '{', ',' or a newline, so the digits inside a bare key such as a1 are never rewritten.
    const auto starts_value = [&](std::size_t at) {
        return at == 0 || std::string(" \t=[{,\n").find(text[at - 1]) != std::string::npos;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            // A string, one-line or multi-line, copied whole.
            const std::string quote = text.compare(i, 3, std::string(3, c)) == 0 ? std::string(3, c) : std::string(1, c);
            std::size_t end = i + quote.size();
            while (end < text.size() && text.compare(end, quote.size(), quote) != 0) {
                // In a double-quoted string a backslash escapes the next character, so \" does not
                // end it; single-quoted literal strings have no escapes and advance one character
                // at a time.
                end += c == '"' && text[end] == '\\' ? 2 : 1;
            }
            // An unterminated string is clamped to the end of the text and copied whole.
            end = std::min(text.size(), end + quote.size());
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        if (c == '#') {
            // A comment runs to the end of its line, or to the end of the text when no newline
            // follows; the newline itself is then copied by the plain path below.
            const std::size_t end = std::min(text.size(), text.find('\n', i));
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        // The token runs over letters, digits and +-._: so that a date-time or a 0x integer is
        // taken as one piece; the float test below then rejects it and copies it unchanged.
        if ((std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+') && starts_value(i)) {
            std::size_t end = i;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                         std::string("+-._:").find(text[end]) != std::string::npos)) {
                ++end;
            }
            const std::string token = text.substr(i, end - i);
            // A bare key made of digits ({ 1e5 = 2 }) stays as it is.
            const std::size_t next = text.find_first_not_of(" \t", end);
            const bool is_key = next != std::string::npos && text[next] == '=';
            // Only a token that has '.', 'e' or 'E' and no other characters than digits, signs,
            // '.', 'e' and 'E' is treated as a float; an integer such as 42 stays as it is.
            const bool is_float = !is_key && token.find_first_of(".eE") != std::string::npos &&
                                  token.find_first_not_of("0123456789+-.eE") == std::string::npos;
            char* parsed_to = nullptr;
            const double value = is_float ? std::strtod(token.c_str(), &parsed_to) : 0;
            // strtod must consume the whole token; a token like 1.2.3 stops after 1.2, so it is
            // copied unchanged rather than shortened.
            if (is_float && parsed_to == token.c_str() + token.size()) {
                char shortest[32];
                // std::to_chars without a format gives the shortest text that reads back as the
                // same double, for example 0.3; 32 bytes hold any double written this way.
                const auto written = std::to_chars(shortest, shortest + sizeof shortest, value);
                std::string number(shortest, written.ptr);
                // The shortest form of 1.0 is "1", which TOML would read back as an integer, so
                // ".0" is appended; 1e+20 already has an 'e' and is left as written.
                if (number.find_first_of(".e") == std::string::npos) number += ".0";
                out += number;
            } else {
                out += token;
            }
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// A JSON setting as TOML: objects as inline tables; TOML has no null, so a
// null is left out.
void insert_json(toml::table& table, const std::string& key, const Json::Value& value);

// Each element goes through a scratch table under the key "v" so that insert_json alone does the
// type conversion; a null element inserts nothing and is skipped, so [1, null, 2] becomes [1, 2].
toml::array toml_array_of(const Json::Value& list) {
    toml::array array;
    for (const Json::Value& value : list) {
        toml::table holder;
        insert_json(holder, "v", value);
        if (toml::node* node = holder.get("v")) array.push_back(*node);
    }
    return array;
}

void insert_json(toml::table& table, const std::string& key, const Json::Value& value) {
    switch (value.type()) {
    case Json::objectValue: {
        toml::table inner;
        for (const std::string& name : value.getMemberNames()) insert_json(inner, name, value[name]);
        // Inline, the setting is written as setting = { ... } inside its [[meter]] entry rather
        // than as a separate table header.
        inner.is_inline(true);
        table.insert(key, std::move(inner));
        break;
    }
    case Json::arrayValue: table.insert(key, toml_array_of(value)); break;
    case Json::stringValue: table.insert(key, value.asString()); break;
    case Json::booleanValue: table.insert(key, value.asBool()); break;
    case Json::intValue:
    case Json::uintValue: table.insert(key, static_cast<std::int64_t>(value.asInt64())); break;
    case Json::realValue: table.insert(key, value.asDouble()); break;
    case Json::nullValue: break;  // TOML has no null
    }
}

}  // namespace

std::string site_config_toml(const SiteConfig& config) {
    toml::table document;
    if (config.log_level) document.insert("log_level", *config.log_level);
    if (config.plugin) document.insert("plugin", *config.plugin);
    // The [history] table appears only when a file or keep_days is set; once it does,
    // journal_reserve_MB is always written, with the default of 4 filled in.
    if (config.history_file || config.keep_days) {
        toml::table history;
        if (config.history_file) history.insert("file", *config.history_file);
        if (config.keep_days) history.insert("keep_days", static_cast<std::int64_t>(*config.keep_days));
        if (config.keep_minutes_days) {
            history.insert("keep_minutes_days", static_cast<std::int64_t>(*config.keep_minutes_days));
        }
        // 0 means statistics are kept for ever and is the default, so it is left out.
        if (config.keep_statistics_days > 0) {
            history.insert("keep_statistics_days", static_cast<std::int64_t>(config.keep_statistics_days));
        }
        history.insert("journal_reserve_MB", static_cast<std::int64_t>(config.journal_reserve_mb));
        document.insert("history", std::move(history));
    }
    toml::table site;
    // A name derived from the file name is not written, so reading the output back derives it
    // again.
    if (config.name_given) site.insert("name", config.name);
    if (!config.time_zone.empty()) site.insert("time_zone", config.time_zone);
    if (!site.empty()) document.insert("site", std::move(site));
    // Each output writes its own table; the map is ordered by section name.
    for (const auto& [name, section] : config.outputs) document.insert(name, section->written());
    toml::array lines;
    for (const LineConfig& line : config.lines) {
        const SerialSettings& s = line.settings;
        toml::table t;
        t.insert("name", line.name);
        // The transport is told by which key holds the device or address; the serial fields follow
        // for every transport.
        const char* transport = s.transport == Transport::Serial ? "device"
                                : s.transport == Transport::Tcp  ? "tcp"
                                                                 : "rtu_over_tcp";
        t.insert(transport, s.device);
        t.insert("baud", static_cast<std::int64_t>(s.baud));
        t.insert("parity", std::string(1, s.parity));
        t.insert("data_bits", static_cast<std::int64_t>(s.data_bits));
        t.insert("stop_bits", static_cast<std::int64_t>(s.stop_bits));
        t.insert("timeout_ms", static_cast<std::int64_t>(s.timeout_ms));
        t.insert("connect_pause_ms", static_cast<std::int64_t>(s.connect_pause_ms));
        t.insert("request_pause_ms", static_cast<std::int64_t>(s.request_pause_ms));
        lines.push_back(std::move(t));
    }
    if (!lines.empty()) document.insert("line", std::move(lines));
    toml::array meters;
    for (const MeterConfig& meter : config.meters) {
        toml::table t;
        t.insert("name", meter.name);
        t.insert("line", meter.line);
        t.insert("slave", static_cast<std::int64_t>(meter.slave));
        t.insert("data_id", static_cast<std::int64_t>(meter.data_id));
        // With auto-detection the word "auto" is written in place of the current word_order value.
        t.insert("word_order", meter.word_order_auto ? std::string("auto") : std::string(word_order_name(meter.word_order)));
        t.insert("interval", meter.interval_s);
        t.insert("retry_max", meter.retry_max_s);
        if (meter.stale_after_s) t.insert("stale_after", *meter.stale_after_s);
        if (!meter.circuit_names.empty()) {
            toml::array names;
            for (const std::string& name : meter.circuit_names) names.push_back(name);
            t.insert("circuits", std::move(names));
        }
        // An empty tariff means the first [[tariff]], so it is left out and reads back the same.
        if (!meter.tariff.empty()) t.insert("tariff", meter.tariff);
        // Where another system reads it by: said outright once it is served.
        if (meter.unit_id || config.outputs.count("modbus_server") != 0) {
            t.insert("unit_id", static_cast<std::int64_t>(meter.served_unit()));
        }
        // The setting is always written; an empty object gives setting = {}.
        insert_json(t, "setting", meter.setting);
        meters.push_back(std::move(t));
    }
    if (!meters.empty()) document.insert("meter", std::move(meters));
    write_energy_sections(config.groups, config.tariffs, document);
    std::ostringstream text;
    text << document << "\n";
    // The floats the TOML writer printed are shortened afterwards; strings and keys pass through
    // unchanged.
    return with_short_floats(text.str());
}

}  // namespace pondrel
