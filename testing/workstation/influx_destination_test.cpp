// The InfluxDB destination's requests as each version of the API documents
// them (against a small server on loopback that answers as InfluxDB does),
// and its verdict on each kind of answer.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include "delivery/delivery_engine.h"
#include "influxdb/influx_point.h"
#include "history/outbox.h"
#include "influxdb/group_shares.h"
#include "influxdb/influx_destination.h"
#include "loopback_listener.h"
#include "pondrel_data.h"
#include "temp_folder.h"

using namespace pondrel;

namespace {

History::Row row_of(std::int64_t id, float voltage, int ms) {
    Pondrel_Data_t data{};
    data.voltage = voltage;
    data.energy[17] = 12.5f;
    History::Row row{};
    row.id = id;
    row.data_id = 7;
    row.type_code = 1;
    row.saved_at = "2026-12-11T10:00:00";
    row.utc_offset_s = 3600;
    row.saved_ms = ms;
    row.meter = "hall 1";
    row.record.resize(sizeof data);
    std::memcpy(row.record.data(), &data, sizeof data);
    return row;
}

// Answers every write with `status` and `body`, keeping what it was sent.
class FakeInflux {
public:
    FakeInflux() : port_(testing_support::free_loopback_port()) {
        server_.Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex_);
            path = request.path;
            params = request.params;
            authorization = request.get_header_value("Authorization");
            body = request.body;
            response.status = status;
            if (!answer.empty()) response.set_content(answer, "application/json");
        });
        // Bound before the thread starts: a request made at once waits in the backlog.
        EXPECT_TRUE(server_.bind_to_port("127.0.0.1", port_));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FakeInflux() {
        server_.stop();
        thread_.join();
    }
    InfluxConfig config(int version) const {
        InfluxConfig c;
        c.url = "http://127.0.0.1:" + std::to_string(port_) + "/influx";
        c.host = "127.0.0.1";
        c.port = port_;
        c.path = "/influx";
        c.shape = "wide";  // a point a round, counted as rounds
        c.version = version;
        c.database = "site one";
        c.username = "writer";
        c.password = "s3cret";
        c.org = "home";
        c.bucket = "meters";
        c.token = "tok-en";
        return c;
    }

    std::mutex mutex_;
    std::string path, authorization, body, answer;
    std::multimap<std::string, std::string> params;
    int status = 204;

private:
    int port_;
    httplib::Server server_;
    std::thread thread_;
};

}  // namespace

TEST(InfluxDestination, WritesAsEachVersionOfTheApiDocuments) {
    FakeInflux server;
    const std::vector<History::Row> rows = {row_of(1, 230.5f, 0), row_of(2, 231.25f, 250)};
    {
        InfluxDestination v1(server.config(1));
        EXPECT_EQ(v1.send(rows).verdict, Destination::Verdict::Delivered);
        std::lock_guard<std::mutex> lock(server.mutex_);
        EXPECT_EQ(server.path, "/influx/write");
        EXPECT_EQ(server.params.find("db")->second, "site one");
        EXPECT_EQ(server.params.find("precision")->second, "ns");
        EXPECT_EQ(server.authorization, "Basic d3JpdGVyOnMzY3JldA==");  // writer:s3cret
    }
    {
        InfluxDestination v2(server.config(2));
        EXPECT_EQ(v2.send(rows).verdict, Destination::Verdict::Delivered);
        std::lock_guard<std::mutex> lock(server.mutex_);
        EXPECT_EQ(server.path, "/influx/api/v2/write");
        EXPECT_EQ(server.params.find("org")->second, "home");
        EXPECT_EQ(server.params.find("bucket")->second, "meters");
        EXPECT_EQ(server.params.find("precision")->second, "ns");
        EXPECT_EQ(server.authorization, "Token tok-en");
    }
    // A point a row, at its round's time to the millisecond (10:00 at +01:00 is 09:00 UTC).
    std::lock_guard<std::mutex> lock(server.mutex_);
    const std::string second = server.body.substr(server.body.find('\n') + 1);
    EXPECT_EQ(server.body.rfind("pondrel,meter=hall\\ 1,data_id=7 voltage_V=230.5,current1_A=0,", 0), 0u) << server.body;
    EXPECT_NE(server.body.find(",energy18_kWh=12.5 1796979600000000000\n"), std::string::npos) << server.body;
    EXPECT_NE(second.find(" 1796979600250000000\n"), std::string::npos) << second;
}

TEST(InfluxPoint, ARowWithoutAMeterNameHasNoEmptyTag) {
    RoundValues values;
    values.voltage = 230;
    const std::string point = influx_point("", 9, values, 5);
    EXPECT_EQ(point.rfind("pondrel,data_id=9 voltage_V=230,current1_A=0,", 0), 0u) << point;
}

