// The site's Prometheus figures, as the exposition text a scrape gets.
#include <cmath>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "monitoring/site_metrics.h"
#include "pondrel_data.h"

using namespace pondrel;

namespace {

// Holds a tracker of two meters on the line "bus", live_ that gets every round and dead_ that
// never answers, and the metrics read from it. Members are built in declaration order, so now_ and
// reports_ exist before states_ captures them, and states_ exists before metrics_ takes it.
class SiteMetricsTest : public ::testing::Test {
protected:
    SiteMetricsTest() {
        // Both meters are known from the start, which is why dead_ already has figures after a
        // single failure.
        states_.set_site({live_, dead_});
        metrics_.set_site({"bus"});
    }

    // A round as the site hands it on: the tracker first.
    void write(const CompletedRound& round) {
        states_.write(round);
        metrics_.write(round);
    }

    // Builds a round for live_ from a zeroed record. Circuit n+1 gets 0.5·n A and 100·n W, so
    // circuit 18 reads 8.5 A and circuit 2 reads 100 W. Every energy counter reads 10 except
    // circuit 3's, which takes energy3. The energies are in kWh: 2.5 comes out as 2.5 × 3.6e6 =
    // 9000000 J.
    CompletedRound round(float voltage, float energy3) {
        Pondrel_Data_t data{};
        data.voltage = voltage;
        for (int n = 0; n < kPondrelCircuits; ++n) {
            data.current[n] = 0.5f * static_cast<float>(n);
            data.power[n] = 100.0f * static_cast<float>(n);
            data.energy[n] = 10.0f;
        }
        data.energy[2] = energy3;
        CompletedRound r;
        r.meter = &live_;
        // The record is the struct's raw bytes, sized to it exactly.
        r.record.resize(sizeof data);
        std::memcpy(r.record.data(), &data, sizeof data);
        r.duration_s = 0.2;
        // Ten seconds apart.
        r.saved_at = boost::posix_time::ptime(boost::gregorian::date(2026, 10, 1)) + boost::posix_time::seconds(10 * ++rounds_);
        r.utc_offset_s = 0;
        return r;
    }

    // Counts the rounds made so far. round() bumps it before use, so each round is saved ten
    // seconds after the one before it.
    int rounds_ = 0;

    // Serializes what the metrics collect into the Prometheus text format, the same body a scrape
    // would read.
    std::string text() const { return prometheus::TextSerializer().Serialize(metrics_.Collect()); }
    // Requires the line to end right after the value, so a search for "… 1" does not also match "…
    // 10".
    static bool has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

    static std::vector<std::string> kitchen_first() {
        std::vector<std::string> names;
        // Circuit 1 is named Kitchen and the other seventeen "circuit n".
        for (int n = 1; n <= 18; ++n) names.push_back(n == 1 ? "Kitchen" : "circuit " + std::to_string(n));
        return names;
    }
    const MeterIdentity live_{"m1", "bus", 1, 1, "m1", 61, kitchen_first()};
    // dead_ names no circuits, yet the first test still expects its circuits listed as "circuit
    // n".
    const MeterIdentity dead_{"m2", "bus", 2, 2, "m2"};
    MeterStates::Clock::time_point now_ = MeterStates::Clock::now();
    std::vector<std::string> reports_;
    // The tracker reads time from now_ and keeps each reported line in reports_. A test ages a
    // round by adding to now_ and reads the reports directly.
    MeterStates states_{[this] { return now_; }, [this](Severity, const std::string& line) { reports_.push_back(line); }};
    SiteMetrics metrics_{states_};
};

}  // namespace

