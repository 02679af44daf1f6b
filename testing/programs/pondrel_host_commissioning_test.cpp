// Commissioning a meter with pondrel-host, end to end against the simulated
// meter: the one-shot check, word order and address detection, gateways and
// the readable view.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "host_program_fixture.h"

using namespace pondrel;

using namespace host_programs;

namespace {

class CommissioningTest : public HostProgramTest {};

}  // namespace

// Each case runs one --once check. A good read exits 0 and prints one JSON line. Every failure
// exits 8, names the likely cause on standard error and prints no JSON.
TEST_F(CommissioningTest, OnceChecksTheMeterAndNamesTheLikelyCauses) {
    Meter good({"--slave", "7"});
    Meter silent({"--fault", "silent"});
    Meter exception({"--fault", "exception"});
    Meter crc({"--fault", "crc"});
    struct Case {
        const char* name;
        std::string device;
        std::string slave;
        int code;
        std::string says;
    };
    // The silent meter is read at slave 1, so the message names slave 1 and that meter's path. The
    // wrong-address case asks for slave 5 on the meter that answers only at 7.
    const Case cases[] = {
        {"good meter", good.path, "7", 0, "round 1 complete"},
        {"silent meter", silent.path, "1", 8, "no answer from slave 1 on " + silent.path},
        {"wrong address", good.path, "5", 8, "check the slave address, baud rate, parity and wiring"},
        {"exception replies", exception.path, "1", 8, "check that the meter has this register map"},
        {"CRC errors", crc.path, "1", 8, "check the baud rate and parity, and the line for noise"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        const auto run = run_program(host_args({"--device", c.device, "--slave", c.slave, "--timeout", "1000", "--once"}), 30s);
        // The bound is four times the 1000 ms timeout given, plus 5 s of slack, so a failing check
        // must not keep retrying.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4 * 1000ms + 5s);
        EXPECT_EQ(run.code, c.code) << run.errors;
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
        // A successful round prints exactly one JSON line, and a failed one prints none.
        EXPECT_EQ(json_lines(run.lines).size(), c.code == 0 ? 1u : 0u);
        if (c.code != 0) {
            // The failure is reported once, not once per attempt.
            EXPECT_EQ(count_of(run.errors, "pondrel-host: the round failed: "), 1u) << run.errors;
        }
    }

    // --max-failures gives up after that many failed rounds in a row.
    const auto run = run_program(
        host_args({"--device", silent.path, "--timeout", "1000", "--interval", "0", "--max-failures", "3"}), 30s);
    // Without --once the program polls with no pause until the third failed round in a row. It
    // then exits with the same code 8 as a failed --once.
    EXPECT_EQ(run.code, 8);
    EXPECT_NE(run.errors.find("gave up after 3 failed rounds in a row: no answer from slave 1"), std::string::npos)
        << run.errors;
    // One line when the state changes, not one a round.
    EXPECT_EQ(count_of(run.errors, "failed (Connection timed out)"), 1u) << run.errors;
}

TEST_F(CommissioningTest, AutoWordOrderFindsTheMetersOrderOrRefuses) {
    for (const char* order : {"ABCD", "CDAB", "BADC", "DCBA"}) {
        SCOPED_TRACE(order);
        // The history is cleared for each order, so the single row checked below is this run's
        // own.
        std::filesystem::remove(history_);
        Meter meter({"--word-order", order});
        const auto run = run_program(host_args({"--device", meter.path, "--word-order", "auto", "--once"}), 30s);
        ASSERT_EQ(run.code, 0) << run.errors;
        // Detection reports the order it chose, followed by the voltage that order gives.
        EXPECT_NE(run.errors.find(std::string("word order ") + order + " (voltage "), std::string::npos) << run.errors;
        const auto rows = history_rows(history_);
        ASSERT_EQ(rows.size(), 1u);
        // The order found reads the meter's second round (the detection read its first).
        EXPECT_TRUE(holds_round(record_of(rows[0]), 2));
    }
    Meter absurd({"--fault", "absurd"});
    const auto run = run_program(host_args({"--device", absurd.path, "--word-order", "auto", "--once"}), 30s);
    // The meter's values are implausible in every order, so auto detection refuses with exit 9 and
    // writes nothing to standard output.
    EXPECT_EQ(run.code, 9);
    EXPECT_NE(run.errors.find("no word order gives a voltage from 50 to 500 V"), std::string::npos) << run.errors;
    EXPECT_TRUE(run.lines.empty());
}

TEST_F(CommissioningTest, ScanFindsExactlyTheAddressesThatAnswer) {
    // A second for each address, beyond a busy machine's delays.
    Meter meters({"--slave", "3,7", "--word-order", "CDAB"});
    // Ten addresses at a 1000 ms timeout each can take about 10 s, so the run gets 60 s.
    const auto run = run_program({kHost, "--device", meters.path, "--timeout", "1000", "--scan", "1-10"}, 60s);
    EXPECT_EQ(run.code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 2u) << run.errors;
    // rfind with position 0 only matches at the start, so this tests that the line begins with the
    // given text.
    EXPECT_EQ(run.lines[0].rfind("slave 3: word order CDAB, voltage ", 0), 0u) << run.lines[0];
    EXPECT_EQ(run.lines[1].rfind("slave 7: word order CDAB, voltage ", 0), 0u) << run.lines[1];
    EXPECT_NE(run.errors.find("scanned 1 to 10 on " + meters.path + ": 10 addresses tried, 2 answered"),
              std::string::npos)
        << run.errors;

    // A slave that answers late neither hides the next nor is counted for it.
    Meter slow({"--slave", "4,5", "--fault", "4=slow", "--slow-ms", "1500"});
    // Slave 4 answers after 1500 ms, past the 1000 ms timeout. Its late reply arrives while slave
    // 5 is being asked and must not be taken for slave 5's.
    const auto behind = run_program({kHost, "--device", slow.path, "--timeout", "1000", "--scan", "4-5"}, 30s);
    EXPECT_EQ(behind.code, 0) << behind.errors;
    ASSERT_EQ(behind.lines.size(), 1u) << behind.errors;
    EXPECT_EQ(behind.lines[0].rfind("slave 5: word order ABCD", 0), 0u) << behind.lines[0];

    // The same meters answer only at 3 and 7, so 4 to 6 finds nothing. That is exit 8 with no
    // lines.
    const auto none = run_program({kHost, "--device", meters.path, "--timeout", "1000", "--scan", "4-6"}, 30s);
    EXPECT_EQ(none.code, 8);
    EXPECT_TRUE(none.lines.empty());
    EXPECT_NE(none.errors.find("no slave from 4 to 6 answered"), std::string::npos) << none.errors;

    // Another master sees the same bus: a request for a missing meter does
    // not stop the meter that is there from answering.
    const auto read = run_program({"mbpoll", "-m", "rtu", "-a", "6,7", "-b", "9600", "-P", "none", "-t", "4:float",
                                   "-0", "-r", "100", "-c", "1", "-1", "-o", "0.5", meters.path},
                                  30s);
    // mbpoll's output is joined so that the searches below can match across lines.
    std::string text;
    for (const auto& line : read.lines) text += line + "\n";
    // Slave 6 does not exist and times out after mbpoll's 0.5 s, yet slave 7 must still be polled
    // and return register 100.
    EXPECT_NE(text.find("Polling slave 7"), std::string::npos) << text << read.errors;
    EXPECT_NE(text.find("[100]:"), std::string::npos) << text << read.errors;
}

TEST_F(CommissioningTest, GatewaysGiveTheSameNumbersAsTheSerialLine) {
    // Each way starts from a fresh meter, so each reads the meter's first round.
    std::vector<double> serial;
    {
        Meter meter({});
        const auto run = run_program(host_args({"--device", meter.path, "--timeout", "5000", "--once"}), 30s);
        ASSERT_EQ(run.code, 0) << run.errors;
        serial = numbers_of(run.lines);
        // These 55 numbers from the serial line are the reference each gateway must reproduce
        // exactly.
        ASSERT_EQ(serial.size(), 55u);
    }
    struct Way {
        const char* name;
        std::vector<std::string> gateway;  // %DEVICE% and %PORT% filled in
        std::string option;
        const char* listening;  // what the gateway says, on standard output or error, once it listens
    };
    const Way ways[] = {
        {"Modbus TCP (pymodbus)", {"/usr/bin/python3", PONDREL_TCP_GATEWAY, "%DEVICE%", "%PORT%"}, "--tcp", "ready"},
        {"RTU over TCP (socat)",
         {"socat", "-d", "-d", "TCP-LISTEN:%PORT%,bind=127.0.0.1,reuseaddr", "FILE:%DEVICE%,raw,echo=0"},
         "--rtu-over-tcp", "listening on"},
    };
    // The base port is derived from the process id to keep parallel runs apart, and it is bumped
    // before each way. For example, pid 12345 gives base 32345, so the ways use 32346 and 32347.
    int port = 20000 + static_cast<int>(getpid() % 20000);
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ++port;
        Meter meter({});
        std::vector<std::string> args;
        for (std::string arg : way.gateway) {
            // Only the first occurrence of each placeholder in an argument is replaced.
            for (const auto& [name, value] : {std::pair<std::string, std::string>{"%DEVICE%", meter.path},
                                              std::pair<std::string, std::string>{"%PORT%", std::to_string(port)}}) {
                const auto at = arg.find(name);
                if (at != std::string::npos) arg.replace(at, name.size(), value);
            }
            args.push_back(arg);
        }
        ChildProcess gateway(args);
        // Once it listens (a busy machine starts Python slowly).
        if (way.option == "--tcp") {
            // The Python gateway prints its readiness as its first line on standard output. socat
            // with -d -d reports listening on standard error.
            ASSERT_EQ(gateway.read_line(60s).value_or(""), way.listening) << gateway.error_text();
        } else {
            ASSERT_TRUE(gateway.wait_for_error(way.listening, 60s)) << gateway.error_text();
        }
        // A busy machine may hold a reply through the gateway a while: seconds, not the default half.
        const auto run =
            run_program(host_args({way.option, "127.0.0.1:" + std::to_string(port), "--timeout", "10000", "--once"}), 60s);
        ASSERT_EQ(run.code, 0) << run.errors << gateway.error_text();
        // Equality is exact, because each fresh meter's first round is the same as the serial
        // reference's.
        EXPECT_EQ(numbers_of(run.lines), serial);
    }
}