TEST(InfluxGroups, EachRoundOfAMeterInAGroupCarriesItsShareByTheCircuitsInForceThatDay) {
    GroupShares shares;
    GroupConfig before{"Flat, 1", {}, {{"m1", 1}, {"m1", 2}}, "", "", {}, 0};
    GroupConfig after{"Flat, 1", {}, {{"m1", 4}, {"m2", 1}}, "", "2026-12-12", {}, 0};
    shares.set({before, after}, "Europe/Berlin");
    RoundValues values;
    for (std::size_t n = 0; n < values.power.size(); ++n) {
        values.power[n] = 100.0f * static_cast<float>(n + 1);
        values.energy[n] = 10.5f * static_cast<float>(n + 1);
    }
    constexpr std::int64_t kEleventh = 1796943600;  // 2026-12-11T00:00:00+01:00
    const struct {
        const char* meter;
        std::int64_t unix_s;
        std::string point;
    } cases[] = {
        {"m1", kEleventh + 3600, "pondrel_group,group=Flat\\,\\ 1,meter=m1 power_W=300,energy_kWh=31.5 7\n"},
        {"m2", kEleventh + 3600, ""},
        {"m1", kEleventh + 86400, "pondrel_group,group=Flat\\,\\ 1,meter=m1 power_W=400,energy_kWh=42 7\n"},
        {"m2", kEleventh + 86400 - 1, ""},
        {"m2", kEleventh + 86400, "pondrel_group,group=Flat\\,\\ 1,meter=m2 power_W=100,energy_kWh=10.5 7\n"},
        {"m3", kEleventh + 86400, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shares.points(c.meter, values, c.unix_s, 7), c.point) << c.meter << " " << c.unix_s;
    // A reading that is not a number leaves its field out.
    values.power[3] = std::nanf("");
    EXPECT_EQ(shares.points("m1", values, kEleventh + 86400, 7), "pondrel_group,group=Flat\\,\\ 1,meter=m1 energy_kWh=42 7\n");
}

TEST(InfluxDestination, InvalidPointsAreSkippedAndEveryOtherRefusalRetried) {
    FakeInflux server;
    InfluxDestination destination(server.config(2));
    const struct {
        int status;
        const char* answer;
        Destination::Verdict verdict;
    } cases[] = {
        {400, R"({"code":"invalid","message":"unable to parse 'pondrel x'"})", Destination::Verdict::Skip},
        {400, R"({"error":"partial write: field type conflict dropped=1"})", Destination::Verdict::Skip},
        {401, R"({"code":"unauthorized","message":"unauthorized access"})", Destination::Verdict::Retry},
        {404, R"({"error":"database not found: \"site\""})", Destination::Verdict::Retry},
        {429, "", Destination::Verdict::Retry},
        {503, "", Destination::Verdict::Retry},
        {413, "<html>413 Request Entity Too Large</html>", Destination::Verdict::TooLarge},
        {400, R"({"error":"http: request body too large"})", Destination::Verdict::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        {
            std::lock_guard<std::mutex> lock(server.mutex_);
            server.status = c.status;
            server.answer = c.answer;
        }
        const Destination::Answer answer = destination.send({row_of(1, 230.0f, 0)});
        EXPECT_EQ(answer.verdict, c.verdict);
        EXPECT_EQ(answer.problem.rfind("answers " + std::to_string(c.status), 0), 0u) << answer.problem;
    }
    // Nobody there.
    InfluxConfig gone = server.config(1);
    gone.port = testing_support::free_loopback_port();
    InfluxDestination nobody(gone);
    const Destination::Answer answer = nobody.send({row_of(1, 230.0f, 0)});
    EXPECT_EQ(answer.verdict, Destination::Verdict::Retry);
    EXPECT_EQ(answer.problem.rfind("cannot be reached (", 0), 0u) << answer.problem;
}

TEST(InfluxDestination, ABacklogOverTheServersBodyLimitGoesInHalvedBatchesAndNothingIsLost) {
    // A server (or a proxy before it) that refuses any body over 64 KiB with
    // 413, as a common proxy does at 1 MB.
    const int port = testing_support::free_loopback_port();
    std::mutex mutex;
    std::size_t points = 0, largest = 0, refused = 0;
    httplib::Server server;
    server.Post("/write", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> lock(mutex);
        if (request.body.size() > 65536) {
            ++refused;
            response.status = 413;
            return;
        }
        points += static_cast<std::size_t>(std::count(request.body.begin(), request.body.end(), '\n'));
        largest = std::max(largest, request.body.size());
        response.status = 204;
    });
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
    std::thread serving([&] { server.listen_after_bind(); });
    struct Stop {
        httplib::Server& server;
        std::thread& serving;
        ~Stop() {
            server.stop();
            serving.join();
        }
    } stop{server, serving};

    const testing_support::TempFolder folder("influx-too-large");
    const std::string path = folder / "history.db";
    History history(path);
    InfluxConfig config;
    config.url = "http://127.0.0.1:" + std::to_string(port);
    config.host = "127.0.0.1";
    config.port = port;
    config.database = "site";
    config.shape = "wide";  // a point a round, counted as rounds
    std::mutex said_mutex;
    std::vector<std::string> said;
    DeliveryEngine engine(std::make_unique<InfluxDestination>(config), std::make_unique<Outbox>(path, "influxdb"),
                          [&](Severity, const std::string& line) {
                              std::lock_guard<std::mutex> lock(said_mutex);
                              said.push_back(line);
                          },
                          1000000, {std::chrono::milliseconds(1), std::chrono::milliseconds(4),
                                    std::chrono::milliseconds(5)});
    // 1,000 rounds wait (about 1.3 MB of points).
    for (int n = 1; n <= 1000; ++n) {
        Pondrel_Data_t data{};
        data.voltage = 200.0f + static_cast<float>(n) / 8;
        JournalEntry entry;
        entry.data_id = 7;
        entry.type_code = 1;
        entry.saved_at = boost::posix_time::time_from_string("2026-12-11 10:00:00") + boost::posix_time::seconds(n);
        entry.meter = "m1";
        entry.record.resize(sizeof data);
        std::memcpy(entry.record.data(), &data, sizeof data);
        history.append_from_journal({entry}, 1, n);
    }
    engine.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (points >= 1000) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << points << " points arrived";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    engine.stop();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(points, 1000u);
    EXPECT_LE(largest, 65536u);
    // The size that went is remembered: refusals only while it was found.
    EXPECT_LE(refused, 8u);
    std::lock_guard<std::mutex> said_lock(said_mutex);
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said.front().find("answers 413"), std::string::npos) << said.front();
    EXPECT_NE(said.back().find("rounds a batch from now on"), std::string::npos) << said.back();
}

