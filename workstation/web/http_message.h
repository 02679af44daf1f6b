// A request as the site's HTTP servers hand it to a route, the answer a
// route fills in, and the table of routes a server answers from. They hold
// no network library's types, so that the pages, the API and /metrics are
// written against these alone.
//
// Threads: routes are added on one thread before the server starts; a
// route's handler runs on a serving thread, one request at a time per
// connection, many connections at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace pondrel {

struct HttpRequest {
    std::string method;       // as sent ("GET")
    std::string target;       // as sent ("/api/v1/report?period=day")
    std::string path;         // the target's path, percent-decoded
    std::string version;      // "HTTP/1.1" or "HTTP/1.0"
    std::string remote_addr;  // the client's address, without its port
    std::vector<std::pair<std::string, std::string>> headers;
    // The query's parameters, decoded ('+' is a space), in their order.
    std::multimap<std::string, std::string> params;
    // What the route's pattern captured; [0] is the whole path.
    std::vector<std::string> matches;

    // Header names are compared without regard to case.
    bool has_header(const std::string& name) const;
    std::string get_header_value(const std::string& name) const;  // the first; empty when none
    bool has_param(const std::string& key) const { return params.count(key) > 0; }
    std::size_t get_param_value_count(const std::string& key) const { return params.count(key); }
    // The i-th value given for `key`; empty when there are fewer.
    std::string get_param_value(const std::string& key, std::size_t i = 0) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type and the body's length
    std::string body;
    std::string content_type;
    // A body made while it is written (sent chunked, in bounded memory):
    // each call sets `piece` to the next part and returns true, setting
    // `last` with the final one; false cuts the answer short, so that the
    // client sees it incomplete, never whole.
    std::function<bool(std::string& piece, bool& last)> stream;
    // Called once the answer is over, written whole or not.
    std::function<void()> finished;

    void set_content(std::string text, std::string type) {
        body = std::move(text);
        content_type = std::move(type);
    }
    // Replaces any header of that name.
    void set_header(const std::string& name, const std::string& value);
    bool has_header(const std::string& name) const;
};

// The GET routes of one server, each a pattern of the whole path.
class HttpRoutes {
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    void get(const std::string& pattern, Handler handler);
    // Answers `request` (whose method is GET or HEAD) from the first route
    // whose pattern matches its path, or 404. A handler that throws is
    // answered 500 saying why (the server's headers kept). An answer that
    // stays an error without a body is given a short one.
    void answer(HttpRequest& request, HttpResponse& response) const;

private:
    std::vector<std::pair<std::regex, Handler>> routes_;
};

// `text` with its %XX decoded (and '+' as a space in a query); nullopt when
// a % is not followed by two hex digits.
std::optional<std::string> percent_decoded(const std::string& text, bool query);

// The parameters of a query ("a=1&b=x+y"); nullopt when one cannot be decoded.
std::optional<std::multimap<std::string, std::string>> query_params(const std::string& query);

}  // namespace pondrel
