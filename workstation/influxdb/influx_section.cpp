/*
 * Reads, compares and writes back the [influxdb] section. read_influxdb_section reads each key
 * through the ConfigTable helpers and then checks the combination of keys the chosen version
 * requires. Each conflict is recorded against the line of the key concerned, and reading
 * continues, so one pass reports every problem before the section is refused. written() produces
 * the table to save: only the keys of the chosen version, and the paths of the secret files rather
 * than their contents.
 */
#include "influxdb/influx_section.h"

#include <stdexcept>
#include <tuple>

#include "modbus/endpoint.h"

namespace pondrel {

bool InfluxConfig::operator==(const InfluxConfig& other) const {
    // Every field is compared, including the password and token read from their files, so a
    // changed secret file makes two configurations differ.
    return url == other.url && version == other.version && database == other.database && username == other.username &&
           password_file == other.password_file && password == other.password && org == other.org &&
           bucket == other.bucket && token_file == other.token_file && token == other.token &&
           ca_file == other.ca_file && max_pending == other.max_pending &&
           max_batch_bytes == other.max_batch_bytes && shape == other.shape;
}

toml::table InfluxConfig::written() const {
    toml::table influx{{"url", url}, {"version", static_cast<std::int64_t>(version)},
                       {"max_pending", static_cast<std::int64_t>(max_pending)},
                       {"max_batch_bytes", static_cast<std::int64_t>(max_batch_bytes)},
                       {"shape", shape}};
    // Only the keys of the configured version are written; username, password_file, token_file and
    // ca_file only when set.
    if (version == 1) influx.insert("database", database);
    if (username) influx.insert("username", *username);
    if (password_file) influx.insert("password_file", *password_file);  // never the password
    if (version == 2) {
        influx.insert("org", org);
        influx.insert("bucket", bucket);
    }
    if (token_file) influx.insert("token_file", *token_file);
    if (ca_file) influx.insert("ca_file", *ca_file);
    return influx;
}

std::shared_ptr<const OutputSection> read_influxdb_section(ConfigTable& t, const SiteConfig& /*site*/) {
    FileErrors& errors = t.errors();
    auto influx = std::make_shared<InfluxConfig>();
    bool sound = true;
    if (const auto url = t.http_url("url", 8086, true)) {
        influx->url = url->text;
        influx->tls = url->tls;
        influx->host = url->host;
        influx->port = url->port;
        influx->path = url->path;
    } else {
        sound = false;
    }
    // The version stays 1 unless a whole number from 1 to 2 is read.
    if (const auto v = t.whole("version", 1, 2)) influx->version = static_cast<int>(*v);
    influx->username = t.text("username");
    if (const auto file = t.file("password_file")) {
        influx->password_file = file->path;
        // Only the first line of each secret file is kept as the secret.
        influx->password = file->first_line;
    }
    if (const auto file = t.file("token_file")) {
        influx->token_file = file->path;
        influx->token = file->first_line;
    }
    if (const auto file = t.file("ca_file")) influx->ca_file = file->path;
    const auto database = t.text("database");
    const auto org = t.text("org");
    const auto bucket = t.text("bucket");
    // refuse records an error at the key's line and marks the section as unsound, without stopping
    // the remaining checks.
    const auto refuse = [&](const char* key, const std::string& why) {
        errors.add(t.line_of(key), why);
        sound = false;
    };
    if (influx->version == 1) {
        // A missing database has no line of its own, so the error is reported at the url line.
        if (database) influx->database = *database; else refuse("url", "[influxdb] of version 1 has no 'database'");
        for (const char* key : {"org", "bucket", "token_file"}) {
            // Any version-2 key present in a version-1 section is refused, one error per key.
            if (t.node(key) != nullptr) refuse(key, quoted(key) + " is for version = 2");
        }
        // For version 1 a password file makes sense only together with a user name.
        if (influx->password_file && !influx->username) refuse("password_file", "'password_file' needs a 'username'");
    } else {
        if (org) influx->org = *org; else refuse("version", "[influxdb] of version 2 has no 'org'");
        if (bucket) influx->bucket = *bucket; else refuse("version", "[influxdb] of version 2 has no 'bucket'");
        // Presence is checked with t.node as well, so a token_file key that is written but could
        // not be read is not also reported as missing.
        if (!influx->token_file && t.node("token_file") == nullptr) refuse("version", "[influxdb] of version 2 has no 'token_file'");
        for (const char* key : {"database", "username", "password_file"}) {
            if (t.node(key) != nullptr) refuse(key, quoted(key) + " is for version = 1");
        }
    }
    // A CA file applies only to https, which is the tls flag taken from the url.
    if (influx->ca_file && !influx->tls) refuse("ca_file", "'ca_file' needs an https:// url");
    if (const auto v = t.whole("max_pending", 1, 1000000000)) influx->max_pending = *v;
    // max_pending may be 1 to 1,000,000,000 and max_batch_bytes 4,096 to 1,000,000,000; a value
    // outside these ranges leaves the default.
    if (const auto v = t.whole("max_batch_bytes", 4096, 1000000000)) influx->max_batch_bytes = *v;
    if (const auto v = t.choice("shape", {"circuits", "wide"})) influx->shape = *v;
    // A bad url or any refusal gives no section at all, even though every error has been
    // collected.
    if (!sound) return nullptr;
    return influx;
}

}  // namespace pondrel
