/*
 * Checks each request's Basic login against bcrypt hashes and supplies the certificate, chain and
 * key each TLS handshake presents. The constructor and reload() build a Material and a WebSecurity
 * copy behind shared pointers; admit(), headers() and present() copy those pointers under mutex_
 * and then work without the lock, so a reload never changes what a running request or handshake
 * uses. admit() turns a login into a SHA-256 digest bound to its user's hash, lets remembered
 * digests straight through, and otherwise hands the bcrypt check and address back-off to
 * LoginChecks. setup() must run on each server's SSL_CTX before its handshakes, since it installs
 * present() as the certificate callback.
 */
#include "web/web_guard.h"

#include "web/http_message.h"


#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace pondrel {

// Owns the three OpenSSL objects; the OpenSSL free functions accept null, so a half-filled
// Material dropped when load() throws still frees only what was read.
struct WebGuard::Material {
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    EVP_PKEY* key = nullptr;
    ~Material() {
        X509_free(certificate);
        sk_X509_pop_free(chain, X509_free);
        EVP_PKEY_free(key);
    }
};

namespace {

// When the set of remembered digests reaches this size, admit() empties it whole rather than
// evicting one, so the next logins each cost a bcrypt check again.
constexpr std::size_t kRememberedLogins = 1024;

// Raw SHA-256 bytes, not hex, used only as a set key.
std::string digest_of(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// "user:password" of a Basic Authorization header, or "".
std::string credentials_of(const std::string& header) {
    // Needs "Basic " plus at least one character; the scheme is matched case-insensitively.
    if (header.size() < 7 || strncasecmp(header.c_str(), "Basic ", 6) != 0) return "";
    const std::string encoded = header.substr(6);
    // Base64 comes in groups of four characters; the 4096 cap bounds the decoding work for a
    // hostile header.
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return "";
    // Each four characters decode to three bytes, e.g. 8 characters give room for 6.
    std::string decoded(encoded.size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&decoded[0]),
                                     reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
    if (size < 0) return "";
    std::size_t length = static_cast<std::size_t>(size);
    // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' drops one: "YTo=" decodes
    // to 3 bytes, trimmed to the 2 of "a:".
    for (std::size_t pad = encoded.size(); pad > 0 && encoded[pad - 1] == '='; --pad) --length;
    decoded.resize(length);
    return decoded;
}

// The hash of the highest cost among `users` ("$2y$NN$...").
const std::string& dearest(const std::map<std::string, std::string>& users) {
    // users must not be empty; admit() returns before calling this when it is.
    const std::string* found = &users.begin()->second;
    for (const auto& [user, hash] : users) {
        // Compares the two cost digits after "$2y$" as text, which orders two-digit costs as
        // numbers ("12" beats "10"); a tie keeps the first in map order.
        if (hash.compare(4, 2, *found, 4, 2) > 0) found = &hash;
    }
    return *found;
}

// Any other name, "TLS12" included, gives TLS 1.2.
int version_of(const std::string& name) {
    if (name == "TLS10") return TLS1_VERSION;
    if (name == "TLS11") return TLS1_1_VERSION;
    if (name == "TLS13") return TLS1_3_VERSION;
    return TLS1_2_VERSION;
}

}  // namespace

// tls_ stays as given for the guard's life; a load failure throws out of the constructor, so a
// guard with TLS always holds material.
WebGuard::WebGuard(const WebSecurity& security)
    : tls_(security.tls), security_(std::make_shared<const WebSecurity>(security)) {
    if (tls_) material_ = load(*tls_);
}

WebGuard::~WebGuard() = default;

// The first PEM certificate in cert_file is the leaf and every later one goes to the chain.
std::shared_ptr<const WebGuard::Material> WebGuard::load(const WebSecurity::Tls& tls) {
    auto material = std::make_shared<Material>();
    std::unique_ptr<FILE, int (*)(FILE*)> cert(std::fopen(tls.cert_file.c_str(), "r"), std::fclose);
    if (!cert) throw std::runtime_error("cannot read cert_file " + tls.cert_file + ": " + std::strerror(errno));
    material->certificate = PEM_read_X509(cert.get(), nullptr, nullptr, nullptr);
    if (material->certificate == nullptr) throw std::runtime_error("cert_file " + tls.cert_file + " holds no PEM certificate");
    material->chain = sk_X509_new_null();
    while (X509* next = PEM_read_X509(cert.get(), nullptr, nullptr, nullptr)) sk_X509_push(material->chain, next);
    // The read that ends the chain loop leaves an error queued at end of file; clearing it keeps
    // that off later OpenSSL error reports.
    ERR_clear_error();
    std::unique_ptr<FILE, int (*)(FILE*)> key(std::fopen(tls.key_file.c_str(), "r"), std::fclose);
    if (!key) throw std::runtime_error("cannot read key_file " + tls.key_file + ": " + std::strerror(errno));
    material->key = PEM_read_PrivateKey(key.get(), nullptr, nullptr, nullptr);
    if (material->key == nullptr) throw std::runtime_error("key_file " + tls.key_file + " holds no PEM private key");
    // Refuses a key that does not belong to the leaf certificate before it can reach a handshake.
    if (X509_check_private_key(material->certificate, material->key) != 1) {
        ERR_clear_error();
        throw std::runtime_error("key_file " + tls.key_file + " is not the key of cert_file " + tls.cert_file);
    }
    return material;
}

// Everything is loaded and copied before the lock, so a failing load throws with the running
// security and material untouched, and the lock covers only the swaps.
void WebGuard::reload(const WebSecurity& security) {
    if (security.tls.has_value() != tls_.has_value()) {
        throw std::runtime_error(std::string("turning TLS ") + (tls_ ? "off" : "on") + " takes effect at the next start");
    }
    std::shared_ptr<const Material> material;
    if (security.tls) material = load(*security.tls);
    auto next = std::make_shared<const WebSecurity>(security);
    std::lock_guard<std::mutex> lock(mutex_);
    security_ = std::move(next);
    if (material) material_ = std::move(material);
    // Remembered logins stay: each is bound to its user's hash, so one whose
    // user went or whose hash changed is never found again.
}

bool WebGuard::setup(SSL_CTX& context) {
    if (!tls_) return false;
    SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(&context, version_of(tls_->min_version)) != 1) return false;
    // Each handshake presents the certificate loaded last.
    SSL_CTX_set_cert_cb(&context, &WebGuard::present, this);
    // "NoClientCert" asks no certificate; "RequireAndVerifyClientCert" fails a handshake without
    // one; any other value verifies a certificate the client sends but lets the handshake go on
    // without one.
    if (tls_->client_auth_type != "NoClientCert") {
        if (SSL_CTX_load_verify_locations(&context, tls_->client_ca_file.c_str(), nullptr) != 1) return false;
        // These CA names are sent in the certificate request; the context takes ownership of the
        // list.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls_->client_ca_file.c_str());
        if (names == nullptr) return false;
        SSL_CTX_set_client_CA_list(&context, names);
        SSL_CTX_set_verify(&context,
                           SSL_VERIFY_PEER |
                               (tls_->client_auth_type == "RequireAndVerifyClientCert" ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           nullptr);
    }
    return true;
}

// Returning 0 aborts the handshake; copying the pointer under the lock keeps this Material alive
// even if reload() swaps it mid-handshake.
int WebGuard::present(SSL* ssl, void* guard) {
    auto* self = static_cast<WebGuard*>(guard);
    std::shared_ptr<const Material> material;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        material = self->material_;
    }
    if (!material) return 0;
    return SSL_use_cert_and_key(ssl, material->certificate, material->key, material->chain, 1) == 1 ? 1 : 0;
}

