/*
 * Registers the site's read-only pages, static assets and JSON routes on an HTTP server.
 * serve_pages moves the PagesSource into one shared Pages object that every handler captures, so
 * it lives as long as the routes do. Its mutex guards the history query, opened at the first
 * history request, and the Chart.js text, read at the first request for it. history_answer checks
 * the meter and the query, reads times in the site's zone, asks HistoryQuery for buckets and
 * writes them as JSON. Report routes are added only when report settings are given.
 */
#include "web/site_pages.h"

#include "web/http_message.h"

#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>


#include "energy/site_calendar.h"
#include "rollups/history_query.h"
#include "readings/local_time.h"
#include "readings/json_text.h"
#include "web/web_assets.h"

namespace pondrel {

// Taken from the build's PONDREL_CHART_JS definition.
const char* const kInstalledChartJs = PONDREL_CHART_JS;

namespace {

constexpr int kDefaultPoints = 1000;
constexpr int kMaxPoints = 10000;
constexpr std::int64_t kDefaultRange_s = 3600;

// Every API error has one shape, {"error":"..."}, with the message escaped as a JSON string by
// json_text.
void answer_error(HttpResponse& response, int status, const std::string& message) {
    std::string body = "{\"error\":";
    json_text::string(body, message);
    body += "}";
    response.status = status;
    response.set_content(body, "application/json");
}

// The site's zone, in which a time without an offset is read.
SiteZone site_zone(const PagesSource& source) {
    try {
        // Without report settings, or with a zone SiteZone refuses, the machine's zone is used.
        if (source.report) return SiteZone(source.report->get()->time_zone);
    } catch (const std::exception&) {
        // A zone the reader already refused: the machine's.
    }
    return SiteZone();
}

// What the pages share: the readings, the history (opened at its first query).
struct Pages {
    PagesSource source;
    std::mutex mutex;
    std::unique_ptr<HistoryQuery> history;
    std::string chart_js;  // read at its first request
    bool chart_js_read = false;

    // Opens the history file at the first call and hands the same query to every later caller;
    // callers must first check that source.history_file is set, as history_answer does.
    HistoryQuery& query() {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!history) history = std::make_unique<HistoryQuery>(*source.history_file);
        return *history;
    }
    std::string chart() {
        const std::lock_guard<std::mutex> lock(mutex);
        // A failed or empty read leaves chart_js_read false, so each request tries again and a
        // Chart.js installed after start is served without a restart.
        if (!chart_js_read) {
            std::ifstream file(source.chart_js, std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            if (file) chart_js = text.str();
            chart_js_read = !chart_js.empty();
        }
        return chart_js;
    }
};

void history_answer(Pages& pages, const HttpRequest& request, HttpResponse& response) {
    const std::string name = request.matches[1];
    const std::optional<MeterIdentity> meter = pages.source.live->meter(name);
    // The meter is looked up before history is checked, so an unknown meter gets its own 404 even
    // on a site without history.
    if (!meter) return answer_error(response, 404, "no meter named " + name);
    if (!pages.source.history_file) return answer_error(response, 404, "this site keeps no history");
    // Any parameter but these three is refused, so a misspelt one is reported rather than ignored.
    for (const auto& [key, value] : request.params) {
        if (key != "since" && key != "until" && key != "points") {
            return answer_error(response, 400, "unknown parameter " + key + " (since, until, points)");
        }
    }
    const SiteZone zone = site_zone(pages.source);
    std::int64_t until = std::time(nullptr);
    if (request.has_param("until")) {
        const auto parsed = zone.instant_of(request.get_param_value("until"));
        if (!parsed) return answer_error(response, 400, std::string("until must be ") + kTimeForms);
        until = *parsed;
    }
    // since defaults from until, which is read first: until=1700003600 alone gives since
    // 1700000000, the hour before it.
    std::int64_t since = until - kDefaultRange_s;
    if (request.has_param("since")) {
        const auto parsed = zone.instant_of(request.get_param_value("since"));
        if (!parsed) return answer_error(response, 400, std::string("since must be ") + kTimeForms);
        since = *parsed;
    }
    if (since >= until) return answer_error(response, 400, "since must come before until");
    int points = kDefaultPoints;
    if (request.has_param("points")) {
        const std::string text = request.get_param_value("points");
        // Five digits at most keeps std::stoi from overflowing; the range check then refuses 0 and
        // anything over 10000, so "99999" gets 400 while "00050" is read as 50.
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(text) < 1 || std::stoi(text) > kMaxPoints) {
            return answer_error(response, 400, "points must be a whole number from 1 to " + std::to_string(kMaxPoints));
        }
        points = std::stoi(text);
    }
    HistoryQuery::Answer answer;
    try {
        // A history that cannot be opened or read answers 503 with the exception's message.
        answer = pages.query().series(meter->data_id, meter->series, since, until, points);
    } catch (const std::exception& e) {
        return answer_error(response, 503, e.what());
    }
    using namespace json_text;
    std::string out = "{\"meter\":";
    string(out, meter->name);
    out += ",\"since\":";
    string(out, iso_with_offset(static_cast<std::time_t>(answer.since)));
    out += ",\"until\":";
    string(out, iso_with_offset(static_cast<std::time_t>(answer.until)));
    out += ",\"bucket_s\":" + std::to_string(answer.bucket_s);
    // answer.from_minutes picks which of the two sources is named.
    out += answer.from_minutes ? ",\"source\":\"minutes\"" : ",\"source\":\"rounds\"";
    out += ",\"points\":[";
    // Reserves room for all buckets at once so the many appends below rarely reallocate.
    out.reserve(out.size() + answer.buckets.size() * 700);
    for (std::size_t n = 0; n < answer.buckets.size(); ++n) {
        const HistoryQuery::Bucket& b = answer.buckets[n];
        if (n > 0) out += ',';
        // Each point gives its start both as Unix seconds (t) and as the text iso_with_offset
        // makes (time).
        out += "{\"t\":" + std::to_string(b.start) + ",\"time\":";
        string(out, iso_with_offset(static_cast<std::time_t>(b.start)));
        out += ",\"rounds\":" + std::to_string(b.rounds) + ",\"voltage_V\":{\"min\":";
        number(out, b.voltage_min);
        out += ",\"mean\":";
        number(out, b.voltage_mean);
        out += ",\"max\":";
        number(out, b.voltage_max);
        out += "},\"current_A\":";
        numbers(out, b.current_mean);
        out += ",\"power_W\":";
        numbers(out, b.power_mean);
        out += ",\"energy_kWh\":";
        numbers(out, b.energy_last);
        out += ",\"energy_used_kWh\":";
        number(out, b.energy_used);
        out += '}';
    }
    out += "]}";
    response.set_content(out, "application/json");
}

}  // namespace

