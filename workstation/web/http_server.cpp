#include "web/http_server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "modbus/endpoint.h"
#include "web/connection_gate.h"
#include "web/web_guard.h"

namespace pondrel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct HttpServer::Tls {
    net::ssl::context context{net::ssl::context::tls_server};
};

namespace {

constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
// The gate holds a request to its deadlines; this only ends a connection
// that outlives them all.
constexpr std::chrono::seconds kReadBackstop{30};
constexpr std::chrono::seconds kHandshakeWithin{5};
constexpr std::chrono::seconds kWriteWithin{10};
constexpr std::chrono::seconds kCloseWithin{2};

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

// A listening socket bound to `host`:`port`; throws std::runtime_error with
// the reason it cannot be.
int bound(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        throw std::runtime_error(gai_strerror(rc));
    }
    const int s = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    // SO_REUSEADDR: a start right after a stop binds past the stopped one's
    // closing connections. Never SO_REUSEPORT, which would let a second
    // program listen on the same port unnoticed.
    const int yes = 1;
    std::string why;
    if (s < 0) {
        why = std::strerror(errno);
    } else if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
               bind(s, found->ai_addr, found->ai_addrlen) != 0 || ::listen(s, SOMAXCONN) != 0) {
        why = std::strerror(errno);
    }
    freeaddrinfo(found);
    if (!why.empty()) {
        if (s >= 0) close(s);
        throw std::runtime_error(why);
    }
    return s;
}

// Runs one asynchronous operation on the connection's own context until it
// completes (or its stream's deadline passes), and gives its outcome.
template <class Start>
beast::error_code run(net::io_context& io, Start&& start) {
    beast::error_code outcome = net::error::operation_aborted;
    start([&outcome](beast::error_code ec, auto&&...) { outcome = ec; });
    io.restart();
    io.run();
    return outcome;
}

// What a request that cannot be read is answered; 0: nothing (the client
// went, or the time for it passed).
unsigned status_of(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
        ec.category() != http::make_error_code(http::error::bad_target).category()) {
        return 0;
    }
    return 400;
}

HttpRequest request_of(const http::request<http::string_body>& message, const std::string& client) {
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    request.remote_addr = client;
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    return request;
}

// One connection's stream, plain or TLS, and the writes of its answers.
template <class Stream>
class Conversation {
public:
    Conversation(Stream& stream, net::io_context& io) : stream_(stream), io_(io) {}

    // Reads the next request into `parser`.
    beast::error_code read(http::request_parser<http::string_body>& parser) {
        beast::get_lowest_layer(stream_).expires_after(kReadBackstop);
        return run(io_, [&](auto done) { http::async_read(stream_, buffer_, parser, std::move(done)); });
    }

    // Writes `response` (its head only for HEAD); false when the connection
    // cannot go on (the write failed, or a made body was cut short). Heads
    // and chunks are made here and go as bytes: one kind of write a stream.
    bool write(HttpResponse& response, bool head, bool keep_alive) {
        if (!response.stream) {
            http::response<http::string_body> message{static_cast<http::status>(response.status), 11};
            fill(message, response, keep_alive);
            message.body() = std::move(response.body);
            message.prepare_payload();
            std::string bytes = head_of(message.base());
            if (!head) bytes += message.body();
            return !send(bytes);
        }
        http::response<http::empty_body> message{static_cast<http::status>(response.status), 11};
        fill(message, response, keep_alive);
        message.chunked(true);
        if (send(head_of(message.base()))) return false;
        if (head) return true;
        for (;;) {
            std::string piece;
            bool last = false;
            if (!response.stream(piece, last)) return false;
            std::string bytes;
            if (!piece.empty()) {
                char size[24];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                bytes = size + piece + "\r\n";
            }
            if (last) bytes += "0\r\n\r\n";  // the last chunk, no trailer
            if (!bytes.empty() && send(bytes)) return false;
            if (last) return true;
        }
    }

    Stream& stream() { return stream_; }

private:
    template <class Message>
    static void fill(Message& message, const HttpResponse& response, bool keep_alive) {
        for (const auto& [name, value] : response.headers) message.set(name, value);
        if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
        message.keep_alive(keep_alive);
    }

    // A response's head as it goes on the wire: status line, fields, blank line.
    static std::string head_of(const http::response_header<>& head) {
        std::ostringstream text;
        text << head;
        return text.str();
    }

    beast::error_code send(const std::string& bytes) {
        beast::get_lowest_layer(stream_).expires_after(kWriteWithin);
        return run(io_, [&](auto done) { net::async_write(stream_, net::buffer(bytes), std::move(done)); });
    }

    Stream& stream_;
    net::io_context& io_;
    beast::flat_buffer buffer_;  // kept between requests: a pipelined one waits in it
};

}  // namespace

HttpServer::HttpServer(const std::string& listen, const std::string& what, const std::vector<std::string>& hosts,
                       std::shared_ptr<WebGuard> guard, Report report)
    : listen_(listen), what_(what), report_(std::move(report)), guard_(guard) {
    if (guard && guard->tls()) {
        tls_ = std::make_unique<Tls>();
        if (!guard->setup(*tls_->context.native_handle())) {
            throw std::runtime_error("cannot serve " + what + " on " + listen + ": TLS cannot be set up");
        }
    }
    std::pair<std::string, int> where;
    try {
        where = host_and_port(listen, true);
        listener_ = bound(where.first, where.second);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot serve " + what + " on " + listen + ": " + e.what());
    }
    port_ = where.second;
    // Whom it answers: none listed means any Host.
    if (loopback(host_part(where.first)) || !hosts.empty()) {
        allowed_.push_back(host_part(where.first));
        for (const std::string& host : hosts) allowed_.push_back(host_part(host));
        if (loopback(host_part(where.first))) allowed_.push_back("localhost");
    }
}

