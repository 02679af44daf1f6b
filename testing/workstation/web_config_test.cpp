// The web configuration file: what is read from it, and each file refused
// with its reason (a key of the exporter toolkit's format that is not
// supported here is named, never ignored).
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "temp_folder.h"
#include "web/web_config.h"

using namespace pondrel;

namespace {

// A hash that the reader accepts as a password. The first test uses it as it stands, and the
// second test also alters it.
const char kHash[] = "$2y$10$Ww8NzfgoIJbbEcMV9HrnY.sdgRU1m5QXbCijxBBSVxfiOubfyNLgG";

}  // namespace

TEST(WebConfig, ReadsTlsLoginsAndHeadersAndRefusesWhatItDoesNotSupport) {
    const testing_support::TempFolder folder("web-config");
    const std::string path = folder.path() + "/web.yml";
    // Each call writes over the same path and reads it back, so every case and every error message
    // names one file.
    const auto read = [&](const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before read_web_config opens it.
        std::ofstream(path) << text;
        return read_web_config(path);
    };
    // One file that gives every supported section at once: TLS with client verification, one user
    // and one header.
    const WebSecurity all = read(std::string("tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n"
                                             "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
                                             "  min_version: TLS13\nbasic_auth_users:\n  alice: ") +
                                 kHash + "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
    // An ASSERT rather than an EXPECT, because the lines after it dereference tls and would crash
    // without it.
    ASSERT_TRUE(all.tls);
    EXPECT_EQ(all.tls->cert_file, "c.pem");
    EXPECT_EQ(all.tls->client_auth_type, "RequireAndVerifyClientCert");
    EXPECT_EQ(all.tls->min_version, "TLS13");
    EXPECT_EQ(all.users.at("alice"), kHash);
    // The size is checked first because the next line indexes headers[0].
    ASSERT_EQ(all.headers.size(), 1u);
    EXPECT_EQ(all.headers[0].second, "deny");
    EXPECT_FALSE(read("").tls);  // an empty file: plain HTTP, no login

    const struct {
        const char* name;
        std::string text;
        std::string says;
    } refused[] = {
        {"unknown top key", "tls_config:\n  cert_file: c\n", ":1: 'tls_config' in the file is not supported"},
        {"unsupported TLS key", "tls_server_config:\n  cert_file: c\n  key_file: k\n  max_version: TLS13\n",
         ":4: 'max_version' in tls_server_config is not supported by pondrel-host"},
        {"no key file", "tls_server_config:\n  cert_file: c\n", "tls_server_config needs cert_file and key_file"},
        {"client CA missing", "tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: VerifyClientCertIfGiven\n",
         "client_auth_type VerifyClientCertIfGiven needs client_ca_file"},
        {"unsupported client auth", "tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: RequestClientCert\n",
         ":4: client_auth_type 'RequestClientCert' is not supported"},
        {"version", "tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: SSL3\n",
         ":4: min_version must be TLS10, TLS11, TLS12 or TLS13"},
        {"plain password", "basic_auth_users:\n  alice: secret\n", ":2: the password of 'alice' must be a bcrypt hash"},
        {"http2", "http_server_config:\n  http2: false\n", ":2: 'http2' in http_server_config is not supported"},
        {"other header", "http_server_config:\n  headers:\n    Set-Cookie: a\n", ":3: header 'Set-Cookie' cannot be set"},
        {"not YAML", "tls_server_config: [\n", "web.yml:"},
        {"a list for a user name", "basic_auth_users:\n  ? [a, b]\n  : x\n", "web.yml:"},
    };
    // Each case must throw std::runtime_error. Any other exception type escapes the catch and
    // fails the test, and returning normally is reported as "accepted".
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            read(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // The fragment may appear anywhere in the message. Fragments that start with ":N:" pin
            // the line number, while "web.yml:" only requires that some location follow the file
            // name.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            // rfind(path, 0) == 0 is a starts-with test: every message must begin with the full
            // path of the file.
            EXPECT_EQ(std::string(e.what()).rfind(path, 0), 0u) << e.what();
        }
    }
}

TEST(WebConfig, WhatPromtoolRefusesIsRefusedWithItsLine) {
    const testing_support::TempFolder folder("web-config-promtool");
    const std::string path = folder.path() + "/web.yml";
    const std::string hash = kHash;
    // This keeps the first four characters of the hash and everything from the seventh on, and
    // puts "99" in the two positions between. The reader is expected to report that value as the
    // cost.
    const std::string cost = [&](const char* digits) { return hash.substr(0, 4) + digits + hash.substr(6); }("99");
    const struct {
        const char* name;
        std::string text;
        std::string says;
    } refused[] = {
        {"a user twice", "basic_auth_users:\n  alice: " + hash + "\n  alice: " + hash + "\n",
         ":3: 'alice' is given twice in basic_auth_users"},
        {"a key twice", "basic_auth_users:\n  alice: " + hash + "\nbasic_auth_users:\n  bob: " + hash + "\n",
         ":3: 'basic_auth_users' is given twice in the file"},
        {"a header twice", "http_server_config:\n  headers:\n    X-Frame-Options: deny\n    X-Frame-Options: deny\n",
         ":4: 'X-Frame-Options' is given twice in headers"},
        {"a user name that is not UTF-8", "basic_auth_users:\n  \xff\xfe: " + hash + "\n", ":2: is not UTF-8 text"},
        {"a cost no bcrypt takes", "basic_auth_users:\n  alice: " + cost + "\n",
         ":2: the password of 'alice' has a bcrypt cost of 99, outside 4 to 31"},
        {"a hash cut short", "basic_auth_users:\n  alice: \"$2y$10$abc\"\n", ":2: the password of 'alice' must be"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The file is written once and checked twice, by the external command and then by
        // read_web_config.
        std::ofstream(path) << c.text;
        // The exporter toolkit's own check refuses it...
        EXPECT_NE(std::system(("promtool check web-config " + path + " >/dev/null 2>&1").c_str()), 0);
        // ...and so does the program, with the line.
        try {
            read_web_config(path);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // The fragment is searched for joined to the path, so ":3:" must come straight after
            // the file name, not anywhere else in the message.
            EXPECT_NE(std::string(e.what()).find(path + c.says), std::string::npos) << e.what();
        }
    }
}
