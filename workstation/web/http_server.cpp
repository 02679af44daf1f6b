#include "web/http_server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>

#include <httplib.h>

#include "modbus/endpoint.h"
#include "web/connection_gate.h"
#include "web/web_guard.h"

// The server answers its connections itself once they have passed the gate;
// its library answers one accepted connection in a member it keeps private,
// and keeps its listening socket for its subclasses. An explicit
// instantiation may name a private member (access is not checked there):
// that is how the gate reaches the one, and a subclass's member pointer the
// other.
namespace {

using AnswerConnection = bool (httplib::Server::*)(socket_t);
AnswerConnection answer_connection();

template <AnswerConnection member>
struct Answering {
    friend AnswerConnection answer_connection() { return member; }
};
template struct Answering<&httplib::Server::process_and_close_socket>;

struct ListeningSocket : httplib::Server {
    static std::atomic<socket_t>& of(httplib::Server& server) { return server.*(&ListeningSocket::svr_sock_); }
};

}  // namespace

namespace pondrel {

namespace {

// Why `listen` cannot be served, found by binding it once ourselves (the
// HTTP server says only that it failed); empty when it can.
std::string why_not_served(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        return gai_strerror(rc);
    }
    std::string why;
    const int s = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    const int yes = 1;
    if (s < 0) {
        why = std::strerror(errno);
    } else if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
               bind(s, found->ai_addr, found->ai_addrlen) != 0) {
        why = std::strerror(errno);
    }
    if (s >= 0) close(s);
    freeaddrinfo(found);
    return why;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The host of a Host header or an address, without its port and brackets, in lower case.
std::string host_part(const std::string& value) {
    std::string host = value;
    if (!host.empty() && host[0] == '[') {
        host = host.substr(1, host.find(']') - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        host = host.substr(0, host.find(':'));
    }
    return lower(host);
}

bool loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

HttpServer::HttpServer(const std::string& listen, const std::string& what, const std::vector<std::string>& hosts,
                       std::shared_ptr<WebGuard> guard, Report report)
    : listen_(listen), what_(what), report_(std::move(report)), tls_(guard && guard->tls()), guard_(guard) {
    if (guard && guard->tls()) {
        server_ = std::make_unique<httplib::SSLServer>([guard](SSL_CTX& context) { return guard->setup(context); });
        if (!server_->is_valid()) throw std::runtime_error("cannot serve " + what + " on " + listen + ": TLS cannot be set up");
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    std::pair<std::string, int> where;
    try {
        where = host_and_port(listen, true);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error("cannot serve " + what + " on " + listen + ": " + e.what());
    }
    if (const std::string why = why_not_served(where.first, where.second); !why.empty()) {
        throw std::runtime_error("cannot serve " + what + " on " + listen + ": " + why);
    }
    // A browser keeps its connections open; each holds one of the server's
    // threads, so they are let go soon.
    server_->set_keep_alive_timeout(2);
    server_->set_read_timeout(5);
    server_->set_write_timeout(5);
    server_->set_payload_max_length(64 * 1024);
    server_->set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
    // SO_REUSEADDR, as the check above binds: a start right after a stop
    // binds past the stopped one's closing connections. Never SO_REUSEPORT,
    // which would let a second program listen on the same port unnoticed.
    server_->set_socket_options([](int s) {
        const int yes = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Whom it answers: none listed means any Host.
    std::set<std::string> allowed;
    if (loopback(host_part(where.first)) || !hosts.empty()) {
        allowed.insert(host_part(where.first));
        for (const std::string& host : hosts) allowed.insert(host_part(host));
        if (loopback(host_part(where.first))) allowed.insert("localhost");
    }
    server_->set_pre_routing_handler([allowed, guard](const httplib::Request& request, httplib::Response& response) {
        ConnectionGate::request_read();
        // HTTP/1.1 requires a Host (HTTP/1.0 has none).
        if (request.version == "HTTP/1.1" && !request.has_header("Host")) {
            response.status = 400;
            response.set_content("an HTTP/1.1 request needs a Host header\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "GET" && request.method != "HEAD") {
            response.status = 405;
            response.set_header("Allow", "GET, HEAD");
            response.set_content("only GET and HEAD are answered here\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        // No Host at all (HTTP/1.0) is no browser's request.
        if (!allowed.empty() && request.has_header("Host") &&
            allowed.count(host_part(request.get_header_value("Host"))) == 0) {
            response.status = 421;
            response.set_content("this server does not answer for that host name\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (guard) {
            for (const auto& [name, value] : guard->headers()) response.set_header(name, value);
            if (!guard->admit(request, response, &ConnectionGate::client_gone)) {
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // A method the server does not know is not implemented (501); the
    // library refuses it as a malformed request (400) before any handler,
    // with the request line read.
    const httplib::Server::HandlerWithResponse not_implemented = [](const httplib::Request& request,
                                                                    httplib::Response& response) {
        static const std::set<std::string> known = {"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                                    "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
        const bool token = !request.method.empty() && request.method.size() <= 32 &&
                           std::all_of(request.method.begin(), request.method.end(), [](unsigned char c) {
                               return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
                           });
        if (response.status != 400 || !token || known.count(request.method) > 0) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        response.status = 501;
        response.set_header("Allow", "GET, HEAD");
        response.set_content("only GET and HEAD are answered here\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    };
    server_->set_error_handler(not_implemented);
    // Every answer, an error's too, readies the connection for its next request.
    server_->set_logger([](const httplib::Request&, const httplib::Response&) { ConnectionGate::request_answered(); });
    if (!server_->bind_to_port(where.first, where.second)) {
        throw std::runtime_error("cannot serve " + what + " on " + listen + ": it cannot be bound");
    }
    // Room for a burst of connections while the gate accepts them.
    ::listen(ListeningSocket::of(*server_), SOMAXCONN);
    port_ = where.second;
}

HttpServer::~HttpServer() {
    // Connections still served end (the server's keep-alive waits end once it
    // has no listening socket), then the socket closes.
    const socket_t listening = ListeningSocket::of(*server_).exchange(INVALID_SOCKET);
    // Logins waiting for a check are answered at once: the connections end.
    if (guard_) guard_->stop_checks();
    gate_.reset();
    if (listening != INVALID_SOCKET) close(listening);
}

void HttpServer::start() {
    ConnectionGate::Limits limits;
    limits.whole_head = !tls_;
    httplib::Server* server = server_.get();
    gate_ = std::make_unique<ConnectionGate>(
        ListeningSocket::of(*server_), limits, [server](int fd) { (server->*answer_connection())(fd); },
        report_ ? report_ : [](Severity, const std::string&) {}, what_ + " on " + listen_);
    gate_->start();
}

}  // namespace pondrel