void serve_pages(HttpRoutes& server, PagesSource source) {
    // Shared so that every handler below can hold it after serve_pages returns.
    auto pages = std::make_shared<Pages>();
    pages->source = std::move(source);
    // The pages load nothing from elsewhere, and run no script of anyone else.
    const auto page = [](HttpResponse& response, const char* name) {
        const WebAsset* found = find_web_asset(name);
        // Only the HTML pages get this header: the policy keeps scripts, styles and frames to the
        // server's own origin.
        response.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'self'");
        response.set_content(found->text, found->type);
    };
    const auto asset = [page](const char* name) {
        return [name, page](const HttpRequest&, HttpResponse& response) { page(response, name); };
    };
    server.get("/", asset("index.html"));
    server.get(R"(/meter/(.+))", [pages, page](const HttpRequest& request, HttpResponse& response) {
        // An unknown meter gets a plain-text 404 instead of meter.html.
        if (!pages->source.live->meter(request.matches[1])) {
            response.status = 404;
            response.set_content("no meter named " + std::string(request.matches[1]) + "\n", "text/plain; charset=utf-8");
            return;
        }
        page(response, "meter.html");
    });
    server.get("/static/chart.js", [pages](const HttpRequest&, HttpResponse& response) {
        const std::string chart = pages->chart();
        if (chart.empty()) {
            response.status = 404;
            response.set_content("Chart.js is not installed at " + pages->source.chart_js + " (package libjs-chart.js)\n",
                                 "text/plain; charset=utf-8");
            return;
        }
        // Browsers may keep Chart.js for a day (86400 s).
        response.set_header("Cache-Control", "max-age=86400");
        response.set_content(chart, "text/javascript; charset=utf-8");
    });
    // The pattern allows only lowercase letters, dots and hyphens, so no slash reaches the asset
    // lookup.
    server.get(R"(/static/([a-z.-]+))", [](const HttpRequest& request, HttpResponse& response) {
        const WebAsset* found = find_web_asset(request.matches[1]);
        // HTML assets are refused here, so pages come only through their own routes, which add the
        // security policy header.
        if (found == nullptr || std::string(found->type).rfind("text/html", 0) == 0) {
            response.status = 404;
            response.set_content("not found\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_content(found->text, found->type);
    });
    server.get("/api/v1/meters", [pages](const HttpRequest&, HttpResponse& response) {
        response.set_content(pages->source.live->meters_json(), "application/json");
    });
    server.get(R"(/api/v1/meters/(.+)/history)",
               [pages](const HttpRequest& request, HttpResponse& response) {
                   history_answer(*pages, request, response);
               });
    // Reports exist only when report settings are given; they share the history file with these
    // pages.
    if (pages->source.report) serve_reports(server, pages->source.history_file, pages->source.report);
}

}  // namespace pondrel
