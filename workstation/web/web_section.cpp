/*
 * Reads the [web] section into a WebConfig, recording each problem against its key's line in the
 * file's errors, and writes a WebConfig back as a TOML table. read_web_section returns null when
 * listen is absent or invalid, yet still checks the other keys so their errors are reported too.
 */
#include "web/web_section.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "modbus/endpoint.h"

namespace pondrel {

toml::table WebConfig::written() const {
    // listen is always written; web_config_file and hosts only when set.
    toml::table web{{"listen", listen}};
    if (!web_config_file.empty()) web.insert("web_config_file", web_config_file);
    if (!hosts.empty()) {
        toml::array names;
        for (const std::string& host : hosts) names.push_back(host);
        web.insert("hosts", std::move(names));
    }
    return web;
}

std::shared_ptr<const OutputSection> read_web_section(ConfigTable& t, const SiteConfig& /*site*/) {
    FileErrors& errors = t.errors();
    std::shared_ptr<WebConfig> web;
    if (const auto listen = t.text("listen", true)) {
        try {
            web = std::make_shared<WebConfig>(web_listen(*listen));
        } catch (const std::invalid_argument& e) {
            errors.add(t.line_of("listen"), "'listen' must be HOST:PORT or :PORT, not " + quoted(*listen) + ": " +
                                                e.what());
        }
    }
    if (const auto file = t.text("web_config_file")) {
        // Only readability is checked here; the file's contents are not read.
        if (::access(file->c_str(), R_OK) != 0) {
            errors.add(t.line_of("web_config_file"), "cannot read 'web_config_file' " + *file + ": " + std::strerror(errno));
        } else if (web) {
            web->web_config_file = *file;
        }
    }
    if (auto hosts = t.names("hosts", 64)) {
        // A list with one empty name is refused whole, leaving hosts empty.
        if (std::find(hosts->begin(), hosts->end(), "") != hosts->end()) {
            errors.add(t.line_of("hosts"), "'hosts' must not hold an empty name");
        } else if (web) {
            web->hosts = std::move(*hosts);
        }
    }
    return web;
}

std::string web_listen(const std::string& text) {
    std::string full = text;
    if (!full.empty() && full.find_first_not_of("0123456789") == std::string::npos) full = ":" + full;
    if (!full.empty() && full.front() == ':') full = "127.0.0.1" + full;
    const auto [host, port] = host_and_port(full, true);
    // A host holding ':' is bracketed, e.g. host ::1 with port 80 gives "[::1]:80".
    return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                : host + ":" + std::to_string(port);
}

}  // namespace pondrel
