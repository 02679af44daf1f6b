// One embedded HTTP server on one address, for the pages a site serves
// (Prometheus' /metrics, the page and its API): it binds at construction, so
// that an address in use fails the start with its reason, and answers the
// routes added to it from its own threads once started, until destroyed.
// Every path answers GET and HEAD only (405 with Allow for any other
// method of HTTP, 501 for a method it does not define; 400 for HTTP/1.1
// without Host). On a loopback address it answers only requests for itself (Host:
// its address, localhost or one of `hosts`; else 421), so that a page in a
// local browser cannot read it through a name rebound to 127.0.0.1; on
// other addresses `hosts`, when given, apply likewise. With a guard (the
// web configuration file), it speaks TLS when that asks for it, and every
// request passes the guard's login and carries its headers. Its connections
// pass a ConnectionGate: a request must come whole within 5 s of its first
// byte, and at most 512 connections are open, 64 from one client address.
// A connection's requests are answered in their order, those sent before
// an answer came (pipelined) too; each write of an answer must progress
// within 10 s. A request's head is at most 16 KiB (431 beyond), its body
// 64 KiB (413).
//
// Threads: made, given its routes, started and destroyed on one thread;
// handlers run on the server's threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "report/report.h"
#include "web/http_message.h"

namespace pondrel {

class ConnectionGate;
class WebGuard;

class HttpServer {
public:
    // Binds `listen` ("HOST:PORT"). Throws std::runtime_error
    // "cannot serve WHAT on LISTEN: reason". What the gate meets is said
    // through `report`.
    HttpServer(const std::string& listen, const std::string& what, const std::vector<std::string>& hosts = {},
               std::shared_ptr<WebGuard> guard = nullptr, Report report = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Where routes are added, before start().
    HttpRoutes& routes() { return routes_; }
    void start();

    const std::string& listen() const { return listen_; }
    int port() const { return port_; }

    struct Tls;  // the TLS context of its handshakes

private:
    // Answers the requests of one connection, on its socket `fd`, until it
    // ends; closes `fd`. On the gate's serving thread.
    void converse(int fd);
    // What a request is answered: the checks every request passes, then its route.
    void decide(HttpRequest& request, HttpResponse& response) const;

    std::string listen_;
    std::string what_;
    Report report_;
    std::vector<std::string> allowed_;  // the Host names answered; empty: any
    std::shared_ptr<WebGuard> guard_;   // its logins' checks end with the server
    std::unique_ptr<Tls> tls_;
    HttpRoutes routes_;
    int listener_ = -1;
    std::unique_ptr<ConnectionGate> gate_;
    int port_ = 0;
};

}  // namespace pondrel
