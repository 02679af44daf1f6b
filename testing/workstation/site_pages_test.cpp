// The page's routes over real HTTP on a loopback port: what each answers,
// the history API's shape, ranges and refusals, and that nothing but GET is
// served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include "energy/site_calendar.h"
#include "history/history.h"
#include "loopback_listener.h"
#include "pondrel_data.h"
#include "temp_folder.h"
#include "web/http_server.h"
#include "web/site_pages.h"

using namespace pondrel;

namespace {

// Parses a JSON body with jsoncpp. A failed parse fails the current test without stopping it, and
// prints the reader's errors with the text.
Json::Value parsed(const std::string& text) {
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

// Runs the pages on a real HttpServer. SetUp writes the files and each test calls serve() to start
// the server. TearDown resets server_ so the server stops before the fixture's members are
// destroyed.
class SitePagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The stub gives the chart.js route a known body to serve, "window.Chart".
        std::ofstream(dir_ + "/chart.js") << "window.Chart = function () {};\n";
        // Two hours of one round a minute, ending a minute ago.
        History history(dir_ + "/history.db");
        const auto now = boost::posix_time::second_clock::local_time();
        // Writes rows for meter hall, data_id 5, n minutes before now for n from 120 down to 1.
        // Circuit 1's counter runs 880, 881, … 999, so the whole span uses 999 − 880 = 119 kWh.
        // That is the figure the history, report and bill tests expect.
        for (int n = 120; n >= 1; --n) {
            Pondrel_Data_t data{};
            data.voltage = 230.0f;
            data.energy[0] = static_cast<float>(1000 - n);
            JournalEntry entry;
            entry.data_id = 5;
            entry.saved_at = now - boost::posix_time::minutes(n);
            // Each row keeps the offset of the machine's zone at its own time, matching the local
            // clock used for saved_at.
            entry.utc_offset_s = utc_offset_at(entry.saved_at);
            entry.meter = "hall";
            entry.record.resize(sizeof data);
            std::memcpy(entry.record.data(), &data, sizeof data);
            history.append_row(entry);
        }
    }
    void TearDown() override { server_.reset(); }
    // Serves the site's pages; `history` or none.
    httplib::Client serve(bool history = true, const std::string& chart_js = "chart.js") {
        // Meter hall gets data_id 5, matching the history rows. The meter named "a b/c" tests
        // names that must be escaped in a path.
        states_.set_site({{"hall", "bus", 1, 5, "hall"}, {"a b/c", "bus", 2, 6, "a b/c"}});
        live_ = std::make_shared<LiveReadings>(states_);
        live_->set_site({{"hall", 1.0}, {"a b/c", 1.0}});
        const int port = testing_support::free_loopback_port();
        server_ = std::make_unique<HttpServer>("127.0.0.1:" + std::to_string(port), "the page");
        auto report = std::make_shared<ReportSettings>();
        ReportSetup setup;
        // The report knows one meter, hall, with eighteen circuits all named lamp, and one group,
        // Hall lights. Its single tariff is in EUR at 0.25, the rate the report and bill costs are
        // checked against.
        setup.meters.push_back({"hall", 5, "hall", std::vector<std::string>(18, "lamp"), ""});
        setup.groups.push_back({"Hall lights", {{0, 0}, {0, 1}}, "", "", {}});
        setup.tariffs.push_back({"home", "EUR", 0.25, "", {}, std::nullopt, nullptr});
        report->set({setup, "", "hall site"});
        // With history false no database path is passed, and chart_js names the file served as
        // chart.js, so a missing name tests that file's absence.
        serve_pages(server_->routes(), {live_, history ? std::optional<std::string>(dir_ + "/history.db") : std::nullopt,
                                        dir_ + "/" + chart_js, report});
        server_->start();
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(5);
        client.set_read_timeout(5);
        // Polls the meters API every 10 ms, at most 100 times. The client is returned once the
        // server answers, or after about a second.
        for (int tries = 0; tries < 100 && !client.Get("/api/v1/meters"); ++tries) usleep(10000);
        return client;
    }