TEST_F(SiteMetricsTest, ReadingsInBaseUnitsAndEveryMetersFiguresFromTheStart) {
    // Marking the line up gives pondrel_line_up 1. The round's 0.2 s lands in the 0.25 bucket but
    // not in the 0.1 one.
    metrics_.line_state("bus", true);
    write(round(230.5f, 2.5f));
    // After one timeout, the meter that never answered reads down, with one timeout failure and
    // zero rounds.
    states_.failed(dead_, RoundFailure::Timeout);
    const std::string t = text();
    EXPECT_TRUE(has(t, "pondrel_voltage_volts{data_id=\"1\",meter=\"m1\"} 230.5")) << t;
    EXPECT_TRUE(has(t, "pondrel_current_amperes{circuit=\"18\",data_id=\"1\",meter=\"m1\"} 8.5"));
    EXPECT_TRUE(has(t, "pondrel_power_watts{circuit=\"2\",data_id=\"1\",meter=\"m1\"} 100"));
    EXPECT_TRUE(has(t, "pondrel_energy_joules_total{circuit=\"3\",data_id=\"1\",meter=\"m1\"} 9000000"));
    EXPECT_TRUE(has(t, "pondrel_up{data_id=\"1\",line=\"bus\",meter=\"m1\"} 1"));
    EXPECT_TRUE(has(t, "pondrel_rounds_total{data_id=\"1\",meter=\"m1\"} 1"));
    EXPECT_TRUE(has(t, "pondrel_round_duration_seconds_bucket{data_id=\"1\",meter=\"m1\",le=\"0.25\"} 1"));
    EXPECT_TRUE(has(t, "pondrel_round_duration_seconds_bucket{data_id=\"1\",meter=\"m1\",le=\"0.1\"} 0"));
    EXPECT_TRUE(has(t, "pondrel_line_up{line=\"bus\"} 1"));
    // Circuits' names beside the readings, for every meter, answering or not.
    EXPECT_TRUE(has(t, "pondrel_circuit_info{circuit=\"1\",meter=\"m1\",name=\"Kitchen\"} 1")) << t;
    EXPECT_TRUE(has(t, "pondrel_circuit_info{circuit=\"2\",meter=\"m1\",name=\"circuit 2\"} 1"));
    EXPECT_TRUE(has(t, "pondrel_circuit_info{circuit=\"18\",meter=\"m2\",name=\"circuit 18\"} 1"));
    // The meter that never answered: its figures, no readings.
    EXPECT_TRUE(has(t, "pondrel_up{data_id=\"2\",line=\"bus\",meter=\"m2\"} 0"));
    EXPECT_TRUE(has(t, "pondrel_rounds_total{data_id=\"2\",meter=\"m2\"} 0"));
    EXPECT_TRUE(has(t, "pondrel_round_failures_total{data_id=\"2\",meter=\"m2\",reason=\"timeout\"} 1"));
    // Every failure reason is exported at zero before it has happened; this loop checks that for
    // live_.
    for (const char* reason : {"crc", "exception", "mismatch", "line_lost", "flood"}) {
        EXPECT_TRUE(has(t, std::string("pondrel_round_failures_total{data_id=\"1\",meter=\"m1\",reason=\"") + reason +
                               "\"} 0"));
    }
    EXPECT_EQ(t.find("meter=\"m2\"} 2"), std::string::npos);
    // No line for m2 may start with a reading family. None may name its circuit 1 Kitchen either,
    // since that name belongs only to live_.
    std::istringstream lines(t);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("meter=\"m2\"") == std::string::npos) continue;
        for (const char* reading : {"pondrel_voltage", "pondrel_current", "pondrel_power", "pondrel_energy_joules",
                                    "pondrel_circuit_info{circuit=\"1\",meter=\"m2\",name=\"Kitchen\""}) {
            EXPECT_NE(line.rfind(reading, 0), 0u) << line;
        }
    }
}

TEST_F(SiteMetricsTest, AStaleMeterShowsOnlyThatItIsDown) {
    write(round(230.5f, 2.5f));
    // Sixty seconds after its round the meter still reads up. At sixty-two it is down and its
    // readings are gone, while its round count stays.
    now_ += std::chrono::seconds(60);
    EXPECT_TRUE(has(text(), "pondrel_up{data_id=\"1\",line=\"bus\",meter=\"m1\"} 1"));
    now_ += std::chrono::seconds(2);
    const std::string t = text();
    EXPECT_TRUE(has(t, "pondrel_up{data_id=\"1\",line=\"bus\",meter=\"m1\"} 0"));
    EXPECT_EQ(t.find("pondrel_voltage_volts"), std::string::npos);
    EXPECT_EQ(t.find("pondrel_energy_joules_total"), std::string::npos);
    EXPECT_TRUE(has(t, "pondrel_rounds_total{data_id=\"1\",meter=\"m1\"} 1"));
}

