// pondrel-host end to end over pseudo-terminals: polling the built-in and
// simulated meters, storing and restoring rounds, stopping, lost devices and
// locked histories, bad input, and its standard output.
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <thread>

#include <modbus/modbus.h>

#include "host_program_fixture.h"

using namespace pondrel;

using namespace host_programs;


// Polls the default meter three times at 0.3 s, checks every stored row against its decoded record
// and against the printed JSON lines, then starts a second time to see the newest record restored.
TEST_F(HostProgramTest, PollsTheBuiltInMeterStoresEveryRoundAndRestoresAfterARestart) {
    const auto run = run_program(host_args({"--rounds", "3", "--interval", "0.3"}), 60s);
    ASSERT_EQ(run.code, 0) << run.errors;
    const auto rows = history_rows(history_);
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].data_id, 1u);
        EXPECT_EQ(rows[i].type_code, 5156);
        // Asserted rather than expected, so a blob of any other size ends this iteration before
        // record_of reads it as a record.
        ASSERT_EQ(rows[i].record.size(), 231u);
        const Pondrel_Data_t record = record_of(rows[i]);
        // Unary plus promotes a narrow integer field to int, so a failure prints a number rather
        // than a character.
        EXPECT_EQ(+record.data_id, 1u);
        // Row i must hold the meter's round i + 1, so row 0 is round 1, polled at the 0.3 s
        // interval the run was given.
        EXPECT_TRUE(holds_round(record, i + 1, 0.3));
        // The record's time is the round's local time, as stored beside it.
        EXPECT_EQ(rows[i].saved_at.substr(0, 4), std::to_string(+record.record_time.year));
        EXPECT_EQ(std::stoi(rows[i].saved_at.substr(17, 2)), +record.record_time.second);
    }
    // One JSON object a line per round; each shows a round the meter served
    // (rounds within one second share a snapshot) and that round's time.
    const auto snapshots = json_lines(run.lines);
    ASSERT_EQ(snapshots.size(), 3u);
    for (const auto& snapshot : snapshots) {
        EXPECT_EQ(snapshot.size(), 56u);
        bool matched = false;
        // Tries rounds 1 to 3 and stops at the first match, because a snapshot may repeat an
        // earlier round's values when two rounds fall in the same second.
        for (std::uint64_t round = 1; round <= 3 && !matched; ++round) {
            // The escaped key names the snapshot's time field, and its text must equal time_text
            // of the matched row's own record time, not of any other row.
            matched = shows_round(snapshot, round, 0.3) &&
                      snapshot["\xE6\x9B\xB4\xE6\x96\xB0\xE6\x97\xB6\xE9\x97\xB4"].asString() ==
                          time_text(record_of(rows[round - 1]).record_time);
        }
        EXPECT_TRUE(matched) << snapshot.toStyledString();
    }
    // At info a state is said when it changes, not every round.
    EXPECT_NE(run.errors.find("round 1 complete, data fresh"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("round 3 complete"), std::string::npos) << run.errors;

    // A restart takes the newest record back before it polls, without storing it again.
    const auto again = run_program(host_args({"--rounds", "1"}), 60s);
    ASSERT_EQ(again.code, 0) << again.errors;
    EXPECT_NE(again.errors.find("restored the newest record of data id 1"), std::string::npos) << again.errors;
    EXPECT_EQ(history_rows(history_).size(), 4u);
}

// Overwrites one byte of the newest row's blob and expects the restart to refuse it with a reason,
// and the export tool to name that row and no other.
TEST_F(HostProgramTest, ANewestRecordThatIsNotItsRowsIsNeitherRestoredNorExportedUnnamed) {
    // The newest row's record altered: its own data id, or its own time.
    const struct {
        const char* name;
        std::size_t offset;
        unsigned char byte;
        const char* says;
    } cases[] = {
        {"data id", 0, 9, "its record holds data id 9, not the row's 1"},
        {"time", offsetof(Pondrel_Data_t, record_time) + 6, 61, "its record is stamped "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new history for each case, so after two rounds the altered newest row is always row 2.
        std::filesystem::remove(history_);
        ASSERT_EQ(run_program(host_args({"--rounds", "2"}), 30s).code, 0);
        Row newest = history_rows(history_).back();
        newest.record[c.offset] = c.byte;
        // Hex-encodes the altered blob for an SQL X'…' literal, two lowercase digits per byte (9
        // becomes "09"); the three-char buffer holds those two digits and the terminator.
        std::string hex;
        for (const unsigned char byte : newest.record) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", byte);
            hex += two;
        }
        // Replaces only the blob of the row with the highest id, which is the one a restart takes
        // as the newest.
        execute_sql(history_, "UPDATE history SET record = X'" + hex + "' WHERE id = (SELECT max(id) FROM history)");

        const auto again = run_program(host_args({"--rounds", "1"}), 30s);
        ASSERT_EQ(again.code, 0) << again.errors;
        EXPECT_NE(again.errors.find("did not restore the newest record of data id 1 from " + history_ + ": " + c.says),
                  std::string::npos)
            << again.errors;
        // The round after carries the meter's own id, not the altered one.
        const auto rows = history_rows(history_);
        // The two earlier rows are kept and the new round is added, so there are three rows, and
        // the new one carries data id 1.
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(record_of(rows.back()).data_id, 1u);

        // Export still exits 0 while reporting the altered row 2. The sound row 3, which the last
        // run stored, must not be reported.
        const auto exported = run_program({kHistoryTool, "export", "--history", history_}, 30s);
        EXPECT_EQ(exported.code, 0) << exported.errors;
        EXPECT_NE(exported.errors.find(std::string("row 2: ") + c.says), std::string::npos)
            << exported.errors;
        EXPECT_EQ(exported.errors.find("row 3:"), std::string::npos)
            << exported.errors;
    }
}