TEST_F(CommissioningTest, TheTableShowsCircuitsInOrderWithUnits) {
    const auto run = run_program(host_args({"--rounds", "1", "--format", "table"}), 30s);
    ASSERT_EQ(run.code, 0) << run.errors;
    ASSERT_GE(run.lines.size(), 21u);
    EXPECT_EQ(run.lines[1].rfind("voltage ", 0), 0u);
    EXPECT_NE(run.lines[1].find(" V"), std::string::npos);
    EXPECT_EQ(run.lines[2], "circuit   current A     power W  energy kWh");
    // The table must match the simulated meter model's first round.
    const MeterReadings m = readings_at(1);
    for (int n = 1; n <= 18; ++n) {
        SCOPED_TRACE(n);
        int circuit = 0;
        double current = 0, power = 0, energy = 0;
        ASSERT_EQ(std::sscanf(run.lines[2 + static_cast<std::size_t>(n)].c_str(), "%d %lf %lf %lf", &circuit, &current,
                              &power, &energy),
                  4);
        EXPECT_EQ(circuit, n);
        EXPECT_NEAR(current, m.current[n - 1], 0.0005);
        EXPECT_NEAR(power, m.power[n - 1], 0.0005);
        EXPECT_NEAR(energy, m.energy[n - 1], 0.0005);
    }
}

