// The HTTP addresses a site serves, shared by its outputs: each asks to serve
// on an address (naming what it serves there, the host names it answers for,
// and how it adds its routes); once all have asked, one server is opened on
// each address (named by all it serves: "metrics and the page"), every one
// behind the web configuration file's guard when there is one.
// Main thread only; the servers answer on their own threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "report/report.h"
#include "site/served_addresses.h"

namespace pondrel {

class HttpServer;

class SiteServers : public ServedAddresses {
public:
    explicit SiteServers(Report report);
    ~SiteServers() override;
    SiteServers(const SiteServers&) = delete;
    SiteServers& operator=(const SiteServers&) = delete;

    // `routes` adds the routes once the server is made; `said` is said once
    // it is bound (if not empty).
    void serve(const std::string& listen, const std::string& what, const std::vector<std::string>& hosts,
               std::function<void(HttpRoutes&)> routes, std::string said = "") override;
    // Guards every address (the web configuration file's logins and TLS).
    void guard_with(std::shared_ptr<WebGuard> guard) override { guard_ = std::move(guard); }
    bool tls() const;

    // Binds every address asked for and adds its routes. Throws
    // std::runtime_error "cannot serve WHAT on LISTEN: reason".
    void open() override;
    void start() override;
    // Stops every server: no answer is given after it returns.
    void close() override;

private:
    struct Address {
        std::string listen;
        std::vector<std::string> what;
        std::vector<std::string> hosts;
        std::vector<std::function<void(HttpRoutes&)>> routes;
        std::vector<std::string> said;
    };
    Report report_;
    std::shared_ptr<WebGuard> guard_;
    std::vector<Address> asked_;
    std::vector<std::unique_ptr<HttpServer>> servers_;
};

}  // namespace pondrel