// Runs the host across a clock change made to happen in ten seconds, then checks that the stored
// local times with their offsets, and the exported times, never go backwards.
TEST_F(HostProgramTest, TheRepeatedHourWhenTheClockGoesBackIsStoredAsItsOwnHour) {
    // A zone two hours east of UTC in summer time, one in winter, whose
    // clocks go back (from summer time) ten seconds from now: the local
    // times of the last summer hour come again.
    const std::time_t change = std::time(nullptr) + 10;
    const std::time_t summer = change + 7200;
    std::tm at{};
    gmtime_r(&summer, &at);
    if (at.tm_mon == 0 && at.tm_mday <= 2) GTEST_SKIP() << "summer time here starts on January 1";
    char zone[96];
    // POSIX TZ: "XST-1" is UTC+1, XDT defaults to one hour more (+2), summer time starts on Julian
    // day 1 at 0:00, and the rule Mm.w.d ends it at the change instant in summer local time. Day
    // 15 gives week (15-1)/7+1 = 3, and days 29 and later give 5, meaning that weekday's last
    // occurrence in the month.
    std::snprintf(zone, sizeof zone, "TZ=XST-1XDT,J1/0,M%d.%d.%d/%02d:%02d:%02d", at.tm_mon + 1,
                  at.tm_mday >= 29 ? 5 : (at.tm_mday - 1) / 7 + 1, at.tm_wday, at.tm_hour, at.tm_min, at.tm_sec);
    // env sets TZ for the host alone, leaving this test's own time zone as it was.
    ChildProcess host({"env", zone, kHost, "--history", history_, "--interval", "0.25"});
    // Rounds from before the change until well after it.
    while (std::time(nullptr) < change + 6) ASSERT_EQ(snapshots_from(host, 1, 20s).size(), 1u) << host.error_text();
    host.send_signal(SIGTERM);
    ASSERT_EQ(host.wait(30s), 0) << host.error_text();

    // Every row's instant (its local time at its stored offset) after the one
    // before: the repeated local times are their own hour, at +01:00.
    const auto rows = history_rows(history_);
    ASSERT_GE(rows.size(), 20u);
    std::int64_t last = 0;
    int summer_rows = 0, winter_rows = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(rows[i].utc_offset.has_value()) << i;
        std::tm local{};
        ASSERT_NE(strptime(rows[i].saved_at.c_str(), "%Y-%m-%dT%H:%M:%S", &local), nullptr) << rows[i].saved_at;
        // The wall-clock fields are read as if they were UTC and the stored offset is then
        // subtracted. For example, 01:30 stored at offset 7200 is 23:30 UTC of the day before.
        const std::int64_t instant = static_cast<std::int64_t>(timegm(&local)) - *rows[i].utc_offset;
        EXPECT_GE(instant, last) << "row " << i << " at " << rows[i].saved_at << " " << *rows[i].utc_offset;
        // Rows before the change must carry +7200, and rows at or after it +3600, even where their
        // local times repeat earlier ones.
        EXPECT_EQ(*rows[i].utc_offset, instant < change ? 7200 : 3600) << "row " << i << " at " << rows[i].saved_at;
        (instant < change ? summer_rows : winter_rows) += 1;
        last = instant;
    }
    // The run must have stored rows on both sides of the change.
    EXPECT_GT(summer_rows, 0);
    EXPECT_GT(winter_rows, 0);
    // The export gives each row its time with its stored offset: never back.
    const auto exported = run_program({"env", zone, kHistoryTool, "export", "--history", history_}, 30s);
    ASSERT_EQ(exported.code, 0) << exported.errors;
    ASSERT_EQ(exported.lines.size(), rows.size() + 1);
    last = 0;
    for (std::size_t i = 1; i < exported.lines.size(); ++i) {
        const std::string& line = exported.lines[i];
        // The time is the second comma-separated field of each line.
        const auto from = line.find(',') + 1;
        const std::string time = line.substr(from, line.find(',', from) - from);
        std::tm local{};
        int hours = 0, minutes = 0;
        ASSERT_NE(strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &local), nullptr) << time;
        // The offset follows the 19 characters of the date and time. The pattern needs a literal
        // '+', which holds in this zone since both offsets are east of UTC.
        ASSERT_EQ(std::sscanf(time.c_str() + 19, "+%2d:%2d", &hours, &minutes), 2) << time;
        // For example, "+02:00" takes 7200 seconds off the wall-clock value to give the instant.
        const std::int64_t instant = static_cast<std::int64_t>(timegm(&local)) - hours * 3600 - minutes * 60;
        EXPECT_GE(instant, last) << time;
        last = instant;
    }
}

// For each of the four word orders, one round against a fresh history must store round 1 intact.
TEST_F(HostProgramTest, EveryWordOrderRoundTrips) {
    for (const char* order : {"ABCD", "CDAB", "BADC", "DCBA"}) {
        SCOPED_TRACE(order);
        std::filesystem::remove(history_);
        const auto run = run_program(host_args({"--rounds", "1", "--word-order", order}), 30s);
        ASSERT_EQ(run.code, 0) << run.errors;
        const auto rows = history_rows(history_);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(holds_round(record_of(rows[0]), 1));
    }
}