TEST_F(CommissioningTest, ChecksStoppedOrUnableToWriteSaySoInTheirExitCode) {
    // The meter is silent, so --once waits out its timeouts and the scan crawls through its
    // addresses. Both leave time for the signal to arrive mid-run.
    Meter meters({"--slave", "3", "--fault", "silent"});
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* begun;  // the line that says polling or scanning began
        int code;
        const char* says;
    } cases[] = {
        {"--once stopped", {"--device", meters.path, "--timeout", "2000", "--once"}, "; polling ", 130,
         "interrupted: 0 of 1 meters answered once"},
        {"--scan stopped", {"--device", meters.path, "--timeout", "1000", "--scan", "1-247"}, "scanning 1 to 247 on ", 130,
         "scan interrupted at slave "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = host_args(c.args);
        ChildProcess host(args);
        // Stopped once it polls or scans (its handlers are installed before).
        ASSERT_TRUE(host.wait_for_error(c.begun, 30s)) << host.error_text();
        host.send_signal(SIGINT);
        // 130 is 128 plus SIGINT's number 2.
        EXPECT_EQ(host.wait(30s), c.code) << host.error_text();
        EXPECT_NE(host.error_text().find(c.says), std::string::npos) << host.error_text();
    }
    // A scan's findings that cannot be written end it as polling's would.
    Meter answering({"--slave", "2"});
    // Writes to /dev/full fail with ENOSPC. The scan finds slave 2 and fails when it writes its
    // line, which ends in exit 7.
    const auto full = run_program({"bash", "-c", std::string(kHost) + " --device " + answering.path + " --scan 1-3 > /dev/full"}, 30s);
    EXPECT_EQ(full.code, 7) << full.errors;
    EXPECT_NE(full.errors.find("cannot write to standard output: No space left on device"), std::string::npos)
        << full.errors;
}

