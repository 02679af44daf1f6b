// Remote write as a destination: the WriteRequest of stored rounds (series
// and labels as /metrics has them, each sample at its round's own time, the
// energy counter never going back) and the verdict of each answer a store
// may give, against a small loopback server.
#include <snappy.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "loopback_listener.h"
#include "pondrel_data.h"
#include "remote_write.pb.h"
#include "remote_write/remote_write_destination.h"

using namespace pondrel;

namespace {

// A stored round of meter m1 at 2026-12-13T10:00:0S+01:00 and `ms`, every
// circuit's energy `kwh`.
History::Row round_row(std::int64_t id, int second, int ms, float kwh) {
    // Circuit n carries n + 1 A, so the series labelled circuit=18 reads 18. Voltage and power are
    // the same in every round.
    Pondrel_Data_t data{};
    data.data_id = 1;
    data.voltage = 230.5f;
    for (int n = 0; n < kPondrelCircuits; ++n) {
        data.current[n] = 1.0f + static_cast<float>(n);
        data.power[n] = 200.0f;
        data.energy[n] = kwh;
    }
    History::Row row{};
    row.id = id;
    row.data_id = 1;
    // Only one digit is appended, so `second` must lie in 0–9.
    row.saved_at = "2026-12-13T10:00:0" + std::to_string(second);
    row.utc_offset_s = 3600;
    row.saved_ms = ms;
    row.meter = "m1";
    row.record.resize(sizeof data);
    std::memcpy(row.record.data(), &data, sizeof data);
    return row;
}

// Every series of a request by its labels ("__name__=...,circuit=...").
std::map<std::string, std::vector<std::pair<std::int64_t, double>>> series_of(const std::string& serialised) {
    prompb::WriteRequest request;
    EXPECT_TRUE(request.ParseFromString(serialised));
    // Keyed by the labels joined in order, so samples of series with the same labels gather under
    // one entry in request order.
    std::map<std::string, std::vector<std::pair<std::int64_t, double>>> found;
    for (const prompb::TimeSeries& series : request.timeseries()) {
        std::string key;
        std::string last;
        for (const prompb::Label& label : series.labels()) {
            // `last` starts empty, so every name must be strictly greater than the one before it,
            // which rules out duplicates and an empty first name.
            EXPECT_LT(last, label.name()) << "labels sorted by name";
            last = label.name();
            key += (key.empty() ? "" : ",") + label.name() + "=" + label.value();
        }
        for (const prompb::Sample& sample : series.samples()) found[key].emplace_back(sample.timestamp(), sample.value());
    }
    return found;
}

}  // namespace

TEST(RemoteWrite, ARoundIsItsSeventyThreeSamplesAtItsOwnTimeUnderTheLabelsOfMetrics) {
    RemoteWriteDestination::Book book;
    // The second round's counters went back (a meter swapped): the total does not.
    const auto series = series_of(RemoteWriteDestination::request_of(
        {round_row(1, 0, 0, 100.0f), round_row(2, 1, 250, 100.1f), round_row(3, 2, 500, 100.05f)}, "north", book));
    std::size_t samples = 0;
    for (const auto& [key, points] : series) samples += points.size();
    // Each of the three rounds contributes kSamplesPerRound samples, counted across every series.
    EXPECT_EQ(samples, 3 * RemoteWriteDestination::kSamplesPerRound);
    const auto& voltage = series.at("__name__=pondrel_voltage_volts,data_id=1,meter=m1,site=north");
    ASSERT_EQ(voltage.size(), 3u);
    // Timestamps are in milliseconds: the row's local seconds less utc_offset_s of 3600, times
    // 1000, plus saved_ms of 250.
    EXPECT_EQ(voltage[1].first, 1797152401250);  // 2026-12-13T09:00:01.250Z
    EXPECT_EQ(voltage[1].second, 230.5);
    const auto& current = series.at("__name__=pondrel_current_amperes,circuit=18,data_id=1,meter=m1,site=north");
    EXPECT_EQ(current[0].second, 18.0);
    const auto& total = series.at("__name__=pondrel_energy_joules_total,circuit=1,data_id=1,meter=m1,site=north");
    ASSERT_EQ(total.size(), 3u);
    // The total is in joules, kWh times 3.6e6. The float 100.1f widened to double is the exact
    // expected value, not the decimal 100.1.
    EXPECT_EQ(total[1].second, static_cast<double>(100.1f) * 3.6e6);
    EXPECT_DOUBLE_EQ(total[2].second, total[1].second);  // refused, not gone back
    const auto& reading = series.at("__name__=pondrel_energy_reading_joules,circuit=1,data_id=1,meter=m1,site=north");
    // The reading series keeps the meter's raw value even though it is lower than the one before,
    // while the total stays put.
    EXPECT_EQ(reading[2].second, static_cast<double>(100.05f) * 3.6e6);
    // Without a site name, no site label.
    RemoteWriteDestination::Book other;
    // A second Book serves a request of its own with an empty site name, and the key it is looked
    // up by carries no site label.
    EXPECT_EQ(series_of(RemoteWriteDestination::request_of({round_row(1, 0, 0, 1.0f)}, "", other))
                  .count("__name__=pondrel_voltage_volts,data_id=1,meter=m1"),
              1u);
}

