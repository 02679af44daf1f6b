/*
 * Collects what each output asks to serve, grouped by listen address, then opens one HttpServer
 * per address with every route asked for there. Calls go serve for every output, guard_with before
 * open because each server is made with the guard held at that moment, then open, then start;
 * close or the destructor drops the servers.
 */
#include "web/site_servers.h"

#include <algorithm>

#include "web/http_server.h"
#include "web/web_guard.h"

namespace pondrel {

SiteServers::SiteServers(Report report) : report_(std::move(report)) {}

SiteServers::~SiteServers() { close(); }

void SiteServers::serve(const std::string& listen, const std::string& what, const std::vector<std::string>& hosts,
                        std::function<void(HttpRoutes&)> routes, std::string said) {
    // Addresses are matched by their exact listen text, so two outputs naming the same text share
    // one server.
    auto address = std::find_if(asked_.begin(), asked_.end(), [&](const Address& a) { return a.listen == listen; });
    if (address == asked_.end()) address = asked_.insert(asked_.end(), Address{listen, {}, {}, {}, {}});
    address->what.push_back(what);
    address->hosts.insert(address->hosts.end(), hosts.begin(), hosts.end());
    address->routes.push_back(std::move(routes));
    if (!said.empty()) address->said.push_back(std::move(said));
}

bool SiteServers::tls() const { return guard_ && guard_->tls(); }

void SiteServers::open() {
    try {
        for (const Address& address : asked_) {
            std::string what;
            // Joins the names: "metrics" and "the page" give "metrics and the page".
            for (const std::string& part : address.what) what += (what.empty() ? "" : " and ") + part;
            servers_.push_back(std::make_unique<HttpServer>(address.listen, what, address.hosts, guard_, report_));
            for (const auto& routes : address.routes) routes(servers_.back()->routes());
        }
    } catch (...) {
        // If any address cannot be opened, the servers already made are dropped too, so none is
        // left bound.
        servers_.clear();
        throw;
    }
    // Lines are reported only after every address has opened.
    for (const Address& address : asked_) {
        for (const std::string& line : address.said) report_(Severity::Info, line);
    }
}

void SiteServers::start() {
    for (auto& server : servers_) server->start();
}

void SiteServers::close() { servers_.clear(); }

}  // namespace pondrel