TEST_F(SiteMetricsTest, TheEnergyCounterNeverGoesBackAndItsRefusalsAreCounted) {
    const std::string energy3 = "pondrel_energy_joules_total{circuit=\"3\",data_id=\"1\",meter=\"m1\"} ";
    const std::string reading3 = "pondrel_energy_reading_joules{circuit=\"3\",data_id=\"1\",meter=\"m1\"} ";
    const std::string rejected3 = "pondrel_energy_rejected_total{circuit=\"3\",data_id=\"1\",meter=\"m1\"} ";
    // 5 kWh is 18000000 J. The NaN and the drop to 0 are both refused, so the counter stays and
    // the rejected count reaches 2. The reading family meanwhile shows the meter's raw 0.
    write(round(230, 5));
    write(round(230, std::nanf("")));  // not a number
    write(round(230, 0));              // a dip
    std::string t = text();
    EXPECT_TRUE(has(t, energy3 + "18000000")) << t;
    EXPECT_TRUE(has(t, reading3 + "0")) << t;
    EXPECT_TRUE(has(t, rejected3 + "2"));
    // A meter swapped for one at 40 kWh (other than the last for ten rounds
    // in a row, the dip the first): the counter stays, the meter's reading is beside it.
    for (int n = 1; n < EnergyGuard::kResetRounds; ++n) write(round(230, 40));
    // After the steady rounds at 40, the counter takes 40 as its new base, so 41 adds only 1 kWh:
    // 18000000 + 3600000 = 21600000 J. Beside it sits the raw 41 kWh = 147600000 J.
    write(round(230, 41));
    t = text();
    EXPECT_TRUE(has(t, energy3 + "21600000")) << t;
    EXPECT_TRUE(has(t, reading3 + "147600000")) << t;
    EXPECT_TRUE(has(t, rejected3 + "10"));
    // The jump is reported once, not once for each refused round.
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].find("meter m1: the energy counter of circuit 3 went back or jumped"), std::string::npos)
        << reports_[0];
}

TEST_F(SiteMetricsTest, AGroupsPowerIsItsCircuitsAndItsEnergyCounterNeverGoesBack) {
    // Flat 1 sums m1's circuits 2 and 3. Shared takes m1's circuit 3 and m2's circuit 1, which
    // never gets a round.
    metrics_.set_site({"bus"}, {{"Flat 1", {{"m1", 2}, {"m1", 3}}}, {"Shared", {{"m1", 3}, {"m2", 1}}}});
    write(round(230, 5));
    write(round(230, 6));
    // The meter swapped: circuit 3's counter at 40 kWh books nothing for the change.
    for (int n = 0; n < EnergyGuard::kResetRounds; ++n) write(round(230, 40));
    write(round(230, 41));
    std::string t = text();
    // Power is 100 W + 200 W = 300 W. For energy, circuit 2 stays at 10 kWh and adds nothing.
    // Circuit 3 adds 1 kWh from 5 to 6 and 1 kWh from 40 to 41, so both groups hold 2 kWh =
    // 7200000 J.
    EXPECT_TRUE(has(t, "pondrel_group_power_watts{group=\"Flat 1\"} 300")) << t;
    EXPECT_TRUE(has(t, "pondrel_group_energy_joules_total{group=\"Flat 1\"} 7200000")) << t;
    EXPECT_TRUE(has(t, "pondrel_group_energy_joules_total{group=\"Shared\"} 7200000"));
    EXPECT_EQ(t.find("pondrel_group_power_watts{group=\"Shared\"}"), std::string::npos) << "m2 has no reading";
    // A reload keeps a group's counter; a group new to it starts from nothing.
    metrics_.set_site({"bus"}, {{"Flat 1", {{"m1", 3}}}, {"Flat 2", {{"m1", 3}}}});
    write(round(230, 42));
    t = text();
    EXPECT_TRUE(has(t, "pondrel_group_energy_joules_total{group=\"Flat 1\"} 10800000")) << t;
    EXPECT_TRUE(has(t, "pondrel_group_energy_joules_total{group=\"Flat 2\"} 3600000"));
    EXPECT_EQ(t.find("group=\"Shared\""), std::string::npos);
}
