// Shared by the end-to-end tests of the workstation programs: their paths,
// the history's rows, the simulated meter's rounds, JSON lines, and a fixture
// with a private folder and history.
#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "meter_sim/meter_model.h"
#include "pondrel_data.h"

namespace host_programs {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_program;
using namespace pondrel;


// The three program paths come from the macros PONDREL_HOST_EXE, PONDREL_SIM_EXE and
// PONDREL_HISTORY_EXE, which this header uses but does not define.
const std::string kHost = PONDREL_HOST_EXE;
const std::string kSim = PONDREL_SIM_EXE;
const std::string kHistoryTool = PONDREL_HISTORY_EXE;

// One row of the history table as history_rows reads it; `record` keeps the raw blob bytes, and
// record_of turns them into a Pondrel_Data_t.
struct Row {
    std::uint32_t data_id;
    int type_code;
    std::string saved_at;
    std::vector<unsigned char> record;
    std::string meter;  // "" when the row names none
    std::optional<int> utc_offset;  // as stored
};

// Returns an empty list when the file cannot be opened read-only, and also when the query fails to
// prepare, because the loop then never runs; rows come in `id` order.
inline std::vector<Row> history_rows(const std::string& path) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    // sqlite3_close is still called on failure, because SQLite may hand back a handle even when
    // the open fails.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT data_id, type_code, saved_at, record, coalesce(meter, ''), utc_offset FROM history "
                           "ORDER BY id",
                       -1, &statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        Row row;
        row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 0));
        row.type_code = sqlite3_column_int(statement, 1);
        row.saved_at = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
        // An empty blob gives an empty `record`, since the copied range has zero length.
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 3));
        row.record.assign(bytes, bytes + sqlite3_column_bytes(statement, 3));
        row.meter = reinterpret_cast<const char*>(sqlite3_column_text(statement, 4));
        // The offset is set only for non-NULL values, so a stored 0 stays distinct from a missing
        // offset.
        if (sqlite3_column_type(statement, 5) != SQLITE_NULL) row.utc_offset = sqlite3_column_int(statement, 5);
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Copies at most sizeof record bytes. A shorter blob leaves the remaining fields zero from the
// value-initialisation: a 10-byte blob fills only the first 10 bytes. A longer blob's extra bytes
// are ignored.
inline Pondrel_Data_t record_of(const Row& row) {
    Pondrel_Data_t record{};
    std::memcpy(&record, row.record.data(), std::min(row.record.size(), sizeof record));
    return record;
}

// True when the record holds exactly `m`.
inline bool holds_readings(const Pondrel_Data_t& record, const MeterReadings& m) {
    // Compares raw bytes, not floats, so values match only when their bit patterns are identical;
    // for example, +0.0 and -0.0 do not match.
    return std::memcmp(&record.voltage, &m.voltage, 4) == 0 &&
           std::memcmp(record.current, m.current, 72) == 0 &&
           std::memcmp(record.power, m.power, 72) == 0 &&
           std::memcmp(record.energy, m.energy, 72) == 0;
}
// True when the record holds exactly `slave`'s readings of `round` (each
// slave has its own), each round counted as `seconds_per_round` (the Meter
// below: 1 s; pondrel-host's built-in meter: its interval).
inline bool holds_round(const Pondrel_Data_t& record, std::uint64_t round, double seconds_per_round = 1.0,
                        int slave = 1) {
    // Builds the readings the model gives for `round` and `slave` at that pace, then compares them
    // bytewise through holds_readings.
    return holds_readings(record, readings_at(round, slave, seconds_per_round));
}

// True when the 801 text shows the readings of `round`, float-exact.
inline bool shows_round(const Json::Value& snapshot, std::uint64_t round, double seconds_per_round = 1.0) {
    // Only slave 1 is checked. Each circuit n has keys suffixed "1" up to kMeterCircuits. Power is
    // divided by 1000 in float before widening, so the text must carry that float quotient
    // exactly: a power of 1500.0f must show as 1.5.
    const MeterReadings m = readings_at(round, 1, seconds_per_round);
    if (snapshot[pondrel_meter::kVoltageKey].asDouble() != static_cast<double>(m.voltage)) return false;
    for (int n = 1; n <= kMeterCircuits; ++n) {
        const std::string number = std::to_string(n);
        if (snapshot[pondrel_meter::kCurrentKey + number].asDouble() != static_cast<double>(m.current[n - 1]) ||
            snapshot[pondrel_meter::kPowerKey + number].asDouble() !=
                static_cast<double>(m.power[n - 1] / 1000.0f) ||
            snapshot[pondrel_meter::kEnergyKey + number].asDouble() != static_cast<double>(m.energy[n - 1])) {
            return false;
        }
    }
    return true;
}

// Lines that are empty, do not start with '{', or fail to parse are skipped; the order of the
// parsed lines is kept.
inline std::vector<Json::Value> json_lines(const std::vector<std::string>& lines) {
    std::vector<Json::Value> found;
    for (const std::string& line : lines) {
        if (line.empty() || line[0] != '{') continue;
        Json::Value value;
        Json::Reader reader;
        if (reader.parse(line, value)) found.push_back(value);
    }
    return found;
}

