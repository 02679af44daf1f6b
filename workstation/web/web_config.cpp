/*
 * Reads the web configuration file, YAML in the exporter toolkit's format, into a WebSecurity of
 * TLS settings, extra response headers and basic-auth users. Reader checks keys and shapes and
 * throws std::runtime_error as "path:line: why". read_file parses the file, then checks its bytes
 * are UTF-8, then validates each of the three sections; a missing or null section is left unset.
 * read_web_config turns the YAML conversion errors that escape read_file into the same kind of
 * message.
 */
#include "web/web_config.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

namespace pondrel {

namespace {

// The headers the exporter toolkit lets a file set.
const std::set<std::string> kSettableHeaders = {"Strict-Transport-Security", "X-Content-Type-Options",
                                                "X-Frame-Options", "X-XSS-Protection", "Content-Security-Policy"};

class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    [[noreturn]] void fail(const YAML::Node& at, const std::string& why) const {
        const YAML::Mark mark = at.Mark();
        // YAML marks count lines from 0, hence the +1; with no mark only the path is given.
        throw std::runtime_error(path_ + (mark.is_null() ? "" : ":" + std::to_string(mark.line + 1)) + ": " + why);
    }
    // The keys of mapping `node` (`what` names it), each one of `known`; a
    // key of the toolkit's format that is not known here is refused by name.
    void only(const YAML::Node& node, const std::string& what, const std::set<std::string>& known) const {
        if (!node.IsMap()) fail(node, what + " must be a mapping of keys");
        // Duplicates are checked before unknown keys, so a key given twice is reported as twice
        // even if unknown.
        once(node, what);
        for (const auto& entry : node) {
            const std::string key = entry.first.as<std::string>();
            if (known.count(key) == 0) {
                fail(entry.first, "'" + key + "' in " + what + " is not supported by pondrel-host (supported: " +
                                      list(known) + ")");
            }
        }
    }
    // Refuses a key given twice in mapping `node`, as the toolkit does.
    void once(const YAML::Node& node, const std::string& what) const {
        std::set<std::string> seen;
        for (const auto& entry : node) {
            // A key that is not a scalar counts as "", so two such keys are reported as a
            // duplicate.
            const std::string key = entry.first.IsScalar() ? entry.first.as<std::string>() : "";
            if (!seen.insert(key).second) fail(entry.first, "'" + key + "' is given twice in " + what);
        }
    }
    std::string text(const YAML::Node& node, const std::string& key) const {
        const YAML::Node value = node[key];
        // A missing key reads as "", so callers treat an empty value and an absent key alike.
        if (!value) return "";
        if (!value.IsScalar()) fail(value, "'" + key + "' must be a text");
        return value.as<std::string>();
    }

private:
    static std::string list(const std::set<std::string>& names) {
        std::string out;
        for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
        return out;
    }
    std::string path_;
};

// A bcrypt hash as htpasswd -B and the toolkit's tools make it.
bool bcrypt_hash(const std::string& hash) {
    // Checks the form only: 60 characters, "$2a$", "$2b$" or "$2y$", a '$' at index 6 and only
    // bcrypt's base64 alphabet from index 7; the two cost digits are checked by bcrypt_cost.
    return hash.size() == 60 && hash[0] == '$' && hash[1] == '2' &&
           (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$' && hash[6] == '$' &&
           hash.find_first_not_of("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7) ==
               std::string::npos;
}

// The cost of a bcrypt hash ("$2y$10$...": 10), or -1.
int bcrypt_cost(const std::string& hash) {
    if (hash.size() < 7 || !std::isdigit(static_cast<unsigned char>(hash[4])) ||
        !std::isdigit(static_cast<unsigned char>(hash[5]))) {
        return -1;
    }
    // Two decimal digits: "$2y$04$..." gives 4; a non-digit gives -1, which the caller's 4 to 31
    // range refuses.
    return (hash[4] - '0') * 10 + (hash[5] - '0');
}

// The line (from 1) of the first byte that is not UTF-8, or 0 when all is.
std::size_t line_not_utf8(const std::string& text) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The line is counted before the byte is checked, so a bad byte at the start of a line
        // reports that line.
        if (c == '\n') ++line;
        std::size_t more = 0;
        unsigned int least = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            more = 1;
            least = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            more = 2;
            least = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            more = 3;
            least = 0x10000;
        } else {
            return line;
        }
        // The lead byte needs `more` bytes after it: a two-byte lead as the last byte of the text
        // is refused.
        if (i + more >= text.size()) return line;
        // Keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four.
        unsigned int code = c & (0x3f >> more);
        for (std::size_t k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return line;
            code = (code << 6) | (next & 0x3f);
        }
        // Refuses overlong forms (C0 80 gives 0, below 0x80), code points past U+10FFFF and UTF-16
        // surrogates; C3 A9 gives 0xE9 and passes.
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return line;
        i += more + 1;
    }
    return 0;
}

}  // namespace