// Waits for the first JSON line (one starting with '{'), sends SIGTERM, and expects exit 0 with at
// least that round stored.
TEST_F(HostProgramTest, StopsCleanlyOnSigterm) {
    ChildProcess host(host_args({"--interval", "0.2"}));
    bool got_round = false;
    // The loop also ends when read_line yields no line within 20 s, and got_round then stays
    // false.
    while (auto line = host.read_line(20s)) {
        if (!line->empty() && (*line)[0] == '{') {
            got_round = true;
            break;
        }
    }
    ASSERT_TRUE(got_round) << host.error_text();
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(10s), 0) << host.error_text();
    EXPECT_GE(history_rows(history_).size(), 1u);
}

// Starts the simulator behind a symlink and reads it with mbpoll instead of the host. The
// simulator's first output line is its device path, and the link must point to it.
TEST_F(HostProgramTest, AnIndependentMasterReadsTheSimulatedMeter) {
    ChildProcess sim({kSim, "--link", dir_ + "/meter"});
    const auto path = sim.read_line(10s);
    ASSERT_TRUE(path.has_value()) << sim.error_text();
    EXPECT_EQ(std::filesystem::read_symlink(dir_ + "/meter").string(), *path);
    // Voltage and the 18 currents as big-endian (ABCD) floats from register 100.
    const auto read = run_program({"mbpoll", "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-t",
                                   "4:float", "-B", "-0", "-r", "100", "-c", "19", "-1", "-o", "2",
                                   dir_ + "/meter"},
                                  30s);
    ASSERT_EQ(read.code, 0) << read.errors;
    const MeterReadings expected = readings_at(1);
    int values = 0;
    for (const std::string& line : read.lines) {
        int address = 0;
        double value = 0;
        if (std::sscanf(line.c_str(), "[%d]: %lf", &address, &value) != 2) continue;
        // Each float spans two registers, so address 100 is index 0 (voltage), 102 is current[0],
        // and 136 is current[17].
        const int index = (address - 100) / 2;
        ASSERT_GE(index, 0);
        ASSERT_LE(index, 18);
        const double want = index == 0 ? expected.voltage : expected.current[index - 1];
        // A relative tolerance with a small absolute floor, so an expected zero still allows float
        // rounding.
        EXPECT_NEAR(value, want, 1e-4 * std::abs(want) + 1e-6) << line;
        ++values;
    }
    // Every one of the 19 values must have been found in mbpoll's output.
    EXPECT_EQ(values, 19);
}

TEST_F(HostProgramTest, AMeterThatStopsAnsweringIsReportedAndRecoveredFrom) {
    // Each fault is written to the file the simulator reads. With "slow" each answer comes after
    // 2500 ms, well past the host's 1000 ms timeout.
    for (const char* fault : {"silent", "exception", "crc", "slow"}) {
        SCOPED_TRACE(fault);
        std::filesystem::remove(history_);
        const std::string fault_file = file("fault", fault);
        ChildProcess sim({kSim, "--fault-file", fault_file, "--slow-ms", "2500"});
        const auto path = sim.read_line(10s);
        ASSERT_TRUE(path.has_value());

        ChildProcess host(host_args({"--device", *path, "--timeout", "1000", "--interval", "0.1",
                                     "--rounds", "2", "--verbose"}));
        // At debug the plug-in's console lines go to standard error, beside the status lines.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Waits until the plug-in has reported two failed reads, polling standard output every 100
        // ms; no JSON line may appear meanwhile.
        while (count_of(host.error_text(), "\nSPModbus get error\n") < 2) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << host.error_text();
            const auto line = host.read_line(100ms);
            // The streamed message is evaluated only on failure, that is, only when line holds a
            // value, so dereferencing it is sound.
            ASSERT_FALSE(line.has_value()) << "a round completed while the meter failed: " << *line;
        }
        EXPECT_TRUE(history_rows(history_).empty());
        // Clearing the fault lets the two requested rounds complete, and --rounds 2 then ends the
        // program.
        file("fault", "none");
        ASSERT_EQ(host.wait(30s), 0) << host.error_text();
        EXPECT_EQ(json_lines(host.remaining_lines()).size(), 2u);
        EXPECT_EQ(history_rows(history_).size(), 2u);
        const std::string report = host.error_text();
        // The log must show the failure, the state before any data, and the later fresh rounds.
        EXPECT_NE(report.find("failed"), std::string::npos) << report;
        EXPECT_NE(report.find("data not ready"), std::string::npos) << report;
        EXPECT_NE(report.find("complete, data fresh"), std::string::npos) << report;
    }
}