TEST_F(CommissioningTest, ChecksStoreNothingUnlessAskedAndDataIdsAreChosen) {
    const std::string state = dir_ + "/state";
    // With XDG_STATE_HOME set to `state`, this is where the default history file lands.
    const std::string kept = state + "/pondrel/history.db";
    // The setting fixes data_id 3, which --data-id may repeat but not contradict.
    const std::string setting = file("setting.json", "{\"data_id\": 3}");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::optional<std::uint32_t> stored_data_id;  // none: no history file
    } cases[] = {
        {"--once alone", {"--once"}, 0, std::nullopt},
        {"--once with --history", {"--once", "--history", kept}, 0, 1},
        {"--no-history", {"--rounds", "1", "--no-history"}, 0, std::nullopt},
        {"--data-id", {"--rounds", "1", "--data-id", "7"}, 0, 7},
        {"--data-id equal to the setting's", {"--rounds", "1", "--data-id", "3", "--setting", setting}, 0, 3},
        {"--data-id against the setting's", {"--rounds", "1", "--data-id", "4", "--setting", setting}, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the state directory makes the existence check reflect this run alone.
        std::filesystem::remove_all(state);
        // env sets the state directory only for the child, so the test's own environment stays
        // untouched.
        std::vector<std::string> args = {"env", "XDG_STATE_HOME=" + state, kHost};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_program(args, 30s);
        EXPECT_EQ(run.code, c.code) << run.errors;
        // The history file exists exactly when a data id is expected. A conflicting --data-id
        // exits 2 before storing anything.
        EXPECT_EQ(std::filesystem::exists(kept), c.stored_data_id.has_value()) << run.errors;
        if (c.stored_data_id) {
            const auto rows = history_rows(kept);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].data_id, *c.stored_data_id);
        }
    }
}

TEST_F(CommissioningTest, OnceSaysWhatIsWrongAndWhatToTry) {
    // Exit 0 only for plausible readings; else the values and the likely
    // cause. Hints point the right way.
    Meter cdab({"--word-order", "CDAB"});
    Meter absurd({"--fault", "absurd"});
    // Listening on port 0 lets the system pick a free port, and the simulator prints its address
    // as its first line.
    ChildProcess tcp({kSim, "--tcp-listen", "0"});
    const auto tcp_address = tcp.read_line(10s);
    ChildProcess rtu({kSim, "--rtu-over-tcp-listen", "0"});
    const auto rtu_address = rtu.read_line(10s);
    ASSERT_TRUE(tcp_address && rtu_address);
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        // For the success case this is empty, and find("") always returns 0, so only the exit code
        // is checked there.
        const char* says;
    } cases[] = {
        {"the meter's order", {"--device", cdab.path, "--word-order", "CDAB", "--once"}, 0, ""},
        {"another order", {"--device", cdab.path, "--word-order", "ABCD", "--once"}, 8,
         "; likely the word order: CDAB gives "},
        {"no number at all", {"--device", absurd.path, "--word-order", "ABCD", "--once"}, 8,
         "implausible readings: voltage nan V"},
        {"RTU framing to a Modbus TCP gateway", {"--rtu-over-tcp", *tcp_address, "--timeout", "1000", "--once"}, 8,
         "speaks Modbus TCP instead (--tcp)"},
        {"Modbus TCP to an RTU gateway", {"--tcp", *rtu_address, "--timeout", "1000", "--once"}, 8,
         "(--rtu-over-tcp"},
        {"a name that does not resolve", {"--tcp", "no-such-gateway.invalid:502", "--once"}, 5,
         "the host name no-such-gateway.invalid does not resolve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_program(host_args(c.args), 30s);
        EXPECT_EQ(run.code, c.code) << run.errors;
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    }
}

TEST_F(CommissioningTest, OnATerminalTheTableShowsAgeStalenessAndTheStatusBeneath) {
    // The simulator reads its fault from this file. Rewriting it later silences the meter while
    // the program is running.
    const std::string fault = file("fault", "none");
    ChildProcess sim({kSim, "--fault-file", fault, "--link", dir_ + "/meter"});
    // The simulator's first line shows the link at dir_/meter exists before the program opens it.
    ASSERT_TRUE(sim.read_line(10s).has_value());
    // script(1) gives the program a terminal; what it draws comes out here.
    ChildProcess screen({"script", "-qfec",
                         std::string(kHost) + " --history " + history_ + " --device " + dir_ +
                             "/meter --timeout 1000 --interval 0.5 --format table",
                         "/dev/null"});
    // wait_for reads lines for up to 20 s, 200 ms at a time. It consumes what it reads, so the
    // texts must be awaited in the order they appear.
    const auto wait_for = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = screen.read_line(200ms);
            if (line && line->find(text) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(wait_for("last round 0 s ago")) << screen.error_text();
    EXPECT_TRUE(wait_for("pondrel-host: round 1 complete, data fresh")) << "the status line under the table";
    file("fault", "silent");
    // With a 0.5 s interval, a silent meter soon leaves the data older than one interval, and the
    // table marks it stale.
    EXPECT_TRUE(wait_for("STALE: no round within its 0.5 s interval"));
    screen.send_signal(SIGTERM);
    screen.wait(10s);
}