TEST(RemoteWrite, EachAnswerOfTheStoreHasItsVerdictAndTheCounterGoesOnOnlyFromWhatWasTaken) {
    const int port = testing_support::free_loopback_port();
    httplib::Server server;
    std::mutex mutex;
    int status = 204;
    std::vector<std::string> bodies;
    httplib::Headers headers;
    // The handler runs on the server's thread, and the mutex guards status, bodies and headers,
    // which the test thread also reads. Each body is snappy-compressed. Every non-204 answer
    // carries a text that the Answer's problem must quote.
    server.Post("/api/v1/write", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> lock(mutex);
        std::string plain;
        EXPECT_TRUE(snappy::Uncompress(request.body.data(), request.body.size(), &plain));
        bodies.push_back(plain);
        headers = request.headers;
        response.status = status;
        if (status != 204) response.set_content("said why", "text/plain");
    });
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
    // The port is bound before the thread starts, so it is taken before any send;
    // listen_after_bind blocks until server.stop().
    std::thread serving([&] { server.listen_after_bind(); });

    RemoteWriteConfig config;
    config.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/write";
    config.host = "127.0.0.1";
    config.port = port;
    config.path = "/api/v1/write";
    config.token_file = "/token";
    config.token = "s3cret";
    // The token is given in the config itself alongside token_file, and the Authorization header
    // checked later carries it as a bearer token.
    RemoteWriteDestination destination(config);
    destination.set_site("north");
    // Rows per request are whole rounds of 73 samples under the 2,000-sample limit: 27 × 73 = 1971
    // fits, while 28 × 73 = 2044 would not.
    EXPECT_EQ(destination.batch_rows(), 27u);  // 2,000 samples a request at most
    const struct {
        int status;
        Destination::Verdict verdict;
    } cases[] = {{204, Destination::Verdict::Delivered}, {400, Destination::Verdict::Skip},
                 {401, Destination::Verdict::Retry},     {403, Destination::Verdict::Retry},
                 {413, Destination::Verdict::TooLarge},  {429, Destination::Verdict::Retry},
                 {500, Destination::Verdict::Retry},     {503, Destination::Verdict::Retry}};
    // Only 204 delivers. 400 is skipped, 413 is reported as too large, and 401, 403, 429, 500 and
    // 503 are all retried.
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the lock because the handler reads status on the server's thread.
            status = c.status;
        }
        const Destination::Answer answer = destination.send({round_row(1, 0, 0, 100.0f)});
        EXPECT_EQ(answer.verdict, c.verdict) << c.status;
        if (c.status != 204) {
            EXPECT_NE(answer.problem.find("answers " + std::to_string(c.status) + ": said why"), std::string::npos)
                << answer.problem;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // These are the headers of the last request, the one answered 503, so they are checked on
        // a request the store refused.
        EXPECT_EQ(headers.find("Content-Encoding")->second, "snappy");
        EXPECT_EQ(headers.find("Content-Type")->second, "application/x-protobuf");
        EXPECT_EQ(headers.find("X-Prometheus-Remote-Write-Version")->second, "0.1.0");
        EXPECT_EQ(headers.find("Authorization")->second, "Bearer s3cret");
        // Back to 204, so the next send is taken.
        status = 204;
    }
    // The rounds sent but not taken booked nothing: the next round's total
    // goes on from the one taken first.
    ASSERT_EQ(destination.send({round_row(2, 1, 0, 100.1f)}).verdict, Destination::Verdict::Delivered);
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto series = series_of(bodies.back());
        // Only the first round, at 100 kWh, was taken, and the total climbs from it to 100.1 kWh.
        // The 10 J tolerance covers the gap between 100.1f and the double 100.1, a few joules once
        // scaled by 3.6e6.
        EXPECT_NEAR(series.at("__name__=pondrel_energy_joules_total,circuit=1,data_id=1,meter=m1,site=north")[0].second,
                    100.1 * 3.6e6, 10);
    }
    // Nobody there: sent again later.
    server.stop();
    serving.join();
    // With nothing listening, the send fails to connect and the verdict is Retry.
    EXPECT_EQ(destination.send({round_row(3, 2, 0, 101.0f)}).verdict, Destination::Verdict::Retry);
}
