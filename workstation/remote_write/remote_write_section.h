// [remote_write]: where stored rounds are pushed as Prometheus remote write
// 1.0 (`url`, http or https with `ca_file`; basic auth by `username` with
// `password_file`, or a bearer `token_file`), batches of at most
// `max_samples_per_send` samples, and the rounds retention keeps for it at
// most (`max_pending`). Read, checked and written back here; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/config_reading.h"
#include "site/site_config.h"

namespace pondrel {

struct RemoteWriteConfig : OutputSectionOf<RemoteWriteConfig> {
    static constexpr const char* kSection = "remote_write";
    std::string url;  // as written
    bool tls = false;
    std::string host;
    int port = 9090;
    std::string path;  // e.g. "/api/v1/write"
    std::optional<std::string> ca_file;
    std::optional<std::string> username;
    std::optional<std::string> password_file;
    std::string password;  // read from password_file
    std::optional<std::string> token_file;
    std::string token;  // read from token_file
    long max_samples_per_send = 2000;
    long max_pending = 10000000;

    bool operator==(const RemoteWriteConfig& other) const;
    toml::table written() const override;
};

std::shared_ptr<const OutputSection> read_remote_write_section(ConfigTable& table, const SiteConfig& site);

}  // namespace pondrel