TEST(InfluxDestination, ABatchOverMaxBatchBytesIsNotSent) {
    FakeInflux server;
    InfluxConfig config = server.config(1);
    config.max_batch_bytes = 4096;
    InfluxDestination destination(config);
    std::vector<History::Row> rows;
    for (int n = 0; n < 8; ++n) rows.push_back(row_of(n + 1, 230.0f, n));
    const Destination::Answer answer = destination.send(rows);
    EXPECT_EQ(answer.verdict, Destination::Verdict::TooLarge);
    EXPECT_NE(answer.problem.find("more than max_batch_bytes (4096)"), std::string::npos) << answer.problem;
    {
        std::lock_guard<std::mutex> lock(server.mutex_);
        EXPECT_TRUE(server.body.empty());
    }
    // One round alone goes whatever its size.
    EXPECT_EQ(destination.send({rows.front()}).verdict, Destination::Verdict::Delivered);
}

TEST(InfluxDestination, TheCircuitsShapeIsAPointACircuitWithItsNameAndTheSite) {
    GroupShares site;
    site.set({}, "Europe/Berlin", "north", {{"hall 1", {"Oven, big", ""}}});
    const std::string body = InfluxDestination::points_of({row_of(1, 230.5f, 250)}, &site, "circuits");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = body.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(body.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 18u);
    // 2026-12-11T10:00:00.250+01:00
    EXPECT_EQ(lines[0], "pondrel_circuit,meter=hall\\ 1,data_id=7,circuit=1,circuit_name=Oven\\,\\ big,site=north "
                        "voltage_V=230.5,current_A=0,power_W=0,energy_kWh=0 1796979600250000000");
    EXPECT_EQ(lines[17], "pondrel_circuit,meter=hall\\ 1,data_id=7,circuit=18,site=north "
                         "voltage_V=230.5,current_A=0,power_W=0,energy_kWh=12.5 1796979600250000000");
    // The wide shape: one point a round.
    const std::string wide = InfluxDestination::points_of({row_of(1, 230.5f, 250)}, &site, "wide");
    EXPECT_EQ(std::count(wide.begin(), wide.end(), '\n'), 1);
    EXPECT_EQ(wide.rfind("pondrel,meter=hall\\ 1,data_id=7,site=north voltage_V=230.5,", 0), 0u) << wide;
}