// Every bad command line must end with its own exit code and a single "pondrel-host: " line, print
// nothing, and leave every history it touches byte for byte as it was.
TEST_F(HostProgramTest, BadInputFailsWithOneLineAndLeavesEveryHistoryAlone) {
    ASSERT_EQ(run_program(host_args({"--rounds", "1"}), 30s).code, 0);
    const std::string before = bytes_of(history_);
    ASSERT_FALSE(before.empty());

    // Histories that are not sound: a table without a column, damaged pages.
    const std::string no_column = dir_ + "/no-column.db";
    // A history table without the type_code column.
    execute_sql(no_column, "CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER, record BLOB)");
    const std::string damaged = dir_ + "/damaged.db";
    std::filesystem::copy_file(history_, damaged);
    // With the journal in DELETE mode there is no write-ahead file beside the copy, so the bytes
    // overwritten next are part of the database file itself.
    execute_sql(damaged, "PRAGMA journal_mode=DELETE");
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        // Writes 0x5a at every seventh byte from offset 4096 up to offset 8191.
        for (std::streamoff at = 4096; at < 2 * 4096; at += 7) {
            file.seekp(at);
            file.put('\x5a');
        }
    }
    // A named pipe, which the setting check must reject as not a regular file.
    const std::string fifo = dir_ + "/fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir_ + "/a-directory");

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
        // An empty value means there is no extra file to compare for that case.
        std::string kept = "";  // a file that must stay byte-identical
    };
    const std::string text_file = file("not-a-plugin.so", "plain text");
    // Exit codes by group: 2 for command-line errors, 3 for plug-ins, 4 for setting files, 5 for
    // devices and connections, 6 for histories.
    std::vector<Case> cases = {
        {{"--bogus"}, 2, "unknown option '--bogus'"},
        {{"--baud", "fast"}, 2, "--baud"},
        {{"--rounds", "0"}, 2, "--rounds"},
        {{"--interval", "-1"}, 2, "--interval"},
        {{"--parity", "X"}, 2, "--parity"},
        {{"--word-order", "ABDC"}, 2, "--word-order"},
        {{"--slave", "300"}, 2, "--slave"},
        {{"--rounds"}, 2, "--rounds needs a value"},
        {{"extra"}, 2, "unexpected argument"},
        {{"--tcp", ""}, 2, "--tcp"},
        {{"--rtu-over-tcp", "gateway"}, 2, "(HOST:PORT, with its port)"},
        {{"--tcp", "gateway:70000"}, 2, "--tcp"},
        {{"--device", "/dev/null", "--tcp", "gateway"}, 2, "give one of --device, --tcp and --rtu-over-tcp"},
        {{"--scan", "10-1"}, 2, "--scan"},
        {{"--once", "--rounds", "2"}, 2, "exclude each other"},
        {{"--format", "xml"}, 2, "--format"},
        {{"--data-bits", "9"}, 2, "--data-bits"},
        {{"--stop-bits", "3"}, 2, "--stop-bits"},
        {{"--max-failures", "0"}, 2, "--max-failures"},
        {{"--keep-days", "0"}, 2, "--keep-days"},
        {{"--metrics", "9100"}, 2, "--metrics must be HOST:PORT"},
        {{"--log-level", "loud"}, 2, "--log-level"},
        {{"--quiet", "--verbose"}, 2, "exclude each other"},
        {{"--tcp", "127.0.0.1:1"}, 5, "cannot connect to gateway 127.0.0.1:1"},
        {{"--plugin", dir_ + "/missing.so"}, 3, "cannot load plug-in"},
        {{"--plugin", text_file}, 3, "cannot load plug-in"},
        {{"--plugin", PONDREL_NO_ENTRY_PLUGIN}, 3, "has no get_providers"},
        {{"--plugin", PONDREL_FOREIGN_PLUGIN}, 3, "no serial-port device provider"},
        {{"--plugin", PONDREL_CREATE_NULL_PLUGIN}, 3, "could not create a device: it made none"},
        {{"--plugin", PONDREL_CREATE_THROWS_PLUGIN}, 3, "could not create a device: the meter driver is not licensed"},
        {{"--setting", dir_ + "/missing.json"}, 4, "cannot read setting file"},
        {{"--setting", file("broken.json", "{\"data_id\": ")}, 4, "invalid setting file"},
        {{"--setting", file("array.json", "[1]")}, 4, "not a JSON object"},
        {{"--setting", file("id.json", "{\"data_id\": -1}")}, 4, "data_id"},
        {{"--setting", file("mode.json", "{\"appSetting\": {\"b_mode\": [1]}}")}, 4, "refused setting file"},
        {{"--setting", file("deep.json", std::string(1001, '[') + std::string(1001, ']'))}, 4, "invalid setting file"},
        {{"--setting", file("deeper.json", "{\"a\":" + std::string(100000, '['))}, 4, "invalid setting file"},
        {{"--setting", file("trailing.json", "{\"data_id\": 2} {}")}, 4, "Extra non-whitespace"},
        {{"--setting", file("large.json", "{}" + std::string((1 << 20) + 1, ' '))}, 4, "larger than 1 MiB"},
        {{"--setting", "/dev/zero"}, 4, "/dev/zero is not a regular file"},
        {{"--setting", fifo}, 4, "is not a regular file"},
        {{"--device", dir_ + "/no-such-tty"}, 5, "cannot open serial device"},
        {{"--device", text_file}, 5, "cannot open serial device"},
        {{"--device", dir_ + "/a-directory"}, 5, "cannot open serial device"},
        {{"--history", file("not-a-database.db", std::string(4096, 'x'))}, 6, "not-a-database.db",
         dir_ + "/not-a-database.db"},
        {{"--history", "/proc/no-such-folder/history.db"}, 6, "history"},
        {{"--history", no_column}, 6, "has no column type_code", no_column},
        {{"--history", damaged}, 6, "damaged.db", damaged},
    };
    // An ARM build of a library: the wrong machine for this host.
    if (std::filesystem::exists("/usr/arm-linux-gnueabihf/lib/libm.so.6")) {
        // Added only where that foreign-architecture library exists.
        cases.push_back({{"--plugin", "/usr/arm-linux-gnueabihf/lib/libm.so.6"}, 3, "wrong ELF class"});
    }
    // File modes bind everyone but root.
    if (geteuid() != 0) {
        const std::string read_only = dir_ + "/read-only.db";
        std::filesystem::copy_file(history_, read_only);
        std::filesystem::permissions(read_only, std::filesystem::perms::owner_read);
        cases.push_back({{"--history", read_only}, 6, "read-only.db", read_only});
    }
    for (const Case& c : cases) {
        // The trace names the case by its first one or two arguments.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const std::string kept_before = c.kept.empty() ? "" : bytes_of(c.kept);
        // The case's arguments follow the base arguments, so each case adds to a run that would
        // otherwise be valid.
        auto args = host_args({"--rounds", "1"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_program(args, 30s);
        EXPECT_EQ(run.code, c.code);
        // rfind with position 0 matches only at the start, so this checks that standard error
        // begins with the prefix.
        EXPECT_EQ(run.errors.rfind("pondrel-host: ", 0), 0u) << run.errors;
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
        // Exactly one newline, so the failure is reported on a single line.
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_TRUE(run.lines.empty());
        // The shared history must be unchanged and must have no non-empty write-ahead file, even
        // when the case names another history.
        EXPECT_EQ(bytes_of(history_), before);
        EXPECT_FALSE(std::filesystem::exists(history_ + "-wal") &&
                     std::filesystem::file_size(history_ + "-wal") > 0);
        if (!c.kept.empty()) {
            EXPECT_EQ(bytes_of(c.kept), kept_before);
        }
    }
}

// Help goes to standard output, and its text must mention every option listed here.
TEST_F(HostProgramTest, HelpNamesEveryOption) {
    const auto run = run_program({kHost, "--help"}, 10s);
    EXPECT_EQ(run.code, 0);
    std::string text;
    for (const auto& line : run.lines) text += line + "\n";
    for (const char* option : {"--plugin", "--setting", "--device", "--tcp", "--rtu-over-tcp", "--baud", "--parity",
                               "--data-bits", "--stop-bits", "--slave", "--timeout", "--connect-pause",
                               "--request-pause", "--word-order", "--once", "--scan", "--rounds", "--max-failures",
                               "--interval", "--format", "--history", "--keep-days", "--metrics", "--log-level", "--quiet", "--verbose", "--help", "--version"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
}


// Kills or stops the simulator behind the link the host polls, restarts it, and expects exactly
// one "gone" and one "back" report and clean rounds throughout.
TEST_F(HostProgramTest, ALostSerialDeviceIsReopenedWhenItReturns) {
    // The meter program killed (its pseudo-terminal vanishes, the link stays
    // behind) or stopped (it removes its link), then started again.
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(history_);
        const std::string link = dir_ + "/meter";
        // Held through a unique_ptr so the simulator can be destroyed and a new one started on the
        // same link.
        auto sim = std::make_unique<ChildProcess>(std::vector<std::string>{kSim, "--round-seconds", "1", "--link", link});
        ASSERT_TRUE(sim->read_line(10s).has_value());
        ChildProcess host(host_args({"--device", link, "--timeout", "1000", "--interval", "0.1"}));
        ASSERT_EQ(snapshots_from(host, 2, 20s).size(), 2u) << host.error_text();

        sim->send_signal(signal);
        sim->wait(10s);
        // Destroys the stopped simulator's process object before the new one is started.
        sim.reset();
        ASSERT_TRUE(host.wait_for_error("serial device " + link + " is gone", 30s)) << host.error_text();
        sim = std::make_unique<ChildProcess>(std::vector<std::string>{kSim, "--round-seconds", "1", "--link", link});
        ASSERT_TRUE(sim->read_line(10s).has_value()) << sim->error_text();

        // After the simulator returns, three more rounds must come through without a restart of
        // the host.
        EXPECT_EQ(snapshots_from(host, 3, 20s).size(), 3u) << host.error_text();
        host.send_signal(SIGTERM);
        EXPECT_EQ(host.wait(10s), 0);
        const std::string report = host.error_text();
        // Each loss and each return must be reported once, not once per failed round.
        EXPECT_EQ(count_of(report, "serial device " + link + " is gone"), 1u) << report;
        EXPECT_EQ(count_of(report, "serial device " + link + " is back"), 1u) << report;
        EXPECT_TRUE(every_record_is_one_round(history_rows(history_), 200));
    }
}

// A second host on a device the first already holds must exit 5 within five seconds, naming the
// holding process, while the first keeps its rounds unbroken.
TEST_F(HostProgramTest, ASecondProgramOnTheSameDeviceFailsAtOnceAndTheFirstGoesOn) {
    ChildProcess sim({kSim, "--round-seconds", "1", "--link", dir_ + "/meter"});
    ASSERT_TRUE(sim.read_line(10s).has_value());
    ChildProcess first(host_args({"--device", dir_ + "/meter", "--interval", "0.1"}));
    ASSERT_EQ(snapshots_from(first, 1, 20s).size(), 1u) << first.error_text();

    const auto started = std::chrono::steady_clock::now();
    // A separate history, so the device is the only thing the two programs share.
    const auto second =
        run_program({kHost, "--history", dir_ + "/second.db", "--device", dir_ + "/meter", "--rounds", "3"}, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(second.code, 5);
    EXPECT_NE(second.errors.find("serial device " + dir_ + "/meter is in use by process"), std::string::npos)
        << second.errors;
    EXPECT_NE(second.errors.find("(pondrel-host)"), std::string::npos) << second.errors;

    ASSERT_EQ(snapshots_from(first, 3, 20s).size(), 3u) << first.error_text();
    first.send_signal(SIGTERM);
    EXPECT_EQ(first.wait(10s), 0);
    // The first program's rounds are the meter's rounds 1, 2, 3... undisturbed.
    const auto rows = history_rows(history_);
    ASSERT_GE(rows.size(), 4u);
    // With one-second meter rounds and a 0.1 s interval, row i must hold round i + 1, with no gap
    // and no repeat.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(holds_round(record_of(rows[i]), i + 1)) << i;
    // The second program's attempt must not have caused a single failed round in the first.
    EXPECT_EQ(first.error_text().find("failed"), std::string::npos) << first.error_text();
}

// Standard output must carry only strict JSON objects, one per line, and a failure to write it
// must end the program with its own code.
TEST_F(HostProgramTest, StandardOutputCarriesOnlyJsonLinesAndItsFailuresEndTheProgram) {
    const auto run = run_program(host_args({"--rounds", "3", "--interval", "0"}), 30s);
    ASSERT_EQ(run.code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 3u);
    for (const std::string& line : run.lines) {
        Json::CharReaderBuilder strict;
        // failIfExtra makes the reader reject anything after the first value on the line.
        strict["failIfExtra"] = true;
        Json::Value value;
        std::string errors;
        std::istringstream in(line);
        EXPECT_TRUE(Json::parseFromStream(strict, in, &value, &errors) && value.isObject()) << line;
    }
    EXPECT_EQ(run.errors.find("rvSize is 0"), std::string::npos);  // the plug-in's lines: only at debug

    struct Case {
        const char* shell;  // the program's command is $0
        int code;
        const char* says;
    };
    // $0 is "bash" and "$@" is the host's command. In the first case head closes the pipe after
    // one line and the host must exit 0, read from PIPESTATUS; in the second, /dev/full fails each
    // write with ENOSPC, which gives exit 7.
    const Case cases[] = {
        {"\"$@\" --interval 0.2 | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}", 0, ""},
        {"\"$@\" --rounds 3 > /dev/full", 7, "pondrel-host: cannot write to standard output: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell);
        std::vector<std::string> args = {"bash", "-c", c.shell, "bash"};
        for (const std::string& a : host_args({})) args.push_back(a);
        const auto started = std::chrono::steady_clock::now();
        const auto piped = run_program(args, 20s);
        // Neither case may keep running: the host ends within five seconds of the broken pipe or
        // the failed write.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(piped.code, c.code) << piped.errors;
        // The first case's empty text is found in any output, so only its exit code is checked.
        EXPECT_NE(piped.errors.find(c.says), std::string::npos) << piped.errors;
    }
}

TEST_F(HostProgramTest, ALockedHistoryNeitherStopsPollingNorLosesARound) {
    ASSERT_EQ(run_program(host_args({"--rounds", "1"}), 30s).code, 0);
    // The history is removed, so all 25 rows checked below come from the next run.
    std::filesystem::remove(history_);
    ChildProcess host(host_args({"--rounds", "25", "--interval", "0.1"}));
    ASSERT_EQ(snapshots_from(host, 2, 20s).size(), 2u) << host.error_text();
    {
        // Another writer holds the history until the program says it keeps
        // rounds in its journal, and while it goes on polling.
        const WriteLock other(history_);
        ASSERT_TRUE(other.locked());
        EXPECT_TRUE(host.wait_for_error("database is locked; keeping rounds in journal ", 20s)) << host.error_text();
        EXPECT_EQ(snapshots_from(host, 4, 20s).size(), 4u) << host.error_text();
    }
    ASSERT_EQ(host.wait(60s), 0) << host.error_text();
    const auto rows = history_rows(history_);
    // All 25 rounds are stored in order once the lock goes, none of them lost or repeated.
    ASSERT_EQ(rows.size(), 25u);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(holds_round(record_of(rows[i]), i + 1, 0.1)) << i;
    const std::string report = host.error_text();
    // The change into journal mode and the change back must each be reported once.
    EXPECT_EQ(count_of(report, "database is locked; keeping rounds in journal "), 1u) << report;
    EXPECT_EQ(count_of(report, "takes records again"), 1u) << report;

    // Still locked when the last round is done: the program waits for the
    // history as long as at start-up before it ends, then stores them all.
    ChildProcess last(host_args({"--rounds", "3", "--interval", "0.3"}));
    ASSERT_EQ(snapshots_from(last, 1, 20s).size(), 1u) << last.error_text();
    WriteLock other(history_);
    ASSERT_TRUE(other.locked());
    EXPECT_EQ(snapshots_from(last, 2, 20s).size(), 2u) << last.error_text();
    std::this_thread::sleep_for(1s);
    other.release();
    EXPECT_EQ(last.wait(20s), 0) << last.error_text();
    EXPECT_EQ(history_rows(history_).size(), 28u);
}

// While waiting at start-up for a locked history, SIGTERM must end the program with 0 and a
// message, not with the lock failure.
TEST_F(HostProgramTest, AStopWhileWaitingForALockedHistoryAtStartEndsAtOnce) {
    ASSERT_EQ(run_program(host_args({"--rounds", "1"}), 30s).code, 0);
    WriteLock other(history_);
    ASSERT_TRUE(other.locked());
    ChildProcess host(host_args({"--rounds", "3"}));
    ASSERT_TRUE(host.wait_for_error("is held by another writer; waiting up to 5 s for it", 30s)) << host.error_text();
    host.send_signal(SIGTERM);
    // Had the stop not ended the wait, the start would have failed on the lock (exit 6).
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
    EXPECT_NE(host.error_text().find("stopped while waiting for history"), std::string::npos) << host.error_text();
}

TEST_F(HostProgramTest, AKillWhileTheHistoryIsLockedLosesNoPrintedRound) {
    ChildProcess sim({kSim, "--round-seconds", "1", "--link", dir_ + "/meter"});
    ASSERT_TRUE(sim.read_line(10s).has_value());
    // Host arguments with --device pointing at the simulator's link put in front.
    const auto args = [&](std::vector<std::string> more) {
        more.insert(more.begin(), {"--device", dir_ + "/meter"});
        return host_args(more);
    };
    ASSERT_EQ(run_program(args({"--rounds", "1"}), 30s).code, 0);
    // The first run stored one round; the killed run below prints 2 + 8 = 10 more.
    std::size_t printed = 1;
    {
        ChildProcess host(args({"--interval", "0.1"}));
        ASSERT_EQ(snapshots_from(host, 2, 20s).size(), 2u) << host.error_text();
        WriteLock other(history_);
        ASSERT_TRUE(other.locked());
        // Eight rounds printed while the history is locked, so they exist only in the journal when
        // SIGKILL arrives.
        ASSERT_EQ(snapshots_from(host, 8, 20s).size(), 8u) << host.error_text();
        host.send_signal(SIGKILL);
        host.wait(10s);
        printed += 10;
    }
    // The next start stores what the journal kept first, in order, once.
    const auto again = run_program(args({"--rounds", "1"}), 30s);
    ASSERT_EQ(again.code, 0) << again.errors;
    // The next start must report the rounds it took from the journal.
    EXPECT_NE(again.errors.find("completed rounds in journal"), std::string::npos) << again.errors;
    // The simulator moves on to its next round when a round's first block is
    // read: a round the kill cut short is never stored and the next start
    // reads a later one. So the printed rounds are the first rows, one each
    // and in order, and every row after them holds a later round than the one
    // before it.
    const auto rows = history_rows(history_);
    // All printed rounds plus the round this start polls.
    ASSERT_GE(rows.size(), printed + 1);
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Pondrel_Data_t record = record_of(rows[i]);
        if (i < printed) {
            EXPECT_TRUE(holds_round(record, i + 1)) << "printed round " << i + 1 << " is not row " << i;
            last = i + 1;
            continue;
        }
        // Looks up to five rounds ahead for the round this row holds. With last = 11 it tries
        // rounds 12 through 16.
        std::uint64_t round = last + 1;
        while (round <= last + 5 && !holds_round(record, round)) ++round;
        EXPECT_LE(round, last + 5) << "row " << i << " holds no round after " << last;
        last = round;
    }
}

// After a failure that overran its periods, the host must not poll faster to catch up on the
// periods it missed.
TEST_F(HostProgramTest, MissedPeriodsAreSkippedNotMadeUp) {
    const std::string fault = file("fault", "silent");
    ChildProcess sim({kSim, "--fault-file", fault});
    const auto path = sim.read_line(10s);
    ASSERT_TRUE(path.has_value());
    ChildProcess host(host_args({"--device", *path, "--timeout", "1000", "--interval", "0.2"}));
    // A failed round waits out its timeout: it overruns its 0.2 s period.
    ASSERT_TRUE(host.wait_for_error("failed", 30s)) << host.error_text();
    file("fault", "none");
    const auto answering = std::chrono::steady_clock::now();
    // Periods are kept, never made up: however late the rounds are read, no
    // more can have been done than periods have begun since the meter
    // answers again (one more for a round begun just before).
    int rounds = 0;
    while (rounds < 8) {
        const auto line = host.read_line(20s);
        ASSERT_TRUE(line.has_value()) << host.error_text();
        if (line->empty() || (*line)[0] != '{') continue;
        ++rounds;
        const double periods = std::chrono::duration<double>(std::chrono::steady_clock::now() - answering).count() / 0.2;
        // For example, one second after the meter answers again there have been 5 periods, so at
        // most 7 rounds are allowed.
        EXPECT_LE(rounds, periods + 2) << "round " << rounds << " after " << periods << " periods";
    }
}

// A record is stored while the meter answers, then the meter goes silent. The next host restores
// that record but must report it as restored, not fresh.
TEST_F(HostProgramTest, RestoredReadingsAreNotReportedAsFresh) {
    // The meter answered once on this line; now it is silent.
    const std::string fault = file("fault", "");
    ChildProcess sim({kSim, "--fault-file", fault, "--link", dir_ + "/meter"});
    ASSERT_TRUE(sim.read_line(10s).has_value());
    ASSERT_EQ(run_program(host_args({"--device", dir_ + "/meter", "--rounds", "1"}), 30s).code, 0);
    file("fault", "silent");
    ChildProcess host(host_args({"--device", dir_ + "/meter", "--timeout", "1000", "--interval", "0.1"}));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls standard error every 100 ms for up to 20 s until a failure has been reported.
    while (host.error_text().find("failed") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    host.send_signal(SIGTERM);
    host.wait(10s);
    EXPECT_NE(host.error_text().find("round 1 failed (Connection timed out), data restored, no round yet"),
              std::string::npos)
        << host.error_text();
}

// Each answer comes at 1500 ms, inside the 2000 ms timeout, so rounds succeed but are slow;
// SIGTERM must not wait for the whole round.
TEST_F(HostProgramTest, StopsWithinAboutOneResponseTimeoutOfSigterm) {
    // Each request is answered just inside the timeout: a round takes four.
    ChildProcess sim({kSim, "--fault", "slow", "--slow-ms", "1500"});
    const auto path = sim.read_line(10s);
    ASSERT_TRUE(path.has_value());
    ChildProcess host(host_args({"--device", *path, "--timeout", "2000"}));
    // Waits for the status line saying polling has begun, so the signal comes while requests are
    // under way.
    ASSERT_TRUE(host.wait_for_error("; polling ", 30s)) << host.error_text();
    const auto signalled = std::chrono::steady_clock::now();
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(20s), 0) << host.error_text();
    // Within the request under way (at most 2 s), not the round's four (6 s).
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
}

TEST_F(HostProgramTest, ANewHistoryAndItsFoldersArePrivate) {
    // With umask 022 a new file would normally be readable by group and others. The host must
    // still create 0700 folders and a 0600 file; the old umask is put back right after the run.
    const mode_t old = umask(022);
    const std::string history = dir_ + "/state/pondrel/history.db";
    const auto run = run_program({kHost, "--history", history, "--rounds", "1"}, 30s);
    umask(old);
    ASSERT_EQ(run.code, 0) << run.errors;
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(dir_ + "/state").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir_ + "/state/pondrel").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(history).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A plug-in named without a folder is loaded from the working directory, and the host reports the
// path as ./pondrel.so.
TEST_F(HostProgramTest, APlugInNamedWithoutAFolderIsTheFileHere) {
    const std::string plugin = dir_ + "/pondrel.so";
    std::filesystem::copy_file(PONDREL_PLUGIN_FILE, plugin);
    // The shell's $1 is the directory and $2 the host. cd first, so the bare names of both the
    // history and the plug-in are resolved there.
    const auto run = run_program({"bash", "-c", "cd \"$1\" && exec \"$2\" --history history.db --plugin pondrel.so --rounds 1",
                                  "bash", dir_, kHost},
                                 30s);
    EXPECT_EQ(run.code, 0) << run.errors;
    EXPECT_NE(run.errors.find("loaded plug-in ./pondrel.so"), std::string::npos) << run.errors;
}

namespace {

// A 2 MB filesystem of its own at `path` for as long as this lives (root
// only: mounted() is false where it cannot be made).
struct SmallFilesystem {
    explicit SmallFilesystem(const std::string& where) : path(where) {
        std::filesystem::create_directory(path);
        // mounted is true only when running as root and the tmpfs mount succeeds. Otherwise the
        // directory stays an ordinary folder.
        mounted = geteuid() == 0 && run_program({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", path}, 10s).code == 0;
    }
    ~SmallFilesystem() {
        // Unmounts only what this object mounted.
        if (mounted) run_program({"umount", path}, 10s);
    }
    // Takes what space is left.
    void fill() const { run_program({"dd", "if=/dev/zero", "of=" + path + "/filler", "bs=64k"}, 20s); }
    void free() const { std::filesystem::remove(path + "/filler"); }
    std::string path;
    bool mounted = false;
};

}  // namespace

// With a 2 MB filesystem filled while the host runs, rounds go to the journal. After a SIGKILL and
// free space again, the next start must store every printed round in order.
TEST_F(HostProgramTest, AKillWhileTheDiskIsFullLosesNoPrintedRound) {
    const SmallFilesystem small(dir_ + "/small");
    if (!small.mounted) GTEST_SKIP() << "no filesystem of its own can be mounted here";
    Meter meter({});
    const std::vector<std::string> args = {kHost, "--history", small.path + "/history.db", "--device", meter.path};
    std::size_t printed = 0;
    {
        ChildProcess host({args[0], args[1], args[2], args[3], args[4], "--interval", "0.2"});
        printed += snapshots_from(host, 3, 20s).size();
        ASSERT_EQ(printed, 3u) << host.error_text();
        small.fill();
        ASSERT_TRUE(host.wait_for_error("keeping rounds", 30s)) << host.error_text();
        // Rounds completed while the disk is full, then a kill.
        printed += snapshots_from(host, 10, 20s).size();
        host.send_signal(SIGKILL);
        host.wait(10s);
    }
    small.free();
    const auto again = run_program({args[0], args[1], args[2], args[3], args[4], "--rounds", "1"}, 60s);
    ASSERT_EQ(again.code, 0) << again.errors;
    EXPECT_NE(again.errors.find("completed rounds in journal"), std::string::npos) << again.errors;
    const auto rows = history_rows(small.path + "/history.db");
    ASSERT_GE(rows.size(), printed + 1);
    // Row i must hold round i + 1: the journalled rounds come first, then the new one, with no gap
    // and no repeat.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(holds_round(record_of(rows[i]), i + 1)) << i;
}

// Fills the small filesystem while the host runs, frees it, and expects the host to report both
// changes and end with 0.
TEST_F(HostProgramTest, AFullDiskIsRecoveredFromWhenSpaceReturns) {
    const SmallFilesystem small(dir_ + "/small");
    if (!small.mounted) GTEST_SKIP() << "no filesystem of its own can be mounted here";
    const std::string history = small.path + "/history.db";
    {
        ChildProcess host({kHost, "--history", history, "--interval", "0.2"});
        ASSERT_EQ(snapshots_from(host, 3, 20s).size(), 3u) << host.error_text();
        // Fill what is left, then wait for the history to say it is full.
        small.fill();
        EXPECT_TRUE(host.wait_for_error("keeping rounds", 30s)) << host.error_text();
        small.free();
        EXPECT_TRUE(host.wait_for_error("takes records again", 30s)) << host.error_text();
        host.send_signal(SIGTERM);
        EXPECT_EQ(host.wait(20s), 0) << host.error_text();
    }
    // Every round in order, none twice (the meter counts its rounds).
    const auto rows = history_rows(history);
    EXPECT_GE(rows.size(), 5u);
    // Every stored round in order at the 0.2 s interval, including those kept while the disk was
    // full.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(holds_round(record_of(rows[i]), i + 1, 0.2)) << i;
}
