// [web]: where the page and its API are served, "HOST:PORT" (127.0.0.1
// when only ":PORT" or "PORT" is given), the host names it also answers for
// and its web configuration file. Read, checked and written back here; any
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config_reading.h"
#include "site/site_config.h"

namespace pondrel {

struct WebConfig : OutputSectionOf<WebConfig> {
    static constexpr const char* kSection = "web";
    explicit WebConfig(std::string address = "", std::vector<std::string> names = {}, std::string file = "")
        : listen(std::move(address)), hosts(std::move(names)), web_config_file(std::move(file)) {}
    std::string listen;
    std::vector<std::string> hosts;  // host names it also answers for (see HttpServer)
    std::string web_config_file;     // TLS, logins and headers of every address served; "": none
    bool operator==(const WebConfig& other) const {
        return listen == other.listen && hosts == other.hosts && web_config_file == other.web_config_file;
    }
    bool operator!=(const WebConfig& other) const { return !(*this == other); }
    toml::table written() const override;
};

std::shared_ptr<const OutputSection> read_web_section(ConfigTable& table, const SiteConfig& site);

// "HOST:PORT" for `[web] listen` or --web: the host defaults to 127.0.0.1.
// Throws std::invalid_argument as host_and_port does.
std::string web_listen(const std::string& text);

}  // namespace pondrel