namespace {

WebSecurity read_file(const std::string& path) {
    const Reader reader(path);
    YAML::Node top;
    try {
        // BadFile means the file could not be opened; other YAML errors carry the line they were
        // found on.
        top = YAML::LoadFile(path);
    } catch (const YAML::BadFile&) {
        throw std::runtime_error(path + ": cannot be read");
    } catch (const YAML::Exception& e) {
        throw std::runtime_error(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    {
        // The toolkit reads only UTF-8.
        std::ifstream file(path, std::ios::binary);
        // The raw bytes are read again because the check needs them unparsed; it runs after
        // parsing, so a YAML error is reported before a non-UTF-8 byte.
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (const std::size_t line = line_not_utf8(bytes); line != 0) {
            throw std::runtime_error(path + ":" + std::to_string(line) + ": is not UTF-8 text");
        }
    }
    WebSecurity security;
    // An empty file gives the defaults: no TLS, no extra headers and no users.
    if (top.IsNull()) return security;
    reader.only(top, "the file", {"tls_server_config", "http_server_config", "basic_auth_users"});
    if (const YAML::Node tls = top["tls_server_config"]; tls && !tls.IsNull()) {
        reader.only(tls, "tls_server_config", {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version"});
        WebSecurity::Tls t;
        t.cert_file = reader.text(tls, "cert_file");
        t.key_file = reader.text(tls, "key_file");
        if (t.cert_file.empty() || t.key_file.empty()) reader.fail(tls, "tls_server_config needs cert_file and key_file");
        // An empty or missing client_auth_type keeps the struct's default, which is then checked
        // like a given one.
        if (const std::string type = reader.text(tls, "client_auth_type"); !type.empty()) t.client_auth_type = type;
        if (t.client_auth_type != "NoClientCert" && t.client_auth_type != "VerifyClientCertIfGiven" &&
            t.client_auth_type != "RequireAndVerifyClientCert") {
            reader.fail(tls["client_auth_type"], "client_auth_type '" + t.client_auth_type +
                                                     "' is not supported by pondrel-host (NoClientCert, "
                                                     "VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
        }
        t.client_ca_file = reader.text(tls, "client_ca_file");
        // A CA file and a type that verifies client certificates must come together: either one
        // without the other is refused.
        if (t.client_auth_type != "NoClientCert" && t.client_ca_file.empty()) {
            reader.fail(tls, "client_auth_type " + t.client_auth_type + " needs client_ca_file");
        }
        if (t.client_auth_type == "NoClientCert" && !t.client_ca_file.empty()) {
            reader.fail(tls["client_ca_file"], "client_ca_file needs a client_auth_type that verifies certificates");
        }
        // As with client_auth_type, an empty min_version keeps the default, which must still be
        // one of the four.
        if (const std::string version = reader.text(tls, "min_version"); !version.empty()) t.min_version = version;
        if (t.min_version != "TLS10" && t.min_version != "TLS11" && t.min_version != "TLS12" && t.min_version != "TLS13") {
            reader.fail(tls["min_version"], "min_version must be TLS10, TLS11, TLS12 or TLS13, not '" + t.min_version + "'");
        }
        security.tls = t;
    }
    if (const YAML::Node http = top["http_server_config"]; http && !http.IsNull()) {
        reader.only(http, "http_server_config", {"headers"});
        if (const YAML::Node headers = http["headers"]; headers && !headers.IsNull()) {
            if (!headers.IsMap()) reader.fail(headers, "headers must be a mapping of header names to values");
            reader.once(headers, "headers");
            for (const auto& entry : headers) {
                // Names are compared exactly, so a header in other letter case is refused.
                const std::string name = entry.first.as<std::string>();
                if (kSettableHeaders.count(name) == 0) {
                    reader.fail(entry.first, "header '" + name + "' cannot be set here (Strict-Transport-Security, "
                                             "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection or "
                                             "Content-Security-Policy)");
                }
                if (!entry.second.IsScalar()) reader.fail(entry.second, "header '" + name + "' must be a text");
                const std::string value = entry.second.as<std::string>();
                // CR or LF would let one value end its header line and start another, so values
                // must be one line.
                if (value.find_first_of("\r\n") != std::string::npos) {
                    reader.fail(entry.second, "header '" + name + "' must be one line");
                }
                security.headers.emplace_back(name, value);
            }
        }
    }
    if (const YAML::Node users = top["basic_auth_users"]; users && !users.IsNull()) {
        if (!users.IsMap()) reader.fail(users, "basic_auth_users must be a mapping of user names to bcrypt hashes");
        reader.once(users, "basic_auth_users");
        for (const auto& entry : users) {
            const std::string user = entry.first.as<std::string>();
            // Basic auth splits user from password at the first ':', so a name holding one could
            // never match.
            if (user.empty() || user.find(':') != std::string::npos) {
                reader.fail(entry.first, "user name '" + user + "' must be a name without ':'");
            }
            if (!entry.second.IsScalar() || !bcrypt_hash(entry.second.as<std::string>())) {
                reader.fail(entry.second, "the password of '" + user +
                                              "' must be a bcrypt hash ($2y$..., as htpasswd -nBC 10 makes it)");
            }
            // bcrypt_hash has already made the hash 60 characters long, so substr(4, 2) stays in
            // range.
            if (const int cost = bcrypt_cost(entry.second.as<std::string>()); cost < 4 || cost > 31) {
                reader.fail(entry.second, "the password of '" + user + "' has a bcrypt cost of " +
                                              entry.second.as<std::string>().substr(4, 2) +
                                              ", outside 4 to 31: that user could never log in");
            }
            // Duplicate user names were already refused by once, so each user is stored a single
            // time.
            security.users[user] = entry.second.as<std::string>();
        }
    }
    return security;
}

}  // namespace

WebSecurity read_web_config(const std::string& path) {
    try {
        // YAML conversions such as as<std::string>() on a list throw YAML exceptions that
        // read_file does not catch; they are reported here with their line.
        return read_file(path);
    } catch (const YAML::Exception& e) {
        // A key or value of another shape than the format's (a list for a name...).
        throw std::runtime_error(path + (e.mark.is_null() ? "" : ":" + std::to_string(e.mark.line + 1)) + ": " + e.msg);
    }
}

}  // namespace pondrel