// Fields are written without zero padding, so minute 5 appears as ":5" rather than ":05".
inline std::string time_text(const Pondrel_Time_t& t) {
    return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
           std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second);
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". An empty `part` counts text.size() + 1.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Reads the whole file as binary; a missing file gives an empty string.
inline std::string bytes_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Return codes and errors are ignored. sqlite3_open creates the file when it is missing.
inline void execute_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Another program's connection holding the history's write lock until
// release() or the end of its life.
class WriteLock {
public:
    // BEGIN IMMEDIATE takes the write lock at once, waiting up to 10 s for any other writer.
    // locked() is true only when the open, the timeout and the BEGIN all succeeded. Readers can
    // still read, but no other connection can write until release.
    explicit WriteLock(const std::string& path) {
        locked_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK && sqlite3_busy_timeout(db_, 10000) == SQLITE_OK &&
                  sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() { release(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool locked() const { return locked_; }
    // COMMIT ends the empty transaction and drops the lock. Because db_ is reset to null, a later
    // call, including the one from the destructor, does nothing.
    void release() {
        if (db_ == nullptr) return;
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
    bool locked_ = false;
};

class HostProgramTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX with unique characters and creates the folder. The history file
    // itself is not created here.
    void SetUp() override {
        char dir_template[] = "/tmp/pondrel-host-test-XXXXXX";
        dir_ = mkdtemp(dir_template);
        history_ = dir_ + "/history.db";
    }
    // Removes the folder together with everything the test or the programs wrote into it.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes `content` under the test folder, overwriting any file of that name, and returns its
    // path.
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    // Puts "--history <history_>" first, followed by the test's own arguments.
    std::vector<std::string> host_args(std::vector<std::string> extra) {
        std::vector<std::string> args = {kHost, "--history", history_};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::string dir_;
    std::string history_;
};



// The JSON lines `host` prints within `timeout`, up to `count` of them.
inline std::vector<Json::Value> snapshots_from(ChildProcess& host, std::size_t count, std::chrono::milliseconds timeout) {
    // Polls in 200 ms steps until `count` lines have come or the deadline passes, so the last read
    // may end up to 200 ms late. Every line counts toward `count`, so fewer than `count` snapshots
    // can come back when some lines are not JSON.
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (auto line = host.read_line(200ms)) lines.push_back(*line);
    }
    return json_lines(lines);
}

// True when every stored record holds one whole round of a simulated meter
// (of any round up to `rounds`), never blocks of two. Otherwise names, for
// the first record that does not, the rounds each of its blocks belongs to.
inline ::testing::AssertionResult every_record_is_one_round(const std::vector<Row>& rows, std::uint64_t rounds,
                                                            int slave = 1) {
    // Collects the readings a fresh model serves, advancing 1 s at a time until its round()
    // reaches `rounds`. Each row then passes when its bytes equal any collected round.
    std::vector<MeterReadings> served;
    MeterModel model(slave);
    while (model.round() < rounds) served.push_back(model.advance(1.0));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Pondrel_Data_t record = record_of(rows[r]);
        if (std::any_of(served.begin(), served.end(), [&](const MeterReadings& m) { return holds_readings(record, m); })) {
            continue;
        }
        // For a failing record, looks up each block at the same offset inside every served
        // MeterReadings and lists the 1-based positions that match, or " none". A voltage matching
        // the third served round and currents matching the fourth give "round 3" and "currents of
        // 4", which reveals a record mixing two rounds.
        const auto rounds_of = [&](const void* block, std::size_t offset, std::size_t bytes) {
            std::string found;
            for (std::size_t n = 0; n < served.size(); ++n) {
                if (std::memcmp(block, reinterpret_cast<const char*>(&served[n]) + offset, bytes) == 0) {
                    found += " " + std::to_string(n + 1);
                }
            }
            return found.empty() ? std::string(" none") : found;
        };
        // Only the first failing row is reported; the rows after it are not examined.
        return ::testing::AssertionFailure()
               << "row " << r << " of slave " << slave << " is no round up to " << rounds << ": voltage of round"
               << rounds_of(&record.voltage, offsetof(MeterReadings, voltage), 4) << ", currents of"
               << rounds_of(record.current, offsetof(MeterReadings, current), 72) << ", powers of"
               << rounds_of(record.power, offsetof(MeterReadings, power), 72) << ", energies of"
               << rounds_of(record.energy, offsetof(MeterReadings, energy), 72);
    }
    return ::testing::AssertionSuccess();
}

// A simulated meter on its own pseudo-terminal, serving `args`, each round
// counted as 1 s of meter time.
struct Meter {
    // Puts the simulator path and "--round-seconds 1" in front of the given arguments. The
    // simulator's first output line, awaited for up to 10 s, is taken as the pseudo-terminal path;
    // `path` stays empty if no line came.
    explicit Meter(std::vector<std::string> args) : sim([&] {
        args.insert(args.begin(), {kSim, "--round-seconds", "1"});
        return args;
    }()) {
        const auto line = sim.read_line(10s);
        path = line.value_or("");
    }
    ChildProcess sim;
    std::string path;
};

// The 55 numbers of the 801 text of a `--once` run's output, in key order.
inline std::vector<double> numbers_of(const std::vector<std::string>& lines) {
    // Every numeric member of every JSON line is appended in getMemberNames order; members that
    // are not numbers are skipped, and the numbers of several JSON lines are concatenated.
    std::vector<double> numbers;
    for (const Json::Value& snapshot : json_lines(lines)) {
        for (const std::string& key : snapshot.getMemberNames()) {
            if (snapshot[key].isNumeric()) numbers.push_back(snapshot[key].asDouble());
        }
    }
    return numbers;
}

}  // namespace host_programs