    const testing_support::TempFolder folder_{"pages-test"};
    const std::string dir_ = folder_.path();
    MeterStates states_;
    std::shared_ptr<LiveReadings> live_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace

TEST_F(SitePagesTest, EachRouteAnswersWithItsKindOfContent) {
    httplib::Client client = serve();
    // For each route: the expected status, a prefix of its Content-Type, and a text the body must
    // hold.
    const struct {
        const char* path;
        int status;
        const char* type;  // prefix of Content-Type
        const char* holds;
    } cases[] = {
        {"/", 200, "text/html", "/static/live.js"},
        {"/meter/hall", 200, "text/html", "/static/chart.js"},
        {"/meter/a%20b%2Fc", 200, "text/html", "/static/chart.js"},  // any name, escaped
        {"/meter/nobody", 404, "text/plain", "no meter named nobody"},
        {"/static/live.js", 200, "text/javascript", "/api/v1/meters"},
        {"/static/charts.js", 200, "text/javascript", "/history?since="},
        {"/static/pondrel.css", 200, "text/css", ".card"},
        {"/static/chart.js", 200, "text/javascript", "window.Chart"},
        {"/static/index.html", 404, "text/plain", "not found"},
        {"/static/../site_pages.cpp", 404, "text/plain", ""},
        {"/api/v1/meters", 200, "application/json", "\"meters\""},
        {"/api/v1/nothing", 404, "text/plain", "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto answer = client.Get(c.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->get_header_value("Content-Type").rfind(c.type, 0), 0u) << answer->get_header_value("Content-Type");
        // An empty holds is found in any body, so those cases check only the status and the type.
        EXPECT_NE(answer->body.find(c.holds), std::string::npos) << answer->body.substr(0, 200);
        // HTML pages must also carry a Content-Security-Policy that starts with default-src
        // 'self'.
        if (std::string(c.type) == "text/html") {
            EXPECT_EQ(answer->get_header_value("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);
        }
    }
    // Read only: nothing but GET (and HEAD) is answered.
    for (const auto& answer : {client.Post("/api/v1/meters", "{}", "application/json"), client.Delete("/"),
                               client.Put("/meter/hall", "", "text/plain")}) {
        // The three requests are all made before the loop. Each must get a client or server error
        // status.
        ASSERT_TRUE(answer);
        EXPECT_GE(answer->status, 400);
    }
}

TEST_F(SitePagesTest, TheHistoryAnswersRangesAndRefusesWhatItCannotAnswer) {
    httplib::Client client = serve();
    const std::int64_t now = std::time(nullptr);
    const std::string hall = "/api/v1/meters/hall/history";
    // The default: the last hour, at most 1000 points.
    auto answer = client.Get(hall);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    Json::Value body = parsed(answer->body);
    EXPECT_EQ(body["meter"].asString(), "hall");
    EXPECT_EQ(body["source"].asString(), "rounds");
    // Rows a minute apart in the last hour give 58 to 60 points, depending on where the hour's
    // edges fall between rows.
    EXPECT_GE(body["points"].size(), 58u);
    EXPECT_LE(body["points"].size(), 60u);
    // Each point holds every key, and each measure is a summary with fields such as mean. power_W
    // holds one entry per circuit, 18 here.
    const Json::Value& point = body["points"][0];
    for (const char* key : {"t", "time", "rounds", "voltage_V", "current_A", "power_W", "energy_kWh", "energy_used_kWh"}) {
        EXPECT_TRUE(point.isMember(key)) << key;
    }
    EXPECT_DOUBLE_EQ(point["voltage_V"]["mean"].asDouble(), 230.0);
    EXPECT_EQ(point["power_W"].size(), 18u);

    // Two hours in 4 points: half-hour buckets from the minutes, 2 kWh a minute... 1 kWh a round.
    answer = client.Get(hall + "?since=" + std::to_string(now - 7200 - 60) + "&until=" + std::to_string(now) + "&points=4");
    ASSERT_EQ(answer->status, 200) << answer->body;
    body = parsed(answer->body);
    // A range of 7260 s asked in 4 points is read from the minute rows. Its bucket of 1860 s
    // equals the 1815 s share (7260 / 4) made up to whole minutes.
    EXPECT_EQ(body["source"].asString(), "minutes");
    EXPECT_EQ(body["bucket_s"].asInt(), 1860);
    ASSERT_LE(body["points"].size(), 4u);
    double used = 0;
    long rounds = 0;
    for (const auto& p : body["points"]) {
        used += p["energy_used_kWh"].asDouble();
        rounds += p["rounds"].asInt();
    }
    // All 120 rounds fall in the buckets, and the used energies add up to 999 − 880 = 119 kWh.
    EXPECT_EQ(rounds, 120);
    EXPECT_DOUBLE_EQ(used, 119.0);  // from the first round's counter to the last's

    // ISO 8601 times are taken as well as Unix seconds.
    answer = client.Get(hall + "?since=2026-01-01T00:00:00Z&until=2026-01-02T00:00:00%2B01:00&points=10");
    EXPECT_EQ(answer->status, 200) << answer->body;

    const struct {
        const char* path;
        int status;
        const char* says;
    } refusals[] = {
        {"/api/v1/meters/nobody/history", 404, "no meter named nobody"},
        {"/api/v1/meters/hall/history?since=yesterday", 400, "since must be"},
        {"/api/v1/meters/hall/history?until=1e9", 400, "until must be"},
        {"/api/v1/meters/hall/history?since=200&until=100", 400, "since must come before until"},
        {"/api/v1/meters/hall/history?since=100&until=100", 400, "since must come before until"},
        {"/api/v1/meters/hall/history?points=0", 400, "points must be"},
        {"/api/v1/meters/hall/history?points=10001", 400, "points must be"},
        {"/api/v1/meters/hall/history?points=-5", 400, "points must be"},
        {"/api/v1/meters/hall/history?points=", 400, "points must be"},
        {"/api/v1/meters/hall/history?step=60", 400, "unknown parameter step"},
    };
    // Each refusal is JSON with an error text: 404 for an unknown meter and 400 for the rest. The
    // 400s cover unreadable times (a decimal exponent included), empty or reversed ranges, point
    // counts the API does not take (0, 10001, negative, empty) and unknown parameters.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.path);
        answer = client.Get(r.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, r.status);
        // The history API refuses in JSON, with no charset or other suffix on the type.
        EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
        EXPECT_NE(parsed(answer->body)["error"].asString().find(r.says), std::string::npos) << answer->body;
    }
}

TEST_F(SitePagesTest, WithoutHistoryOrChartJsThePagesSaySo) {
    // With no database path, the history API answers 404 with its reason. With chart.js absent,
    // its route answers 404 with a body naming libjs-chart.js. The main page is still served.
    httplib::Client client = serve(false, "missing.js");
    auto answer = client.Get("/api/v1/meters/hall/history");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(parsed(answer->body)["error"].asString(), "this site keeps no history");
    answer = client.Get("/static/chart.js");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_NE(answer->body.find("libjs-chart.js"), std::string::npos);
    EXPECT_EQ(client.Get("/")->status, 200);
}

TEST(HttpServer, StopsWhenDestroyedRightAfterItsStart) {
    // Constructing binds and start() serves. Destroying right after must stop cleanly each of
    // fifty times, or the test hangs or crashes.
    for (int n = 0; n < 50; ++n) {
        HttpServer server("127.0.0.1:" + std::to_string(testing_support::free_loopback_port()), "the page");
        server.start();
    }
}

TEST(HttpServer, AnAddressInUseIsRefusedWithItsReason) {
    const int port = testing_support::free_loopback_port();
    // The constructor binds, so the second server on the port throws with no start called. The
    // message names the label it was given, the address and the system's reason.
    HttpServer first("127.0.0.1:" + std::to_string(port), "the page");
    try {
        HttpServer second("127.0.0.1:" + std::to_string(port), "metrics");
        FAIL() << "bound twice";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot serve metrics on 127.0.0.1:" + std::to_string(port) +
                                             ": Address already in use");
    }
}

namespace {

// Everything answered to `request` until the server closes.
std::string answer_whole(int port, const std::string& request) {
    // Uses a plain socket rather than httplib, so requests go out exactly as written, malformed
    // ones included.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A 10 s receive timeout ends the read if the server keeps the connection open.
    timeval wait{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string got;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // Reads until the server closes (recv returns 0), an error occurs or the timeout expires.
        for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    }
    close(s);
    return got;
}

// The status line and the Allow header of the answer to `request`, sent as
// it is on a connection of its own.
std::pair<std::string, std::string> answer_to(int port, const std::string& request) {
    const std::string got = answer_whole(port, request);
    // The status line runs to the first CRLF. With nothing received it is empty.
    const std::string status = got.substr(0, got.find("\r\n"));
    const auto allow = got.find("\r\nAllow: ");
    // Allow's value starts 9 characters past the match, the length of "\r\nAllow: ", and runs to
    // the next CRLF. Searching from allow + 2 skips the CRLF the match begins with. With no such
    // header the value is empty.
    return {status, allow == std::string::npos ? "" : got.substr(allow + 9, got.find("\r\n", allow + 2) - allow - 9)};
}

}  // namespace

TEST(HttpServer, AnswersGetAndHeadOnlyAndOnlyForItself) {
    const int port = testing_support::free_loopback_port();
    // Besides its own address, the server takes cabinet.example as a Host, at any port.
    HttpServer server("127.0.0.1:" + std::to_string(port), "the page", {"cabinet.example"});
    server.routes().get("/", [](const HttpRequest&, HttpResponse& response) {
        response.set_content("page", "text/plain");
    });
    server.start();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    // Each request goes on a connection of its own and asks to close, so answer_whole returns once
    // that one answer is complete.
    const auto ask = [&](const std::string& method, const std::string& host) {
        return answer_to(port, method + " / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    };
    // Bound and listening since its construction: a request waits in the backlog until it answers.
    const struct {
        const char* method;
        std::string host;
        const char* status;
        const char* allow;
    } cases[] = {
        {"GET", self, "HTTP/1.1 200 OK", ""},
        {"HEAD", self, "HTTP/1.1 200 OK", ""},
        {"GET", "localhost:" + std::to_string(port), "HTTP/1.1 200 OK", ""},
        {"GET", "LOCALHOST", "HTTP/1.1 200 OK", ""},
        {"GET", "cabinet.example:8080", "HTTP/1.1 200 OK", ""},
        // A name rebound to 127.0.0.1 by a page in a local browser.
        {"GET", "attacker.example:" + std::to_string(port), "HTTP/1.1 421 Misdirected Request", ""},
        {"GET", "127.0.0.2", "HTTP/1.1 421 Misdirected Request", ""},
        {"POST", self, "HTTP/1.1 405 Method Not Allowed", "GET, HEAD"},
        {"PUT", self, "HTTP/1.1 405 Method Not Allowed", "GET, HEAD"},
        {"PATCH", self, "HTTP/1.1 405 Method Not Allowed", "GET, HEAD"},
        {"DELETE", self, "HTTP/1.1 405 Method Not Allowed", "GET, HEAD"},
        {"OPTIONS", self, "HTTP/1.1 405 Method Not Allowed", "GET, HEAD"},
        {"TRACE", self, "HTTP/1.1 405 Method Not Allowed", "GET, HEAD"},
        {"CONNECT", self, "HTTP/1.1 405 Method Not Allowed", "GET, HEAD"},
    };
    // Host checks: the server's own address, localhost in any case with or without a port, and the
    // extra name all pass. Any other name or loopback address gets 421. Every method but GET and
    // HEAD gets 405 with Allow: GET, HEAD.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " for " + c.host);
        const auto [status, allow] = ask(c.method, c.host);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(allow, c.allow);
    }
    // A method it does not know is not implemented; HTTP/1.1 needs a Host.
    const struct {
        std::string request;
        const char* status;
    } raw[] = {
        {"BREW / HTTP/1.1\r\nHost: " + self + "\r\nConnection: close\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"get / HTTP/1.1\r\nHost: " + self + "\r\nConnection: close\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"G(T / HTTP/1.1\r\nHost: " + self + "\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: " + self + "\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET / HTTP/1.1\r\nHost: " + self + "\r\nContent-Length: 70000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
        {"GET /%zz HTTP/1.1\r\nHost: " + self + "\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    // Methods are case-sensitive, so get is as unknown as BREW and both get 501. A method with a
    // character a token cannot hold, a bad percent escape and an HTTP/1.1 request without Host all
    // get 400. An HTTP/1.0 request needs no Host and is answered in HTTP/1.1. The 431 and 413
    // cases ask for no close, so their answers are read until the server closes or the 10 s
    // timeout ends the read.
    for (const auto& c : raw) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(answer_to(port, c.request).first, c.status);
    }
}

TEST(HttpServer, AnswersPipelinedRequestsInTheirOrder) {
    const int port = testing_support::free_loopback_port();
    HttpServer server("127.0.0.1:" + std::to_string(port), "the page");
    // /broken also fits the pattern route below. The 500 expected for it shows that this handler
    // is the one that answers.
    server.routes().get("/broken", [](const HttpRequest&, HttpResponse& response) {
        response.set_header("Content-Disposition", "attachment");
        throw std::runtime_error("the history is locked");
    });
    // request.matches[1] is the captured segment. The pattern takes lowercase letters only, so
    // /Third matches no route and gets 404.
    server.routes().get("/([a-z]+)", [](const HttpRequest& request, HttpResponse& response) {
        response.set_content("page " + request.matches[1] + " " + request.get_param_value("n"), "text/plain");
    });
    server.start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Sent at once, before any answer: a plain GET, a HEAD, a route none
    // answers, a handler that throws, and the last asks to close.
    const std::string asked = "GET /first?n=1 HTTP/1.1\r\n" + host + "\r\n" +  //
                              "HEAD /second HTTP/1.1\r\n" + host + "\r\n" +    //
                              "GET /Third HTTP/1.1\r\n" + host + "\r\n" +      //
                              "GET /broken HTTP/1.1\r\n" + host + "\r\n" +     //
                              "GET /fourth?n=x+y%21 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    // All five requests go out in one send. The server must answer them in turn on the same
    // connection, closing after the last.
    const std::string got = answer_whole(port, asked);
    std::vector<std::string> statuses;
    // Collects each status line by finding every "HTTP/1.1 ". No body in these answers contains
    // that text.
    for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
        statuses.push_back(got.substr(at, got.find("\r\n", at) - at));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                                  "HTTP/1.1 500 Internal Server Error", "HTTP/1.1 200 OK"}));
    // The failed answer says why, with the server's own headers and none of the handler's.
    const std::string failed = got.substr(got.find("HTTP/1.1 500"));
    EXPECT_NE(failed.find("the answer could not be made: the history is locked\n"), std::string::npos) << got;
    EXPECT_NE(failed.find("X-Content-Type-Options: nosniff"), std::string::npos) << got;
    // Only the header block, up to the blank line, is searched, so the body cannot make this check
    // pass or fail.
    EXPECT_EQ(failed.substr(0, failed.find("\r\n\r\n")).find("Content-Disposition"), std::string::npos) << got;
    // The query n=x+y%21 decodes to "x y!". The order of first, the 404's body and last shows the
    // answers came in request order. The HEAD's body must be absent.
    const auto first = got.find("page first 1"), missing = got.find("not found\n"), last = got.find("page fourth x y!");
    EXPECT_NE(first, std::string::npos) << got;
    EXPECT_EQ(got.find("page second"), std::string::npos) << "a HEAD answered with a body";
    EXPECT_LT(first, missing);
    EXPECT_LT(missing, last);
    EXPECT_NE(last, std::string::npos) << got;
}

TEST_F(SitePagesTest, TheReportApiAnswersAsTheCommandDoesAndRefusesWhatItCannotAnswer) {
    httplib::Client client = serve();
    // Every period from two hours ago to now: the rounds' whole rise, priced.
    const std::string since = std::to_string(std::time(nullptr) - 3 * 3600);
    const std::string until = std::to_string(std::time(nullptr) + 60);
    // since is three hours back and until a minute ahead, so every fixture row falls within the
    // range.
    const auto answer = client.Get("/api/v1/report?period=hour&since=" + since + "&until=" + until);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const Json::Value rows = parsed(answer->body);
    double hall = 0, group = 0, cost = 0;
    // Rows with a meter key are hall's, priced in EUR; the others are the group's. Summing circuit
    // 1's energy over the hours gives 119 kWh. The group also totals 119, and the cost is 119 ×
    // 0.25 = 29.75.
    for (const Json::Value& row : rows) {
        if (row.isMember("meter")) {
            EXPECT_EQ(row["meter"].asString(), "hall");
            EXPECT_EQ(row["circuit_names"][17].asString(), "lamp");
            hall += row["energy_kWh"][0].asDouble();
            cost += row["cost"].asDouble();
            EXPECT_EQ(row["currency"].asString(), "EUR");
        } else {
            EXPECT_EQ(row["group"].asString(), "Hall lights");
            group += row["energy_kWh"].asDouble();
        }
    }
    EXPECT_NEAR(hall, 119.0, 1e-6);
    EXPECT_NEAR(group, 119.0, 1e-6);
    EXPECT_NEAR(cost, 119.0 * 0.25, 1e-5);

    const auto csv = client.Get("/api/v1/report?period=year&meter=hall&format=csv");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    // A CSV answer is a text/csv attachment whose header row begins with start_date,start_time.
    EXPECT_EQ(csv->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
    EXPECT_NE(csv->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
    EXPECT_EQ(csv->body.rfind("start_date,start_time,", 0), 0u);
    // Each hour beside the one before it: its figures are the row before's,
    // the difference what this hour used more.
    const auto compared = client.Get("/api/v1/report?period=hour&group=Hall%20lights&compare=previous&since=" + since +
                                     "&until=" + until);
    ASSERT_TRUE(compared);
    ASSERT_EQ(compared->status, 200) << compared->body;
    const Json::Value hours = parsed(compared->body);
    ASSERT_GE(hours.size(), 2u) << compared->body;
    for (Json::ArrayIndex i = 1; i < hours.size(); ++i) {
        const Json::Value& before = hours[i]["compared"];
        EXPECT_EQ(before["period_start"], hours[i - 1]["period_start"]) << compared->body;
        EXPECT_EQ(before["energy_kWh"], hours[i - 1]["energy_kWh"]);
        EXPECT_EQ(before["cost"], hours[i - 1]["cost"]);
        EXPECT_NEAR(before["difference_kWh"].asDouble(),
                    hours[i]["energy_kWh"].asDouble() - hours[i - 1]["energy_kWh"].asDouble(), 1e-9);
    }
    const auto compared_csv = client.Get("/api/v1/report?period=year&meter=hall&format=csv&compare=year");
    ASSERT_TRUE(compared_csv);
    // With compare set, the CSV header ends in the compared columns.
    EXPECT_NE(compared_csv->body.find(",compared_energy_kWh,compared_cost,difference_kWh\r\n"), std::string::npos);
    // "today" is the site's present day, as a day report without since.
    const auto today = client.Get("/api/v1/report?period=day&since=today");
    const auto present = client.Get("/api/v1/report?period=day");
    ASSERT_TRUE(today && present);
    EXPECT_EQ(today->status, 200) << today->body;
    EXPECT_EQ(parsed(today->body)[0]["start"], parsed(present->body)[0]["start"]) << today->body;

    // The calendar's table as the page reads it, each of its periods taken by the report.
    const auto periods = client.Get("/api/v1/periods");
    ASSERT_TRUE(periods);
    ASSERT_EQ(periods->status, 200);
    const Json::Value listed = parsed(periods->body)["periods"];
    // The API lists as many periods as kPeriods has, in the same order.
    ASSERT_EQ(listed.size(), std::size(kPeriods)) << periods->body;
    const char* const units[] = {"hour", "day", "week", "month"};
    for (Json::ArrayIndex i = 0; i < listed.size(); ++i) {
        const PeriodKind& kind = kPeriods[i];
        SCOPED_TRACE(kind.name);
        EXPECT_EQ(listed[i]["period"].asString(), kind.name);
        EXPECT_EQ(listed[i]["present"].asString(), kind.present);
        // The unit enum's value indexes these names, so hour must be its first value.
        EXPECT_EQ(listed[i]["unit"].asString(), units[static_cast<int>(kind.unit)]);
        EXPECT_EQ(listed[i]["count"].asInt(), kind.count);
        const auto asked = client.Get(std::string("/api/v1/report?period=") + kind.name + "&since=today");
        ASSERT_TRUE(asked);
        ASSERT_EQ(asked->status, 200) << asked->body;
        const Json::Value present_rows = parsed(asked->body);
        ASSERT_GE(present_rows.size(), 1u) << asked->body;
        // start and end are compared as strings, which orders them as times when both share one
        // format and offset.
        EXPECT_LT(present_rows[0]["period_start"].asString(), present_rows[0]["period_end"].asString());
    }

    const struct {
        const char* path;
        int status;
        const char* says;
    } cases[] = {
        {"/api/v1/report?period=fortnight", 400, "period must be hour, day, week, month or year"},
        {"/api/v1/report?compare=last", 400, "compare must be previous or year"},
        {"/api/v1/report?meter=attic", 404, "no meter named attic; the meters are hall"},
        {"/api/v1/report?group=Flat", 404, "no group named Flat; the groups are Hall lights"},
        {"/api/v1/report?since=soon", 400, "since must be today, YYYY-MM-DD"},
        {"/api/v1/report?since=999999999999", 400, "since must be today, YYYY-MM-DD"},
        {"/api/v1/report?since=2026-02-30", 400, "since must be today, YYYY-MM-DD"},
        {"/api/v1/report?since=2026-01-02&until=2026-01-01", 400, "since must come before until"},
        {"/api/v1/report?period=hour&since=1970-01-01&until=2090-01-01", 400,
         "the range holds more than 500000 hours of 2 meters and groups"},
        {"/api/v1/report?colour=red", 400, "unknown parameter colour"},
        {"/api/v1/report?format=xml", 400, "format must be json or csv"},
    };
    // Report refusals cover an unknown period or compare and an unknown meter or group (404,
    // listing the known ones). They also cover unreadable, out-of-range or impossible since
    // values, reversed ranges, too many rows, and unknown parameters and formats.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto refused = client.Get(c.path);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, c.status);
        EXPECT_NE(parsed(refused->body)["error"].asString().find(c.says), std::string::npos) << refused->body;
    }
    const auto page = client.Get("/report");
    ASSERT_TRUE(page);
    // The report page loads report.js.
    EXPECT_NE(page->body.find("/static/report.js"), std::string::npos);
}

TEST_F(SitePagesTest, TheBillApiGivesTheSitesBillAndRefusesWhatItCannotAnswer) {
    httplib::Client client = serve();
    // The days around now (the machine's zone): every round of the fixture is within them.
    const auto day = [](int offset) {
        const std::time_t at = std::time(nullptr) + offset * 86400;
        std::tm local{};
        localtime_r(&at, &local);
        char text[16];
        // Formats now, shifted by the given number of days, as a local YYYY-MM-DD. The 16-byte
        // buffer holds the ten characters and the terminator.
        std::strftime(text, sizeof text, "%Y-%m-%d", &local);
        return std::string(text);
    };
    // The span runs from yesterday to two days ahead, so the fixture's two hours of rounds fall
    // inside it whichever day they are on.
    const std::string span = "since=" + day(-1) + "&until=" + day(2);
    const auto answer = client.Get("/api/v1/bill?" + span);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const Json::Value bill = parsed(answer->body);
    EXPECT_EQ(bill["site"].asString(), "hall site");
    ASSERT_EQ(bill["accounts"].size(), 2u);
    // The group's account comes before the meter's.
    EXPECT_EQ(bill["accounts"][0]["group"].asString(), "Hall lights");
    const Json::Value& hall = bill["accounts"][1];
    EXPECT_EQ(hall["meter"].asString(), "hall");
    // Exact equality on doubles holds here: 119 and 29.75 are exact in binary, and 119 × 0.25
    // loses nothing.
    EXPECT_EQ(hall["energy_kWh"].asDouble(), 119.0);
    EXPECT_EQ(hall["energy_charge"].asDouble(), 29.75);  // 119 kWh at 0.25
    EXPECT_EQ(hall["total"].asDouble(), 29.75);
    EXPECT_EQ(bill["meters_total"].asDouble(), 29.75);

    // %3B is ';'. With a semicolon separating fields, decimal_comma writes 29,75. The file name
    // joins the site name, its space turned to an underscore, with the two days.
    const auto csv = client.Get("/api/v1/bill?" + span + "&format=csv&separator=%3B&decimal_comma=1");
    ASSERT_TRUE(csv);
    ASSERT_EQ(csv->status, 200) << csv->body;
    EXPECT_EQ(csv->get_header_value("Content-Disposition"),
              "attachment; filename=\"hall_site-" + day(-1) + "_" + day(2) + ".csv\"");
    EXPECT_EQ(csv->body.rfind("from;to;kind;name;line;", 0), 0u) << csv->body.substr(0, 200);
    EXPECT_NE(csv->body.find(";meter;\"hall\";total;;;;;;;;;29,75;\"EUR\"\r\n"), std::string::npos) << csv->body;

    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {"/api/v1/bill", "a bill takes month, or period with since, or since with until"},
        {"/api/v1/bill?month=2026-1", "the month must be YYYY-MM"},
        {"/api/v1/bill?period=hour&since=2026-10-01", "period must be day, week, month or year"},
        {"/api/v1/bill?period=fortnight&since=2026-10-01", "period must be day, week, month or year"},
        {"/api/v1/bill?since=2026-10-02&until=2026-10-01", "until must be a later day than since"},
        {"/api/v1/bill?since=2020-01-01&until=2026-01-01", "a bill spans at most 366 days"},
        {"/api/v1/bill?month=2026-10&separator=%22", "separator must be one character"},
        {"/api/v1/bill?month=2026-10&decimal_comma=1", "decimal_comma needs another separator"},
        {"/api/v1/bill?month=2026-10&colour=red", "unknown parameter colour"},
    };
    // Every bill refusal is 400 with an error text. The cases are: no span given, a malformed
    // month, hour or unknown periods, reversed days, more than 366 days, a quote as separator, a
    // decimal comma without another separator, and unknown parameters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto refused = client.Get(c.path);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
        EXPECT_NE(parsed(refused->body)["error"].asString().find(c.says), std::string::npos) << refused->body;
    }
}
