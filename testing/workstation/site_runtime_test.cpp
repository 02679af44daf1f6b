// A site's runtime in-process, without a program: the real plug-in polling
// simulated meters on two lines, reloaded with a meter added, removed,
// renamed or moved to the other line, with and without a history, with and
// without outputs serving HTTP. After each reload the meters of the new file
// and no others complete rounds, on the line the file names, the outputs
// name the same meters, and the run ends with every round stored.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "loopback_listener.h"
#include "meter_sim/simulated_meter.h"
#include "monitoring/metrics_output.h"
#include "site/site_runtime.h"
#include "stdout_capture.h"
#include "temp_folder.h"
#include "web/page_output.h"
#include "web/site_servers.h"

using namespace pondrel;
using namespace std::chrono_literals;

namespace {

// Every completed round's meter and line, in order.
class RoundLog : public RoundOutput {
public:
    void write(const CompletedRound& round) override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            rounds_.push_back(round.meter->name + "@" + round.meter->line);
        }
        logged_.notify_all();
    }
    // Waits, at most `deadline`, until `done` holds of the rounds logged from `from` on.
    bool wait_until(std::size_t from, const std::function<bool(const std::map<std::string, int>&)>& done,
                    std::chrono::seconds deadline) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return logged_.wait_for(lock, deadline, [&] { return done(counted(from)); });
    }
    std::size_t size() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return rounds_.size();
    }
    // The rounds logged from `from` on, counted by "meter@line".
    std::map<std::string, int> since(std::size_t from) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return counted(from);
    }

private:
    std::map<std::string, int> counted(std::size_t from) const {
        std::map<std::string, int> counted;
        for (std::size_t i = from; i < rounds_.size(); ++i) ++counted[rounds_[i]];
        return counted;
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    std::vector<std::string> rounds_;
};

struct Placed {
    std::string name;
    std::string line;  // "a" or "b"
    int slave;
};

std::string meter_at(const Placed& meter) { return meter.name + "@" + meter.line; }

class SiteRuntimeTest : public ::testing::Test {
protected:
    // The site's file: `meters` each polled every 0.1 s (data id its slave)
    // on line "a" or "b", a line named only where a meter is on it (a reply
    // awaited for seconds, as a busy machine may need); a
    // history when asked, and the page and /metrics on one address when
    // `port` is given.
    SiteConfig site(const std::vector<Placed>& meters, bool history, int port) {
        std::string text = "plugin = \"" + std::string(PONDREL_PLUGIN_PATH) + "\"\n\n";
        if (history) text += "[history]\nfile = \"" + dir_.path() + "/history.db\"\n\n";
        if (port != 0) {
            const std::string listen = "127.0.0.1:" + std::to_string(port);
            text += "[prometheus]\nlisten = \"" + listen + "\"\n\n[web]\nlisten = \"" + listen + "\"\n\n";
        }
        for (const auto& [name, meter] : {std::pair{"a", &line_a_}, std::pair{"b", &line_b_}}) {
            if (std::any_of(meters.begin(), meters.end(), [&](const Placed& m) { return m.line == name; })) {
                text += "[[line]]\nname = \"" + std::string(name) + "\"\ndevice = \"" + meter->device_path() +
                        "\"\ntimeout_ms = 5000\n\n";
            }
        }
        for (const Placed& meter : meters) {
            text += "[[meter]]\nname = \"" + meter.name + "\"\nline = \"" + meter.line +
                    "\"\nslave = " + std::to_string(meter.slave) + "\ndata_id = " + std::to_string(meter.slave) +
                    "\ninterval = 0.1\n\n";
        }
        const std::string path = dir_.path() + "/site.toml";
        std::ofstream(path) << text;
        return read_site_config(path, section_readers(kinds_));
    }

    SiteSeams seams() {
        SiteSeams seams;
        seams.report = [this](Severity severity, const std::string& line) {
            const std::lock_guard<std::mutex> lock(said_mutex_);
            said_ += std::string(severity <= Severity::Warning ? "! " : "") + line + "\n";
        };
        seams.kinds = kinds_;
        seams.servers = std::make_unique<SiteServers>(seams.report);
        seams.program_outputs = {&log_};
        return seams;
    }

    // Waits until each of `meters` has completed `rounds` rounds from `from` on.
    bool wait_for_rounds(std::size_t from, const std::vector<Placed>& meters, int rounds) {
        return log_.wait_until(
            from,
            [&](const std::map<std::string, int>& counted) {
                return std::all_of(meters.begin(), meters.end(), [&](const Placed& m) {
                    const auto it = counted.find(meter_at(m));
                    return it != counted.end() && it->second >= rounds;
                });
            },
            60s);
    }

    std::string said() {
        const std::lock_guard<std::mutex> lock(said_mutex_);
        return said_;
    }

