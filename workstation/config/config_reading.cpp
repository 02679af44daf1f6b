/*
 * Reads typed values out of one TOML table of a site's file, collecting every fault instead of
 * stopping at the first. Each ConfigTable reader looks its key up through node(), which records
 * the key as known. It then checks the value's type and range, and on failure adds a message tied
 * to the value's line and returns nothing. Once every read is done, refuse_unknown reports each
 * key nobody asked for. FileErrors::raise then sorts what was collected by line and throws it as
 * one ConfigErrors. after_scheme and sections_of are free helpers for address keys and [[section]]
 * keys.
 */
#include "config/config_reading.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "modbus/endpoint.h"
#include "config/config_errors.h"

namespace pondrel {

void FileErrors::raise() {
    std::stable_sort(found_.begin(), found_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> lines;
    for (const auto& [line, message] : found_) {
        lines.push_back(path_ + (line == 0 ? "" : ":" + std::to_string(line)) + ": " + message);
    }
    throw ConfigErrors(std::move(lines));
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The key is marked known before the lookup, so a key that is asked for counts as known even when
// it is absent or invalid. This means refuse_unknown never reports it a second time.
const toml::node* ConfigTable::node(const std::string& key) {
    known_.insert(key);
    return table_.get(key);
}

// This does not go through node(), so it marks nothing as known. An absent key falls back to the
// table's own header line.
std::size_t ConfigTable::line_of(const std::string& key) const {
    const toml::node* n = table_.get(key);
    return n != nullptr ? n->source().begin.line : line();
}

std::optional<std::string> ConfigTable::text(const std::string& key, bool required) {
    const toml::node* n = node(key);
    if (n == nullptr) {
        // A missing key is an error only when required, and it is reported at the section's header
        // line. A value that is present but empty is always an error.
        if (required) errors_.add(line(), what_ + " has no " + quoted(key));
        return std::nullopt;
    }
    if (!n->is_string()) {
        errors_.add(n->source(), quoted(key) + " must be a text in quotes");
        return std::nullopt;
    }
    const std::string value = n->as_string()->get();
    if (value.empty()) {
        errors_.add(n->source(), quoted(key) + " must not be empty");
        return std::nullopt;
    }
    return value;
}

std::optional<bool> ConfigTable::flag(const std::string& key) {
    const toml::node* n = node(key);
    if (n == nullptr) return std::nullopt;
    if (!n->is_boolean()) {
        errors_.add(n->source(), quoted(key) + " must be true or false");
        return std::nullopt;
    }
    return n->as_boolean()->get();
}

std::optional<std::string> ConfigTable::name(const std::string& key) {
    const auto value = text(key, true);
    if (!value) return std::nullopt;
    if (const std::string fault = name_fault(*value); !fault.empty()) {
        // node(key) is not null here, because text() has just returned a value for the same key.
        errors_.add(node(key)->source().begin.line, quoted(key) + fault);
        return std::nullopt;
    }
    return value;
}

std::string ConfigTable::name_fault(const std::string& value) {
    // The length is counted in bytes, so each byte of a multibyte UTF-8 character counts toward
    // kMaxNameBytes.
    if (value.size() > kMaxNameBytes) {
        return " must be at most " + std::to_string(kMaxNameBytes) + " bytes, not " + std::to_string(value.size());
    }
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return " must not hold control characters (a line feed, a tab, a NUL...)";
    }
    return "";
}

std::optional<std::vector<std::string>> ConfigTable::names(const std::string& key, std::size_t most) {
    const toml::node* n = node(key);
    if (n == nullptr) return std::nullopt;
    const toml::array* list = n->as_array();
    if (list == nullptr) {
        errors_.add(n->source(), quoted(key) + " must be a list of names in quotes, such as [\"Kitchen\", \"Oven\"]");
        return std::nullopt;
    }
    // The length is checked before the entries, so an overlong list gets a single error rather
    // than one per entry.
    if (list->size() > most) {
        errors_.add(n->source(), quoted(key) + " names at most " + std::to_string(most) + ", not " +
                                     std::to_string(list->size()));
        return std::nullopt;
    }
    std::vector<std::string> found;
    bool sound = true;
    // Checking goes on past a bad entry so that each fault is reported, numbered from 1 (for
    // example "'key' entry 3"). Even so, one bad entry makes the whole list nothing.
    for (std::size_t i = 0; i < list->size(); ++i) {
        const toml::node& entry = *list->get(i);
        const std::string which = quoted(key) + " entry " + std::to_string(i + 1);
        if (!entry.is_string()) {
            errors_.add(entry.source(), which + " must be a name in quotes");
            sound = false;
            continue;
        }
        const std::string value = entry.as_string()->get();
        if (const std::string fault = name_fault(value); !fault.empty()) {
            errors_.add(entry.source(), which + fault);
            sound = false;
        }
        found.push_back(value);
    }
    if (!sound) return std::nullopt;
    return found;
}

std::optional<long long> ConfigTable::whole(const std::string& key, long long low, long long high) {
    const toml::node* n = node(key);
    if (n == nullptr) return std::nullopt;
    // Only a TOML integer is accepted, so 5.0 is refused even though its value is whole.
    if (!n->is_integer()) {
        errors_.add(n->source(), quoted(key) + " must be a whole number");
        return std::nullopt;
    }
    const long long value = n->as_integer()->get();
    if (value < low || value > high) {
        errors_.add(n->source(), quoted(key) + " must be from " + std::to_string(low) + " to " +
                                     std::to_string(high) + ", not " + std::to_string(value));
        return std::nullopt;
    }
    return value;
}

std::optional<double> ConfigTable::seconds(const std::string& key, double low, double high) {
    const toml::node* n = node(key);
    if (n == nullptr) return std::nullopt;
    double value = 0;
    // Both integers and floats are accepted; an integer 2 becomes 2.0.
    if (n->is_integer()) {
        value = static_cast<double>(n->as_integer()->get());
    } else if (n->is_floating_point()) {
        value = n->as_floating_point()->get();
    } else {
        errors_.add(n->source(), quoted(key) + " must be a number of seconds");
        return std::nullopt;
    }
    // isfinite refuses the inf and nan values that TOML allows, which the range test alone would
    // not reliably catch.
    if (!std::isfinite(value) || value < low || value > high) {
        std::ostringstream message;
        message << quoted(key) << " must be from " << low << " to " << high << " seconds, not " << value;
        errors_.add(n->source(), message.str());
        return std::nullopt;
    }
    return value;
}

std::optional<double> ConfigTable::number(const std::string& key, double low, double high) {
    const toml::node* n = node(key);
    if (n == nullptr) return std::nullopt;
    // This is like seconds(), except that a wrong type and an out-of-range value share one
    // message, which does not quote the value.
    const std::optional<double> value = n->is_integer()         ? static_cast<double>(n->as_integer()->get())
                                        : n->is_floating_point() ? std::optional<double>(n->as_floating_point()->get())
                                                                 : std::nullopt;
    if (!value || !std::isfinite(*value) || *value < low || *value > high) {
        std::ostringstream message;
        message << quoted(key) << " must be a number from " << low << " to " << high;
        errors_.add(n->source(), message.str());
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> ConfigTable::choice(const std::string& key, const std::vector<std::string>& choices) {
    const auto value = text(key);
    if (!value) return std::nullopt;
    if (std::find(choices.begin(), choices.end(), *value) != choices.end()) return value;
    std::string list;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        // Builds the list of choices. With choices a, b and c, i=0 adds no separator, i=1 adds ",
        // " and i=2 adds " or ", giving "'a', 'b' or 'c'". Two choices give "'a' or 'b'".
        list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + quoted(choices[i]);
    }
    errors_.add(line_of(key), quoted(key) + " must be " + list + ", not " + quoted(*value));
    return std::nullopt;
}

std::optional<ConfigTable::File> ConfigTable::file(const std::string& key) {
    const auto path = text(key);
    if (!path) return std::nullopt;
    const auto refuse = [&](const std::string& why) {
        errors_.add(line_of(key), "cannot read " + quoted(key) + " " + *path + ": " + why);
        return std::nullopt;
    };
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file passes the check on the next line.
    if (stat(path->c_str(), &info) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
    std::ifstream stream(*path);
    if (!stream) return refuse(std::strerror(errno));
    File found{*path, ""};
    std::getline(stream, found.first_line);
    // The trailing carriage return is dropped so that a file with CRLF line ends yields the same
    // first line. An empty file yields "".
    if (!found.first_line.empty() && found.first_line.back() == '\r') found.first_line.pop_back();
    return found;
}

void ConfigTable::refuse_unknown() {
    // This must run after every read of the table. Each unknown key is reported at its own value's
    // line.
    for (auto&& [key, value] : table_) {
        const std::string name(key.str());
        if (known_.count(name) == 0) errors_.add(value.source(), "unknown key " + quoted(name) + " in " + what_);
    }
}

std::optional<ConfigTable::HttpUrl> ConfigTable::http_url(const std::string& key, int default_port, bool required) {
    const auto given = text(key, required);
    if (!given) return std::nullopt;
    HttpUrl url;
    url.text = *given;
    std::string rest;
    if (const auto split = after_scheme(*given, "http", "https")) {
        std::tie(rest, url.tls) = *split;
    } else {
        errors_.add(line_of(key), quoted(key) + " must be http://HOST[:PORT] or https://HOST[:PORT], not " + quoted(*given));
        return std::nullopt;
    }
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        url.path = rest.substr(slash);
        while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
        rest = rest.substr(0, slash);
    }
    try {
        std::tie(url.host, url.port) = host_and_port(rest, false, default_port);
    } catch (const std::invalid_argument& e) {
        errors_.add(line_of(key), quoted(key) + " " + quoted(*given) + ": " + e.what());
        return std::nullopt;
    }
    return url;
}

const toml::array* sections_of(const toml::node* node, const std::string& key, const std::string& header,
                               FileErrors& errors) {
    // An absent key gives no sections and no error. A value of any kind other than an array of
    // tables, such as a single [line] table, is refused.
    if (node == nullptr) return nullptr;
    if (!node->is_array_of_tables()) {
        errors.add(node->source(), quoted(key) + " must be sections " + header);
        return nullptr;
    }
    return node->as_array();
}

std::optional<std::pair<std::string, bool>> after_scheme(const std::string& address, const std::string& plain,
                                                         const std::string& secure) {
    for (const auto& [scheme, tls] : {std::make_pair(plain + "://", false), std::make_pair(secure + "://", true)}) {
        if (address.compare(0, scheme.size(), scheme) == 0) return std::make_pair(address.substr(scheme.size()), tls);
    }
    return std::nullopt;
}

}  // namespace pondrel
