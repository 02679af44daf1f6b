// A line's worker in-process, with the real plug-in and its host services,
// over a scripted line and on a fake clock: turns between meters, the backoff
// of a failing meter, a lost line reopened with a growing wait, a line that
// never opens for a single attempt, and every completed round through the
// history's journal and writer into the history, once and in order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "history/history.h"
#include "host_runtime/plugin_module.h"
#include "meter_sim/meter_model.h"
#include "pondrel_meter.h"
#include "site/history_output.h"
#include "site/line_worker.h"
#include "site/meter_device.h"
#include "stdout_capture.h"
#include "temp_folder.h"

using namespace pondrel;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Time that moves only when the worker waits, or a request takes its time;
// it stops at `end`, where the worker is left waiting (in real 1 ms steps)
// for the test to look and stop it.
class FakeClock : public WorkerClock {
public:
    explicit FakeClock(Clock::duration run_for) : end_(start() + run_for) {}
    static Clock::time_point start() { return Clock::time_point(std::chrono::hours(1)); }
    Clock::time_point now() override { return Clock::time_point(Clock::duration(now_.load())); }
    void sleep_for(Clock::duration span) override { advance(span); }
    void advance(Clock::duration span) {
        const auto at = now();
        if (at >= end_) {
            ended_ = true;
            std::this_thread::sleep_for(1ms);
            return;
        }
        now_ = std::min(at + span, end_).time_since_epoch().count();
    }
    // Seconds since the start.
    double seconds() { return std::chrono::duration<double>(now() - start()).count(); }
    // Waits (real time, generously) for the worker to reach the end, or to be `done`.
    bool wait_for_end(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + 60s;
        while (!ended_ && !done() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return ended_ || done();
    }

private:
    const Clock::time_point end_;
    std::atomic<Clock::rep> now_{start().time_since_epoch().count()};
    std::atomic<bool> ended_{false};
};

// A line of simulated meters (one per slave, as pondrel-meter-sim answers)
// whose every request takes 10 ms of the fake clock, with scripted faults:
// `fault(slave, seconds)` for each request, and `reopen_failures` tries of
// reopening that fail after the line is lost.
class ScriptedLine : public ModbusLine {
public:
    ScriptedLine(FakeClock& clock, std::function<LineFault(int, double)> fault)
        : clock_(clock), fault_for_(std::move(fault)) {}

    bool read_registers(int start, int count, std::uint16_t* out, std::string& error) override {
        return read_registers_of(slave_, start, count, out, error);
    }
    bool read_registers_of(int slave, int start, int count, std::uint16_t* out, std::string& error) override {
        clock_.advance(10ms);
        const double at = clock_.seconds();
        std::lock_guard<std::mutex> lock(mutex_);
        requests.push_back({slave, start, at});
        fault_ = lost_ ? LineFault::Lost : fault_for_(slave, at);
        if (fault_ == LineFault::Lost) lost_ = true;
        if (fault_ != LineFault::None) {
            error = fault_ == LineFault::Lost ? "connection closed" : "timed out";
            return false;
        }
        auto found = models_.find(slave);
        if (found == models_.end()) found = models_.emplace(slave, MeterModel(slave)).first;
        if (start == kMeterFirstRegister) found->second.advance(1.0);
        std::uint16_t registers[kMeterRegisterCount];
        readings_to_registers(found->second.readings(), WordOrder::ABCD, registers);
        std::memcpy(out, &registers[start - kMeterFirstRegister], static_cast<std::size_t>(count) * sizeof *out);
        return true;
    }
    LineFault fault() const override { return fault_; }
    void reopen() override {
        std::lock_guard<std::mutex> lock(mutex_);
        reopened_at.push_back(clock_.seconds());
        if (reopen_failures > 0) {
            --reopen_failures;
            throw std::runtime_error("gateway 10.0.0.5:502: connection refused");
        }
        lost_ = false;
        fault_ = LineFault::None;
    }
    void set_slave(int slave) override { slave_ = slave; }
    std::string describe() const override { return "gateway 10.0.0.5:502"; }

