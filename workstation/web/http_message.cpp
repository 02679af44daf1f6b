/*
 * Implements the header lookups, route dispatch and percent-decoding that the header declares.
 * Header names match without regard to case through same_name. HttpRoutes::answer tries routes in
 * the order they were added and runs only the first whose pattern matches the whole path. A thrown
 * exception becomes a 500 that keeps the headers set before the handler ran and the finished
 * callback. percent_decoded and query_params turn a target into decoded text and fail as a whole
 * on any malformed %.
 */
#include "web/http_message.h"

#include <strings.h>

namespace pondrel {

namespace {

// The length test comes first so that strncasecmp covers every byte and a mere prefix never
// matches.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// -1 marks a character that is not hex, which percent_decoded turns into nullopt.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool HttpRequest::has_header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return true;
    }
    return false;
}

std::string HttpRequest::get_header_value(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return "";
}

std::string HttpRequest::get_param_value(const std::string& key, std::size_t i) const {
    auto [it, end] = params.equal_range(key);
    // A multimap keeps a key's values in insertion order, so for "a=1&a=2" an i of 1 gives "2"; an
    // i past the count reaches end.
    for (; it != end && i > 0; ++it, --i) {
    }
    return it == end ? "" : it->second;
}

void HttpResponse::set_header(const std::string& name, const std::string& value) {
    // Only the first header of that name is replaced; any later one of the same name stays.
    for (auto& header : headers) {
        if (same_name(header.first, name)) {
            header.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

bool HttpResponse::has_header(const std::string& name) const {
    for (const auto& header : headers) {
        if (same_name(header.first, name)) return true;
    }
    return false;
}

void HttpRoutes::get(const std::string& pattern, Handler handler) {
    routes_.emplace_back(std::regex(pattern), std::move(handler));
}

void HttpRoutes::answer(HttpRequest& request, HttpResponse& response) const {
    bool routed = false;
    for (const auto& [pattern, handler] : routes_) {
        std::smatch found;
        if (!std::regex_match(request.path, found, pattern)) continue;
        // Captures are copied before the handler runs, since `found` refers into request.path and
        // ends with this iteration.
        request.matches.assign(found.begin(), found.end());
        routed = true;
        const auto headers = response.headers;  // the server's own: kept whatever the handler did
        try {
            handler(request, response);
        } catch (const std::exception& e) {
            // A history that cannot be read, memory that ran out: this answer
            // fails, the server goes on.
            auto finished = std::move(response.finished);
            response = HttpResponse{};
            response.headers = headers;
            response.finished = std::move(finished);
            response.status = 500;
            response.set_content(std::string("the answer could not be made: ") + e.what() + "\n",
                                 "text/plain; charset=utf-8");
        }
        break;
    }
    if (!routed) response.status = 404;
    // A body set by the handler, or a stream, is left as it is.
    if (response.status >= 400 && response.body.empty() && !response.stream) {
        response.set_content(response.status == 404 ? "not found\n" : "not served\n", "text/plain; charset=utf-8");
    }
}

std::optional<std::string> percent_decoded(const std::string& text, bool query) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Two characters must follow the %: for "a%4" (size 3, i 1), 1+2 reaches 3, so
            // nullopt.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // "%2F" gives 2*16+15 = 47, '/'.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (query && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::multimap<std::string, std::string>> query_params(const std::string& query) {
    std::multimap<std::string, std::string> params;
    std::size_t start = 0;
    // The `<=` makes the segment after a final '&' be looked at; "a=1&" yields an empty pair at
    // start 4, which is skipped.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            // A pair without '=' becomes a key with an empty value: "flag" gives ("flag", "").
            const std::size_t equals = pair.find('=');
            const auto key = percent_decoded(pair.substr(0, equals), true);
            const auto value = percent_decoded(equals == std::string::npos ? "" : pair.substr(equals + 1), true);
            if (!key || !value) return std::nullopt;
            params.emplace(*key, *value);
        }
        start = end + 1;
    }
    return params;
}

}  // namespace pondrel
