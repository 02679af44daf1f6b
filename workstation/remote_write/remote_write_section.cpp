/*
 * Reads, compares and writes back the [remote_write] section. The reader notes each problem it
 * finds through refuse and keeps going, so one pass reports all of them, and it returns nothing if
 * any was found.
 */
#include "remote_write/remote_write_section.h"

namespace pondrel {

// host, tls, port and path are left out: the reader sets them only from url, which is compared.
bool RemoteWriteConfig::operator==(const RemoteWriteConfig& other) const {
    return url == other.url && ca_file == other.ca_file && username == other.username &&
           password_file == other.password_file && password == other.password && token_file == other.token_file &&
           token == other.token && max_samples_per_send == other.max_samples_per_send &&
           max_pending == other.max_pending;
}

// Only the files are written back; the password and token read from them are not.
toml::table RemoteWriteConfig::written() const {
    toml::table t{{"url", url},
                  {"max_samples_per_send", static_cast<std::int64_t>(max_samples_per_send)},
                  {"max_pending", static_cast<std::int64_t>(max_pending)}};
    if (ca_file) t.insert("ca_file", *ca_file);
    if (username) t.insert("username", *username);
    if (password_file) t.insert("password_file", *password_file);
    if (token_file) t.insert("token_file", *token_file);
    return t;
}

std::shared_ptr<const OutputSection> read_remote_write_section(ConfigTable& t, const SiteConfig& /*site*/) {
    auto config = std::make_shared<RemoteWriteConfig>();
    bool sound = true;
    const auto refuse = [&](const char* key, const std::string& why) {
        t.errors().add(t.line_of(key), why);
        sound = false;
    };
    if (const auto url = t.http_url("url", 9090, true)) {
        config->url = url->text;
        config->tls = url->tls;
        config->host = url->host;
        config->port = url->port;
        // A url with no path posts to "/".
        config->path = url->path.empty() ? "/" : url->path;
    } else {
        sound = false;
    }
    config->username = t.text("username");
    if (const auto file = t.file("password_file")) {
        config->password_file = file->path;
        // Only the file's first line is used as the password, as with the token below.
        config->password = file->first_line;
    }
    if (const auto file = t.file("token_file")) {
        config->token_file = file->path;
        config->token = file->first_line;
    }
    if (const auto file = t.file("ca_file")) config->ca_file = file->path;
    // A username and a password file must come together, a token excludes a username, and a CA
    // file needs https.
    if (config->password_file && !config->username) refuse("password_file", "'password_file' needs a 'username'");
    if (config->username && !config->password_file) refuse("username", "'username' needs a 'password_file'");
    if (config->token_file && config->username) refuse("token_file", "give 'token_file' or 'username', not both");
    if (config->ca_file && !config->tls) refuse("ca_file", "'ca_file' needs an https:// url");
    // A value is set only when whole returns one in the range; the lower bound of 73 is one
    // round's samples.
    if (const auto v = t.whole("max_samples_per_send", 73, 1000000)) config->max_samples_per_send = *v;
    if (const auto v = t.whole("max_pending", 1, 1000000000)) config->max_pending = *v;
    // Every check above runs before this, so all errors of the section are reported together.
    if (!sound) return nullptr;
    return config;
}

}  // namespace pondrel