    testing_support::TempFolder dir_{"site-runtime"};
    SimulatedMeter line_a_{options({1, 2, 3})};
    SimulatedMeter line_b_{options({1, 2, 3})};
    const std::vector<OutputKind> kinds_ = {prometheus_output(), web_output()};
    RoundLog log_;
    std::mutex said_mutex_;
    std::string said_;

private:
    static MeterServerOptions options(std::vector<int> slaves) {
        MeterServerOptions meter;
        meter.slaves = std::move(slaves);
        return meter;
    }
};

// What a client of the outputs reads: /metrics and the API's list of meters.
std::string served(int port, const char* path) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(10));
    const auto answer = client.Get(path);
    return answer && answer->status == 200 ? answer->body : "no answer to " + std::string(path);
}

TEST_F(SiteRuntimeTest, AReloadRunsTheNewFilesMetersOnTheirLinesWithOrWithoutAHistoryAndOutputs) {
    const struct {
        const char* change;
        std::vector<Placed> before, after;
        int stopped, started;
    } cases[] = {
        {"add", {{"m1", "a", 1}}, {{"m1", "a", 1}, {"m2", "a", 2}}, 0, 1},
        {"remove", {{"m1", "a", 1}, {"m2", "a", 2}}, {{"m1", "a", 1}}, 1, 0},
        {"rename", {{"m1", "a", 1}, {"m2", "a", 2}}, {{"k1", "a", 1}, {"m2", "a", 2}}, 1, 1},
        {"move", {{"m1", "a", 1}, {"m2", "a", 2}}, {{"m1", "a", 1}, {"m2", "b", 2}}, 1, 1},
        {"empty a line", {{"m1", "a", 1}, {"m2", "b", 2}}, {{"m1", "a", 1}}, 1, 0},
        {"add on a line", {{"m1", "a", 1}}, {{"m1", "a", 1}, {"m3", "b", 3}}, 0, 1},
    };
    for (const auto& c : cases) {
        for (const bool history : {false, true}) {
            for (const bool outputs : {false, true}) {
                SCOPED_TRACE(std::string(c.change) + (history ? ", history" : ", no history") +
                             (outputs ? ", outputs" : ", no outputs"));
                const auto run = [&] {
                    std::filesystem::remove(dir_.path() + "/history.db");
                    said_.clear();
                    const int port = outputs ? testing_support::free_loopback_port() : 0;
                    SiteRuntime runtime(site(c.before, history, port), RunPolicy{}, seams());
                    runtime.open();
                    runtime.start();
                    ASSERT_TRUE(wait_for_rounds(log_.size(), c.before, 2)) << said();

                    const ReloadCounts counts = runtime.reload(site(c.after, history, port));
                    EXPECT_EQ(counts.stopped, c.stopped);
                    EXPECT_EQ(counts.started, c.started);
                    EXPECT_EQ(counts.polled, c.after.size());
                    // A meter stopped may end the round it was in; from the new
                    // meters' next rounds on, only the new file's meters poll.
                    ASSERT_TRUE(wait_for_rounds(log_.size(), c.after, 1)) << said();
                    const std::size_t settled = log_.size();
                    ASSERT_TRUE(wait_for_rounds(settled, c.after, 3)) << said();
                    std::map<std::string, int> others = log_.since(settled);
                    for (const Placed& meter : c.after) others.erase(meter_at(meter));
                    EXPECT_TRUE(others.empty()) << "polled beside the file's meters: " << others.begin()->first;

                    if (outputs) {
                        const std::string metrics = served(port, "/metrics");
                        const std::string api = served(port, "/api/v1/meters");
                        for (const Placed& meter : c.after) {
                            EXPECT_NE(metrics.find("meter=\"" + meter.name + "\""), std::string::npos) << metrics;
                            EXPECT_NE(api.find("\"" + meter.name + "\""), std::string::npos) << api;
                        }
                        for (const Placed& meter : c.before) {
                            const bool kept = std::any_of(c.after.begin(), c.after.end(),
                                                          [&](const Placed& m) { return m.name == meter.name; });
                            if (!kept) {
                                EXPECT_EQ(api.find("\"" + meter.name + "\""), std::string::npos) << api;
                            }
                        }
                    }
                    const SiteEnd end = runtime.finish();
                    EXPECT_EQ(end.unstored.lost, 0u);
                    EXPECT_EQ(end.unstored.in_journal, 0u);
                    EXPECT_EQ(std::filesystem::exists(dir_.path() + "/history.db"), history);
                    EXPECT_EQ(said().find("! "), std::string::npos) << said();
                };
                // The plug-in's own lines on standard output are left out of the test's.
                std::string console;
                {
                    testing_support::StdoutCapture capture;
                    run();
                    console = capture.text();
                }
                std::istringstream lines(console);
                for (std::string line; std::getline(lines, line);) {
                    if (line.rfind("rvSize", 0) != 0) std::cout << line << "\n";
                }
            }
        }
    }
}

}  // namespace
