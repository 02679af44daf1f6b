/*
 * Splits an address as users write it into host and port. A bracketed IPv6 address keeps its
 * colons; otherwise the last colon separates the port. Every failure throws std::invalid_argument
 * with a short reason, which parse_endpoint wraps with the text as given.
 */
#include "modbus/endpoint.h"

#include <optional>
#include <stdexcept>
#include <tuple>

namespace pondrel {

std::pair<std::string, int> host_and_port(const std::string& text, bool need_port, int default_port) {
    std::string host = text;
    std::optional<std::string> port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) throw std::invalid_argument("no ']' after the IPv6 address");
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') throw std::invalid_argument("only ':PORT' may follow ']'");
            port = rest.substr(1);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) throw std::invalid_argument("an IPv6 address goes in brackets");
    }
    if (host.empty()) throw std::invalid_argument("no host");
    if (host.find_first_of("/@?# ") != std::string::npos) throw std::invalid_argument("not a host name: " + host);
    if (!port) {
        if (need_port) throw std::invalid_argument("HOST:PORT, with its port");
        return {host, default_port};
    }
    // The five-digit limit is checked before std::stoi, so an over-long run of digits cannot throw
    // out_of_range. "0" and "70000" pass the digit check but fail the range check.
    if (port->empty() || port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(*port) < 1 || std::stoi(*port) > 65535) {
        throw std::invalid_argument("the port must be from 1 to 65535");
    }
    return {host, std::stoi(*port)};
}

void parse_endpoint(const std::string& text, bool need_port, SerialSettings& line) {
    try {
        std::tie(line.host, line.port) = host_and_port(text, need_port, 502);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("'" + text + "' (" + e.what() + ")");
    }
    line.device = text;
}

}  // namespace pondrel