    struct Request {
        int slave;
        int start;
        double at;
    };
    std::vector<Request> requests;     // guarded by mutex_ while the worker runs
    std::vector<double> reopened_at;
    int reopen_failures = 0;

private:
    FakeClock& clock_;
    std::function<LineFault(int, double)> fault_for_;
    std::mutex mutex_;
    std::map<int, MeterModel> models_;
    LineFault fault_ = LineFault::None;
    bool lost_ = false;
    int slave_ = 1;
};

// The worker's line, borrowed: the test keeps the scripted line and what it saw.
class BorrowedLine : public ModbusLine {
public:
    explicit BorrowedLine(ModbusLine& line) : line_(line) {}
    bool read_registers(int start, int count, std::uint16_t* out, std::string& error) override {
        return line_.read_registers(start, count, out, error);
    }
    bool read_registers_of(int slave, int start, int count, std::uint16_t* out, std::string& error) override {
        return line_.read_registers_of(slave, start, count, out, error);
    }
    LineFault fault() const override { return line_.fault(); }
    void reopen() override { line_.reopen(); }
    void set_slave(int slave) override { line_.set_slave(slave); }
    std::string describe() const override { return line_.describe(); }

private:
    ModbusLine& line_;
};

// What the worker tells its outputs and its status lines, with the fake time.
class Recorder : public RoundOutput {
public:
    explicit Recorder(FakeClock& clock) : clock_(clock) {}
    void write(const CompletedRound& round) override {
        std::lock_guard<std::mutex> lock(mutex_);
        rounds[round.meter->name].push_back(clock_.seconds());
        records[round.meter->name].push_back(round.record);
    }
    void failed(const MeterIdentity& meter, RoundFailure why) override {
        std::lock_guard<std::mutex> lock(mutex_);
        failures[meter.name].push_back({clock_.seconds(), why});
    }
    void line_state(const std::string& /*line*/, bool up) override {
        std::lock_guard<std::mutex> lock(mutex_);
        states.push_back({clock_.seconds(), up});
    }
    Report report() {
        return [this](Severity severity, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            said.push_back({severity, line});
        };
    }
    std::size_t said_containing(const std::string& text) const {
        return static_cast<std::size_t>(std::count_if(said.begin(), said.end(), [&](const auto& s) {
            return s.second.find(text) != std::string::npos;
        }));
    }

    std::map<std::string, std::vector<double>> rounds;
    std::map<std::string, std::vector<std::vector<unsigned char>>> records;
    std::map<std::string, std::vector<std::pair<double, RoundFailure>>> failures;
    std::vector<std::pair<double, bool>> states;
    std::vector<std::pair<Severity, std::string>> said;

private:
    FakeClock& clock_;
    std::mutex mutex_;
};

MeterConfig meter(const std::string& name, int slave, double interval_s, double retry_max_s = 30) {
    MeterConfig m;
    m.name = name;
    m.line = "bus";
    m.slave = slave;
    m.data_id = static_cast<std::uint32_t>(slave);
    m.interval_s = interval_s;
    m.retry_max_s = retry_max_s;
    m.setting["data_id"] = slave;
    return m;
}

LineConfig bus() {
    LineConfig line;
    line.name = "bus";
    line.settings.transport = Transport::Tcp;
    line.settings.device = "10.0.0.5:502";
    line.settings.timeout_ms = 200;
    return line;
}

// The gaps between successive times.
std::vector<double> gaps(const std::vector<double>& times) {
    std::vector<double> between;
    for (std::size_t i = 1; i < times.size(); ++i) between.push_back(times[i] - times[i - 1]);
    return between;
}

class LineWorkerTest : public ::testing::Test {
protected:
    // Runs the meters on a worker over `line` (or, without one, a line its
    // opener makes) until `clock` ends, then stops it.
    // (The driver's console lines are kept off the test's output.)
    void run(FakeClock& clock, ScriptedLine* line, const std::vector<MeterConfig>& meters,
             std::vector<RoundOutput*> outputs, PollLimits limits = {}, LineOpener opener = nullptr) {
        if (!opener) opener = [](const SerialSettings&) -> std::unique_ptr<ModbusLine> { throw std::runtime_error("not here"); };
        bool ended = false;
        {
            testing_support::StdoutCapture console;
            LineWorker worker(bus(), line ? std::make_unique<BorrowedLine>(*line) : nullptr, std::move(outputs), limits,
                              recorder_->report(), opener, std::shared_ptr<WorkerClock>(&clock, [](WorkerClock*) {}));
            for (const MeterConfig& m : meters) {
                worker.add(std::make_unique<MeterDevice>(plugin_, m, PONDREL_PLUGIN_PATH), false);
            }
            worker.start();
            ended = clock.wait_for_end([&] { return worker.all_done(); });
            worker.stop();
            outcomes_ = worker.outcomes();
        }
        ASSERT_TRUE(ended) << "the worker did not reach the clock's end";
    }

