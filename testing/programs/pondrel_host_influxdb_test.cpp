// Stored rounds into Debian's real InfluxDB (version 1) on a loopback port:
// through an outage of the server and a kill of pondrel-host, every row of
// the history is in InfluxDB once per series and time.
#include <csignal>
#include <fstream>
#include <map>
#include <memory>

#include <json/json.h>

#include "host_program_fixture.h"
#include "loopback_listener.h"

using namespace host_programs;

namespace {

// The port comes back as a string because it is pasted into the config text and URLs.
std::string free_port() { return std::to_string(testing_support::free_loopback_port()); }

struct Influx {
    explicit Influx(const std::string& dir) : port(free_port()), conf(dir + "/influxdb.conf") {
        // The HTTP API listens on `port`. The other bind address takes a separate free port that
        // nothing else uses. Meta, data and WAL directories all live under `dir`, so data outlives
        // a stop and start.
        std::ofstream(conf) << "reporting-disabled = true\nbind-address = \"127.0.0.1:" << free_port() << "\"\n"
                            << "[meta]\ndir = \"" << dir << "/meta\"\n"
                            << "[data]\ndir = \"" << dir << "/data\"\nwal-dir = \"" << dir
                            << "/wal\"\nquery-log-enabled = false\n"
                            << "[http]\nbind-address = \"127.0.0.1:" << port << "\"\nlog-enabled = false\n"
                            << "[monitor]\nstore-enabled = false\n";
        start();
    }
    void start() {
        process = std::make_unique<ChildProcess>(std::vector<std::string>{"influxd", "-config", conf});
        // influxd's readiness is detected by the line it logs to standard error. A new server
        // cannot answer queries until then.
        EXPECT_TRUE(process->wait_for_error("Listening on HTTP", 60s)) << process->error_text();
    }
    // Resetting the process lets start() create a fresh one on the same config and data.
    void stop() {
        process->send_signal(SIGTERM);
        process->wait(30s);
        process.reset();
    }
    Json::Value query(const std::string& q) {
        const auto run = run_program({"curl", "-sS", "--max-time", "20", "-XPOST", "http://127.0.0.1:" + port +
                                      "/query?db=site", "--data-urlencode", "q=" + q},
                                     30s);
        std::string text;
        for (const std::string& line : run.lines) text += line;
        Json::Value value;
        // The parse result is ignored: if it fails, the value is left null and the checks on it
        // fail instead.
        Json::Reader().parse(text, value);
        return value;
    }
    std::string port;
    std::string conf;
    std::unique_ptr<ChildProcess> process;
};

class InfluxTest : public HostProgramTest {};

}  // namespace

