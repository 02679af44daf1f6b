// [influxdb]: where stored rounds are written to InfluxDB, version 1
// (`database`, optional `username` with `password_file`) or version 2
// (`org`, `bucket`, `token_file`), over http or https (`ca_file`). Read,
// checked and written back here; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/config_reading.h"
#include "site/site_config.h"

namespace pondrel {

struct InfluxConfig : OutputSectionOf<InfluxConfig> {
    static constexpr const char* kSection = "influxdb";
    std::string url;   // as written
    bool tls = false;
    std::string host;
    int port = 8086;
    std::string path;  // a prefix before /write, "" or "/..."
    int version = 1;
    std::string database;
    std::optional<std::string> username;
    std::optional<std::string> password_file;
    std::string password;  // read from password_file
    std::string org;
    std::string bucket;
    std::optional<std::string> token_file;
    std::string token;     // read from token_file
    std::optional<std::string> ca_file;
    long max_pending = 10000000;
    long max_batch_bytes = 1048576;  // a request's body at most (a common proxy's limit)
    // "circuits": a point a circuit and round (tags site, meter, circuit,
    // circuit_name); "wide": a point a round with its 55 readings as fields.
    std::string shape = "circuits";
    bool operator==(const InfluxConfig& other) const;
    bool operator!=(const InfluxConfig& other) const { return !(*this == other); }
    toml::table written() const override;
};

std::shared_ptr<const OutputSection> read_influxdb_section(ConfigTable& table, const SiteConfig& site);

}  // namespace pondrel