    const PluginModule plugin_{PONDREL_PLUGIN_PATH};
    std::unique_ptr<Recorder> recorder_;
    std::vector<MeterOutcome> outcomes_;
};

}  // namespace

TEST_F(LineWorkerTest, MetersTakeTurnsSoThatOnePolledAsOftenAsTheLineAllowsStarvesNone) {
    FakeClock clock(20s);
    recorder_ = std::make_unique<Recorder>(clock);
    ScriptedLine seen(clock, [](int, double) { return LineFault::None; });
    run(clock, &seen, {meter("fast", 1, 0), meter("b", 2, 1), meter("c", 3, 1)}, {recorder_.get()});
    // Each meter at 1 s is polled every second, whatever the meter polled back to back does.
    for (const char* name : {"b", "c"}) {
        const auto& times = recorder_->rounds[name];
        ASSERT_GE(times.size(), 19u) << name;
        for (double gap : gaps(times)) EXPECT_NEAR(gap, 1.0, 0.1) << name;
    }
    // The fast meter has the rest of the line: four requests of 10 ms a round.
    EXPECT_GT(recorder_->rounds["fast"].size(), 400u);
    // A round's four blocks go to its slave before another round begins (the
    // last may be cut short by the stop).
    for (std::size_t i = 0; i + 4 <= seen.requests.size(); i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(seen.requests[i + k].slave, seen.requests[i].slave) << "request " << i + k;
            EXPECT_EQ(seen.requests[i + k].start, pondrel_meter::kBlocks[k].first_register) << "request " << i + k;
        }
    }
    EXPECT_TRUE(recorder_->failures.empty());
}

TEST_F(LineWorkerTest, AFailingMeterWaitsTwiceAsLongEachTimeUpToItsLongestAndIsBackAtItsIntervalOnAnswering) {
    FakeClock clock(60s);
    recorder_ = std::make_unique<Recorder>(clock);
    // Slave 2 answers nothing from 2 s to 30 s.
    ScriptedLine line(
        clock, [](int slave, double at) { return slave == 2 && at > 2 && at < 30 ? LineFault::NoAnswer : LineFault::None; });
    run(clock, &line, {meter("a", 1, 1), meter("b", 2, 1, 8)}, {recorder_.get()});
    const auto& failures = recorder_->failures["b"];
    ASSERT_GE(failures.size(), 5u);
    std::vector<double> tried;
    for (const auto& [at, why] : failures) {
        tried.push_back(at);
        EXPECT_EQ(why, RoundFailure::Timeout);
    }
    const std::vector<double> expected = {1, 2, 4, 8, 8};
    const auto waited = gaps(tried);
    for (std::size_t i = 0; i < expected.size() && i < waited.size(); ++i) {
        EXPECT_NEAR(waited[i], expected[i], 0.1) << "wait " << i + 1;
    }
    // Back at its interval after its first answer, past 30 s.
    std::vector<double> after;
    for (double at : recorder_->rounds["b"]) {
        if (at > 30) after.push_back(at);
    }
    ASSERT_GE(after.size(), 20u);
    EXPECT_LT(after.front() - tried.back(), 8.2);
    for (double gap : gaps(after)) EXPECT_NEAR(gap, 1.0, 0.1);
    // Its neighbour went on at its interval all along.
    for (double gap : gaps(recorder_->rounds["a"])) EXPECT_NEAR(gap, 1.0, 0.1);
    // Said once each way.
    EXPECT_EQ(recorder_->said_containing("meter b (line bus, slave 2) is failing"), 1u);
    EXPECT_EQ(recorder_->said_containing("meter b (line bus, slave 2) answers again"), 1u);
}