TEST_F(InfluxTest, EveryStoredRoundReachesInfluxDbOnceThroughAnOutageAndAKill) {
    if (run_program({"sh", "-c", "command -v influxd"}, 10s).code != 0) GTEST_SKIP() << "no influxd";
    Influx influx(dir_);
    influx.query("CREATE DATABASE site");
    Meter meters({"--slave", "1-2"});
    ASSERT_FALSE(meters.path.empty());
    // The second meter's name contains a space and a comma, and the group takes circuits from both
    // meters.
    const std::string site = file("site.toml",
                                  "[history]\nfile = \"" + history_ + "\"\n[influxdb]\nurl = \"http://127.0.0.1:" +
                                      influx.port + "\"\ndatabase = \"site\"\n[[line]]\nname = \"bus\"\ndevice = \"" +
                                      meters.path + "\"\n[[meter]]\nname = \"m1\"\nline = \"bus\"\nslave = 1\n" +
                                      "interval = 0\n[[meter]]\nname = \"m 2,x\"\nline = \"bus\"\nslave = 2\n" +
                                      "interval = 0\n[[group]]\nname = \"Flat 1\"\ncircuits = [\"m1:1-2\", \"m 2,x:3\"]\n");
    // Rounds many to a second: each keeps its own time.
    const auto first = run_program({kHost, "--config", site, "--rounds", "30"}, 60s);
    ASSERT_EQ(first.code, 0) << first.errors;

    // The server goes away; rounds go on into the history; pondrel-host is killed.
    influx.stop();
    {
        ChildProcess host({kHost, "--config", site});
        // Forty output lines are read while the server is down, so the history gains rows that
        // InfluxDB has not yet received.
        for (int n = 0; n < 40; ++n) ASSERT_TRUE(host.read_line(30s)) << host.error_text();
        EXPECT_TRUE(host.wait_for_error("InfluxDB http://127.0.0.1:" + influx.port + " database site: cannot be reached",
                                        30s))
            << host.error_text();
        // SIGKILL gives no chance to finish sending. The next run must deliver what is still
        // waiting from the history alone.
        host.send_signal(SIGKILL);
        host.wait(10s);
    }
    // Back: what waited goes first, then the new rounds.
    influx.start();
    const auto last = run_program({kHost, "--config", site, "--rounds", "20"}, 60s);
    ASSERT_EQ(last.code, 0) << last.errors;

    std::map<std::string, std::size_t> stored;
    for (const Row& row : history_rows(history_)) ++stored[row.meter];
    ASSERT_EQ(stored.size(), 2u);
    // 30 and 20 come from the two --rounds runs, and at least 20 more come from the killed run.
    EXPECT_GE(stored["m1"], 30u + 20u + 20u);
    for (const auto& [meter, rows] : stored) {
        SCOPED_TRACE(meter);
        // A point a circuit and round, by default.
        const Json::Value answer = influx.query("SELECT count(power_W) FROM pondrel_circuit WHERE meter = '" + meter +
                                                "' GROUP BY circuit");
        // Points are grouped per circuit, and each of the meter's 18 circuits forms its own
        // series.
        ASSERT_EQ(answer["results"][0]["series"].size(), 18u) << answer.toStyledString();
        for (const Json::Value& circuit : answer["results"][0]["series"]) {
            // Every circuit's count equals the meter's rows in the history, so no stored round is
            // lost or written twice.
            EXPECT_EQ(circuit["values"][0][1].asUInt64(), rows) << circuit["tags"]["circuit"].asString();
        }
        // Each round also carries the group's share of that meter, once.
        const Json::Value shares = influx.query("SELECT count(power_W) FROM pondrel_group WHERE \"group\" = 'Flat 1' AND "
                                                "meter = '" + meter + "'");
        // The group's share of each meter is counted once per round, so it also equals the meter's
        // rows.
        EXPECT_EQ(shares["results"][0]["series"][0]["values"][0][1].asUInt64(), rows) << shares.toStyledString();
    }
}

TEST_F(InfluxTest, TwoSitesWithTheSameMeterNamesWriteSeriesApart) {
    if (run_program({"sh", "-c", "command -v influxd"}, 10s).code != 0) GTEST_SKIP() << "no influxd";
    Influx influx(dir_);
    influx.query("CREATE DATABASE site");
    Meter meters({"--slave", "1"});
    std::map<std::string, std::size_t> stored;
    // Both sites name their meter m1 and read the same bus, and each keeps its own history file.
    for (const std::string name : {"north", "south"}) {
        const std::string history = dir_ + "/" + name + ".db";
        const std::string site = file(name + ".toml", "[site]\nname = \"" + name + "\"\n[history]\nfile = \"" + history +
                                                          "\"\n[influxdb]\nurl = \"http://127.0.0.1:" + influx.port +
                                                          "\"\ndatabase = \"site\"\n[[line]]\nname = \"bus\"\ndevice = \"" +
                                                          meters.path + "\"\n[[meter]]\nname = \"m1\"\nline = \"bus\"\n"
                                                          "slave = 1\ninterval = 0\n");
        // The different round counts let each site's series be recognised by its count.
        const auto run = run_program({kHost, "--config", site, "--rounds", name == "north" ? "8" : "13"}, 60s);
        ASSERT_EQ(run.code, 0) << run.errors;
        stored[name] = history_rows(history).size();
    }
    const Json::Value answer =
        influx.query("SELECT count(voltage_V) FROM pondrel_circuit WHERE meter = 'm1' AND circuit = '1' GROUP BY site");
    const Json::Value& series = answer["results"][0]["series"];
    ASSERT_EQ(series.size(), 2u) << answer.toStyledString();
    for (const Json::Value& one : series) {
        const std::string site = one["tags"]["site"].asString();
        EXPECT_EQ(one["values"][0][1].asUInt64(), stored[site]) << site;
    }
}
