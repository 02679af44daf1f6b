// Stored rounds pushed to Debian's real Prometheus (its remote-write
// receiver on a loopback port): through an outage of the store and a kill of
// pondrel-host every stored round is there at its own time, once; two sites
// with the same meter names keep their series apart.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <json/json.h>

#include "host_program_fixture.h"
#include "loopback_listener.h"

using namespace host_programs;

namespace {

std::string free_port() { return std::to_string(testing_support::free_loopback_port()); }

// Prometheus taking remote writes into `tsdb`, scraping nothing.
struct Store {
    Store(const std::string& dir) : port(free_port()), config(dir + "/prometheus.yml"), tsdb(dir + "/tsdb") {
        std::ofstream(config) << "global:\n  scrape_interval: 1m\n";
        start();
    }
    void start() {
        process = std::make_unique<ChildProcess>(std::vector<std::string>{
            "prometheus", "--config.file=" + config, "--storage.tsdb.path=" + tsdb,
            "--web.listen-address=127.0.0.1:" + port, "--web.enable-remote-write-receiver"});
        EXPECT_TRUE(process->wait_for_error("Server is ready to receive web requests", 60s)) << process->error_text();
    }
    void stop() {
        process->send_signal(SIGTERM);
        process->wait(30s);
        process.reset();
    }
    // The answer's result to an instant query.
    Json::Value query(const std::string& q) {
        const auto run = run_program({"curl", "-sS", "--max-time", "20", "http://127.0.0.1:" + port + "/api/v1/query",
                                      "--data-urlencode", "query=" + q},
                                     30s);
        std::string text;
        for (const std::string& line : run.lines) text += line;
        Json::Value value;
        Json::Reader().parse(text, value);
        return value["data"]["result"];
    }
    std::string url() const { return "http://127.0.0.1:" + port + "/api/v1/write"; }
    std::string port;
    std::string config;
    std::string tsdb;
    std::unique_ptr<ChildProcess> process;
};

class RemoteWriteTest : public HostProgramTest {
protected:
    std::string site(const std::string& name, const std::string& history, const std::string& device,
                     const std::string& url, const std::vector<int>& slaves) {
        std::string text = "[site]\nname = \"" + name + "\"\n[history]\nfile = \"" + history + "\"\n[remote_write]\n"
                           "url = \"" + url + "\"\n[[line]]\nname = \"bus\"\ndevice = \"" + device + "\"\n";
        for (const int slave : slaves) {
            text += "[[meter]]\nname = \"m" + std::to_string(slave) + "\"\nline = \"bus\"\nslave = " +
                    std::to_string(slave) + "\ninterval = 0\n";
        }
        return file(name + ".toml", text);
    }
    // Samples of each meter's voltage in the last hour, by site and meter.
    std::map<std::string, std::size_t> stored_in(Store& store) {
        std::map<std::string, std::size_t> counts;
        for (const Json::Value& one : store.query("count_over_time(pondrel_voltage_volts[1h])")) {
            counts[one["metric"]["site"].asString() + "/" + one["metric"]["meter"].asString()] =
                static_cast<std::size_t>(std::stoul(one["value"][1].asString()));
        }
        return counts;
    }
};

}  // namespace

TEST_F(RemoteWriteTest, EveryStoredRoundReachesPrometheusAtItsOwnTimeThroughAnOutageAndAKill) {
    Store store(dir_);
    Meter meters({"--slave", "1-2"});
    const std::string config = site("north", history_, meters.path, store.url(), {1, 2});
    const auto first = run_program({kHost, "--config", config, "--rounds", "20"}, 60s);
    ASSERT_EQ(first.code, 0) << first.errors;

    // The store goes away; rounds go on into the history; pondrel-host is killed.
    store.stop();
    {
        ChildProcess host({kHost, "--config", config});
        for (int n = 0; n < 30; ++n) ASSERT_TRUE(host.read_line(30s)) << host.error_text();
        EXPECT_TRUE(host.wait_for_error("remote write " + store.url() + ": cannot be reached", 30s)) << host.error_text();
        host.send_signal(SIGKILL);
        host.wait(10s);
    }
    store.start();
    const auto last = run_program({kHost, "--config", config, "--rounds", "10"}, 60s);
    ASSERT_EQ(last.code, 0) << last.errors;

    std::map<std::string, std::size_t> rows;
    for (const Row& row : history_rows(history_)) ++rows["north/" + row.meter];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_GE(rows["north/m1"], 20u + 15u + 10u);
    // Every round at its own time: as many samples as rows, per meter.
    EXPECT_EQ(stored_in(store), rows);
    // A round's 73 samples: 18 circuits of each of the four.
    EXPECT_EQ(store.query("count(pondrel_energy_joules_total{meter=\"m1\"})")[0]["value"][1].asString(), "18");
}

TEST_F(RemoteWriteTest, TwoSitesWithTheSameMeterNamesKeepTheirSeriesApart) {
    Store store(dir_);
    Meter meters({"--slave", "1"});
    std::map<std::string, std::size_t> rows;
    for (const std::string name : {"north", "south"}) {
        const std::string history = dir_ + "/" + name + ".db";
        const auto run = run_program({kHost, "--config", site(name, history, meters.path, store.url(), {1}), "--rounds",
                                      name == "north" ? "8" : "13"},
                                     60s);
        ASSERT_EQ(run.code, 0) << run.errors;
        rows[name + "/m1"] = history_rows(history).size();
    }
    EXPECT_EQ(stored_in(store), rows);
}