bool WebGuard::admit(const HttpRequest& request, HttpResponse& response,
                     const std::function<bool()>& gone) {
    std::shared_ptr<const WebSecurity> security;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        security = security_;
    }
    const std::map<std::string, std::string>& users = security->users;
    // No users configured means no login is asked.
    if (users.empty()) return true;
    const bool asked = request.has_header("Authorization");
    // A missing or malformed header yields "", so the user is "" with no colon and the login is
    // not checkable.
    const std::string credentials = credentials_of(request.get_header_value("Authorization"));
    const auto colon = credentials.find(':');
    const std::string user = credentials.substr(0, colon);
    const std::string password = colon == std::string::npos ? "" : credentials.substr(colon + 1);
    const auto found = users.find(user);
    // bcrypt reads a password up to its first NUL and its first 72 bytes: one
    // longer, or holding a NUL, would log in with less than it says.
    const bool checkable = colon != std::string::npos && found != users.end() &&
                           password.find('\0') == std::string::npos && password.size() <= 72;
    // An uncheckable login is timed against the dearest hash instead, so its refusal takes as long
    // as a real check.
    const std::string& hash = checkable ? found->second : dearest(users);
    // The hash is part of the digest, so a changed hash or removed user makes an earlier
    // remembered login unmatched.
    const std::string digest = digest_of(credentials + '\n' + hash);
    if (checkable) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (good_logins_.count(digest) > 0) return true;
    }
    const std::string client = request.remote_addr;
    // Retry-After is at least 1 second.
    const auto come_back = [&](int seconds, const char* why) {
        response.status = 429;
        response.set_header("Retry-After", std::to_string(std::max(1, seconds)));
        response.set_content(why, "text/plain");
        return false;
    };
    // An address still backing off gets 429 before any bcrypt work.
    if (const int wait = checks_.backing_off(client); wait > 0) {
        return come_back(wait, "too many failed logins from this address; try again later\n");
    }
    // Whatever is wrong costs a check at the dearest cost all the same.
    switch (checks_.check(checkable ? password : std::string(), hash, gone)) {
    case LoginChecks::Outcome::Right:
        if (checkable) {
            checks_.succeeded(client);
            std::lock_guard<std::mutex> lock(mutex_);
            // Clears all remembered digests at the cap, then remembers this one.
            if (good_logins_.size() >= kRememberedLogins) good_logins_.clear();
            good_logins_.insert(digest);
            return true;
        }
        break;
    case LoginChecks::Outcome::Wrong: break;
    // Busy is not counted as a failure for the address.
    case LoginChecks::Outcome::Busy: return come_back(5, "logins are being checked; try again later\n");
    // A client that left is answered 401 like a wrong login.
    case LoginChecks::Outcome::Gone: break;
    }
    // A request without a login is how a browser first asks: no failure.
    if (asked) checks_.failed(client);
    // Counted or not, every refusal ends in the same 401 asking for Basic login.
    response.status = 401;
    response.set_header("WWW-Authenticate", "Basic realm=\"pondrel\", charset=\"UTF-8\"");
    response.set_content("a login is needed here\n", "text/plain");
    return false;
}

// Copies the configured headers under the lock, since reload() may swap security_ at any time.
std::vector<std::pair<std::string, std::string>> WebGuard::headers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return security_->headers;
}

}  // namespace pondrel