TEST_F(LineWorkerTest, ALostLineIsReopenedWithAGrowingWaitWhileItsMetersWait) {
    FakeClock clock(60s);
    recorder_ = std::make_unique<Recorder>(clock);
    ScriptedLine seen(clock, [](int, double at) { return at > 3 && at < 3.5 ? LineFault::Lost : LineFault::None; });
    seen.reopen_failures = 5;
    run(clock, &seen, {meter("a", 1, 1), meter("b", 2, 1)}, {recorder_.get()});
    // 0.5 s doubling to 10 s: five refusals, then open.
    ASSERT_EQ(seen.reopened_at.size(), 6u);
    const std::vector<double> expected = {1, 2, 4, 8, 10};
    const auto waited = gaps(seen.reopened_at);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(waited[i], expected[i], 0.05) << "wait " << i + 1;
    // Nothing was asked while the line was away.
    const double back = seen.reopened_at.back();
    for (const auto& r : seen.requests) {
        EXPECT_FALSE(r.at > 3.1 && r.at < back) << "a request at " << r.at << " s on a lost line";
    }
    // The outputs were told: open, gone, open again; both meters poll again.
    ASSERT_EQ(recorder_->states.size(), 3u);
    EXPECT_TRUE(recorder_->states[0].second);
    EXPECT_FALSE(recorder_->states[1].second);
    EXPECT_TRUE(recorder_->states[2].second);
    EXPECT_NEAR(recorder_->states[2].first, back, 0.05);
    for (const char* name : {"a", "b"}) {
        const auto& times = recorder_->rounds[name];
        EXPECT_GE(std::count_if(times.begin(), times.end(), [&](double at) { return at > back; }), 20) << name;
    }
    EXPECT_EQ(recorder_->said_containing("gateway 10.0.0.5:502 is gone (connection closed); reopening it"), 1u);
    EXPECT_EQ(recorder_->said_containing("gateway 10.0.0.5:502 is back"), 1u);
}

TEST_F(LineWorkerTest, ALineThatNeverOpensEndsASingleAttemptAtItsTimeoutAndIsOpenedWhenItCan) {
    {
        FakeClock clock(10s);
        recorder_ = std::make_unique<Recorder>(clock);
        PollLimits once;
        once.once = true;
        run(clock, nullptr, {meter("a", 1, 1)}, {recorder_.get()}, once);
        ASSERT_EQ(outcomes_.size(), 1u);
        EXPECT_EQ(outcomes_[0].end, MeterEnd::LineClosed);
        EXPECT_NE(outcomes_[0].message.find("line bus cannot be opened: not here"), std::string::npos) << outcomes_[0].message;
    }
    FakeClock clock(10s);
    recorder_ = std::make_unique<Recorder>(clock);
    int tries = 0;
    const LineOpener opener = [&](const SerialSettings& settings) -> std::unique_ptr<ModbusLine> {
        EXPECT_EQ(settings.device, "10.0.0.5:502");
        if (++tries < 3) throw std::runtime_error("gateway 10.0.0.5:502: no route to host");
        return std::make_unique<ScriptedLine>(clock, [](int, double) { return LineFault::None; });
    };
    run(clock, nullptr, {meter("a", 1, 1)}, {recorder_.get()}, {}, opener);
    EXPECT_EQ(tries, 3);
    // Opened after waits of 0.5, 1 and 2 s; polled at its interval since.
    ASSERT_FALSE(recorder_->rounds["a"].empty());
    EXPECT_NEAR(recorder_->rounds["a"].front(), 3.5, 0.1);
    EXPECT_GE(recorder_->rounds["a"].size(), 6u);
    EXPECT_EQ(recorder_->said_containing("is open"), 1u);
}

TEST_F(LineWorkerTest, EveryCompletedRoundReachesTheHistoryOnceAndInOrderThroughItsJournal) {
    const testing_support::TempFolder folder("line-worker");
    FakeClock clock(120s);
    recorder_ = std::make_unique<Recorder>(clock);
    // Slave 2 fails now and then; slave 1 is polled back to back.
    ScriptedLine line(clock, [](int slave, double at) {
        return slave == 2 && static_cast<int>(at) % 7 == 3 ? LineFault::NoAnswer : LineFault::None;
    });
    {
        History history(folder.path() + "/history.db");
        HistoryOutput stored(history, recorder_->report());
        run(clock, &line, {meter("a", 1, 0.1), meter("b", 2, 0.5)}, {recorder_.get(), &stored});
        const auto unstored = stored.finish();
        EXPECT_EQ(unstored.in_journal + unstored.lost, 0u);
    }
    History history(folder.path() + "/history.db", History::Access::ReadOnly);
    for (const auto& [name, written] : recorder_->records) {
        std::vector<std::vector<unsigned char>> rows;
        history.for_each(std::nullopt, [&](const History::Row& row) { rows.push_back(row.record); }, name);
        ASSERT_GT(written.size(), 100u) << name;
        EXPECT_EQ(rows, written) << name << ": the history's rows are not the rounds completed, once each, in order";
    }
    EXPECT_FALSE(recorder_->failures["b"].empty());
}
