// The HTTP addresses a site's outputs serve on, as the outputs ask for them
// and the site's runtime runs them: each output asks to serve on an address
// while it is made; once all have asked, the runtime opens them, starts them,
// and closes them before the history. The site knows no HTTP server: the
// program hands its runtime one (web/'s SiteServers). Main thread only; the
// servers answer on their own threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pondrel {

class HttpRoutes;
class WebGuard;

class ServedAddresses {
public:
    virtual ~ServedAddresses() = default;

    // `routes` adds the routes once the server is made; `said` is said once
    // it is bound (if not empty).
    virtual void serve(const std::string& listen, const std::string& what, const std::vector<std::string>& hosts,
                       std::function<void(HttpRoutes&)> routes, std::string said = "") = 0;
    // Guards every address (the web configuration file's logins and TLS).
    virtual void guard_with(std::shared_ptr<WebGuard> guard) = 0;

    // Binds every address asked for and adds its routes. Throws
    // std::runtime_error "cannot serve WHAT on LISTEN: reason".
    virtual void open() = 0;
    virtual void start() = 0;
    // Stops every server: no answer is given after it returns.
    virtual void close() = 0;
};

}  // namespace pondrel