HttpServer::~HttpServer() {
    // Logins waiting for a check are answered at once, then the connections end.
    if (guard_) guard_->stop_checks();
    gate_.reset();
    close(listener_);
}

void HttpServer::start() {
    ConnectionGate::Limits limits;
    limits.whole_head = !tls_;
    // Nothing a connection meets ends the program: what escapes its
    // conversation closes that connection and is said.
    const auto serve = [this](int fd) {
        try {
            converse(fd);
        } catch (const std::exception& e) {
            if (report_) report_(Severity::Warning, what_ + " on " + listen_ + ": a connection ended: " + e.what());
        } catch (...) {
            if (report_) report_(Severity::Warning, what_ + " on " + listen_ + ": a connection ended");
        }
    };
    gate_ = std::make_unique<ConnectionGate>(
        listener_, limits, serve, report_ ? report_ : [](Severity, const std::string&) {}, what_ + " on " + listen_);
    gate_->start();
}

void HttpServer::decide(HttpRequest& request, HttpResponse& response) const {
    static const std::set<std::string> known = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    if (request.method != "GET" && request.method != "HEAD") {
        // A method of HTTP is not allowed here; one it does not define is not implemented.
        response.status = known.count(request.method) > 0 ? 405 : 501;
        response.set_header("Allow", "GET, HEAD");
        response.set_content("only GET and HEAD are answered here\n", "text/plain");
        return;
    }
    // HTTP/1.1 requires a Host (HTTP/1.0 has none).
    if (request.version == "HTTP/1.1" && !request.has_header("Host")) {
        response.status = 400;
        response.set_content("an HTTP/1.1 request needs a Host header\n", "text/plain");
        return;
    }
    // No Host at all (HTTP/1.0) is no browser's request.
    if (!allowed_.empty() && request.has_header("Host") &&
        std::find(allowed_.begin(), allowed_.end(), host_part(request.get_header_value("Host"))) == allowed_.end()) {
        response.status = 421;
        response.set_content("this server does not answer for that host name\n", "text/plain");
        return;
    }
    const std::string::size_type query = request.target.find('?');
    const std::optional<std::string> path = percent_decoded(request.target.substr(0, query), false);
    const auto params = query_params(query == std::string::npos ? "" : request.target.substr(query + 1));
    if (!path || !params) {
        response.status = 400;
        response.set_content("the request's target cannot be decoded\n", "text/plain");
        return;
    }
    request.path = *path;
    request.params = *params;
    if (guard_) {
        for (const auto& [name, value] : guard_->headers()) response.set_header(name, value);
        if (!guard_->admit(request, response, &ConnectionGate::client_gone)) return;
    }
    routes_.answer(request, response);
}

void HttpServer::converse(int fd) {
    net::io_context io(1);
    tcp::socket socket(io);
    sockaddr_storage self{};
    socklen_t size = sizeof self;
    beast::error_code ec;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size);
    socket.assign(self.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        close(fd);
        return;
    }
    // An answer's pieces (a report's chunks) go out as made, not held for
    // the client's acknowledgement of the last one.
    socket.set_option(tcp::no_delay(true), ec);
    const std::string client = socket.remote_endpoint(ec).address().to_string();
    beast::tcp_stream plain(std::move(socket));
    // Answers requests until the connection ends; true when it may be closed politely.
    const auto answer_all = [&](auto& conversation) {
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(kHeadLimit);
            parser.body_limit(kBodyLimit);
            if (const beast::error_code read = conversation.read(parser)) {
                if (const unsigned status = status_of(read)) {
                    HttpResponse refusal;
                    refusal.status = static_cast<int>(status);
                    refusal.set_content(status == 431   ? "the request's head is too large\n"
                                        : status == 413 ? "the request's body is too large\n"
                                                        : "the request cannot be read\n",
                                        "text/plain");
                    conversation.write(refusal, false, false);
                }
                return;
            }
            ConnectionGate::request_read();
            const http::request<http::string_body>& message = parser.get();
            HttpRequest request = request_of(message, client);
            HttpResponse response;
            const bool keep_alive = message.keep_alive();
            decide(request, response);
            bool written = false;
            try {
                written = conversation.write(response, request.method == "HEAD", keep_alive);
            } catch (...) {
                if (response.finished) response.finished();
                throw;
            }
            if (response.finished) response.finished();
            if (!written || !keep_alive) return;
            ConnectionGate::request_answered();
        }
    };
    if (!tls_) {
        Conversation<beast::tcp_stream> conversation(plain, io);
        answer_all(conversation);
        plain.socket().shutdown(tcp::socket::shutdown_send, ec);
        return;
    }
    beast::ssl_stream<beast::tcp_stream> secure(std::move(plain), tls_->context);
    beast::get_lowest_layer(secure).expires_after(kHandshakeWithin);
    if (run(io, [&](auto done) { secure.async_handshake(net::ssl::stream_base::server, std::move(done)); })) return;
    Conversation<beast::ssl_stream<beast::tcp_stream>> conversation(secure, io);
    answer_all(conversation);
    beast::get_lowest_layer(secure).expires_after(kCloseWithin);
    run(io, [&](auto done) { secure.async_shutdown(std::move(done)); });
}

}  // namespace pondrel
