// pondrel-host serving its meters read-only over Modbus to other systems:
// mbpoll, pymodbus (sync, async, RTU frames) and libmodbus read through it
// what the simulated meters hold, each answer one whole round; a reload
// moves or removes a unit while clients read; a silent meter is refused.
#include <modbus/modbus.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "host_program_fixture.h"
#include "loopback_listener.h"

using namespace host_programs;

namespace {

std::string free_port() { return std::to_string(testing_support::free_loopback_port()); }

using Registers = std::vector<std::uint16_t>;

// Every round of the simulated meters' slaves 1 and 2 up to `rounds`, by
// the 110 registers (ABCD) it is served as: which slave and round.
class RoundsServed {
public:
    explicit RoundsServed(std::uint64_t rounds) {
        for (const int slave : {1, 2}) {
            MeterModel model(slave);
            while (model.round() < rounds) {
                const MeterReadings& m = model.advance(1.0);
                std::uint16_t registers[kMeterRegisterCount];
                readings_to_registers(m, WordOrder::ABCD, registers);
                rounds_.emplace(Registers(registers, registers + kMeterRegisterCount),
                                std::make_pair(slave, model.round()));
            }
        }
    }
    // The slave whose round the registers are, or 0 for none (parts of two rounds).
    int slave_of(const Registers& registers) const {
        const auto found = rounds_.find(registers);
        return found == rounds_.end() ? 0 : found->second.first;
    }

private:
    std::map<Registers, std::pair<int, std::uint64_t>> rounds_;
};

// A libmodbus client of unit `unit` on loopback `port`.
struct Client {
    Client(const std::string& port, int unit) : context(modbus_new_tcp("127.0.0.1", std::stoi(port))) {
        modbus_set_response_timeout(context, 10, 0);
        modbus_set_slave(context, unit);
        connected = modbus_connect(context) == 0;
    }
    ~Client() {
        modbus_close(context);
        modbus_free(context);
    }
    // All 110 registers, or nothing with errno set.
    std::optional<Registers> read_all() {
        Registers registers(kMeterRegisterCount);
        if (modbus_read_registers(context, kMeterFirstRegister, kMeterRegisterCount, registers.data()) !=
            kMeterRegisterCount) {
            return std::nullopt;
        }
        return registers;
    }
    modbus_t* context;
    bool connected = false;
};

class ModbusServerTest : public HostProgramTest {
protected:
    // One line `path`, meters m1 (slave 1) and m2 (slave 2), `more` after them.
    std::string site(const std::string& path, const std::string& more, const std::string& m2_keys = "") {
        return file("site.toml", "[site]\nname = \"hall\"\n[history]\nfile = \"" + history_ + "\"\n[[line]]\nname = \"bus\"\ndevice = \"" + path +
                                     "\"\ntimeout_ms = 2000\n"
                                     "[[meter]]\nname = \"m1\"\nline = \"bus\"\nslave = 1\ninterval = 0.2\n"
                                     "[[meter]]\nname = \"m2\"\nline = \"bus\"\nslave = 2\ninterval = 0.2\n" +
                                     m2_keys + more);
    }
    // Waits until `unit` answers a read on `port` (which may not listen yet).
    bool answers(const std::string& port, int unit) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            Client client(port, unit);
            if (client.connected && client.read_all()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    const RoundsServed rounds_{3000};
};

}  // namespace

TEST_F(ModbusServerTest, EveryClientReadsOneWholeRoundOfWhatTheMeterHolds) {
    Meter meters({"--slave", "1-2"});
    const std::string port = free_port(), metrics = free_port();
    ChildProcess host({kHost, "--config",
                       site(meters.path, "[[group]]\nname = \"flat\"\ncircuits = [\"m1:1-2\", \"m2:3\"]\nunit_id = 60\n"
                                         "[modbus_server]\nlisten = \"127.0.0.1:" + port + "\"\n"
                                         "[prometheus]\nlisten = \"127.0.0.1:" + metrics + "\"\n")});
    ASSERT_TRUE(host.wait_for_error("serving the meters over Modbus TCP on 127.0.0.1:" + port, 30s)) << host.error_text();
    ASSERT_TRUE(answers(port, 1) && answers(port, 2)) << host.error_text();

    // Four libmodbus clients at once, while the meters are polled five times a second.
    std::atomic<int> whole{0};
    std::mutex mutex;
    std::vector<std::string> faults;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            const int unit = 1 + c % 2;
            Client client(port, unit);
            for (int i = 0; i < 40; ++i) {
                const auto registers = client.read_all();
                const int slave = registers ? rounds_.slave_of(*registers) : -1;
                if (slave == unit) {
                    ++whole;
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex);
                faults.push_back("client " + std::to_string(c) + " read " +
                                 (registers ? "registers of slave " + std::to_string(slave) : modbus_strerror(errno)));
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(whole.load(), 160);
    EXPECT_TRUE(faults.empty()) << faults.front();

    // mbpoll, the registers in hexadecimal.
    const auto polled = run_program({"mbpoll", "-m", "tcp", "-p", port, "-a", "2", "-r", "100", "-c", "110", "-t",
                                     "4:hex", "-0", "-1", "-o", "10", "127.0.0.1"},
                                    60s);
    Registers hex;
    for (const std::string& line : polled.lines) {
        const auto colon = line.find("]: \t0x");
        if (line.rfind("[", 0) == 0 && colon != std::string::npos) {
            hex.push_back(static_cast<std::uint16_t>(std::stoul(line.substr(colon + 6), nullptr, 16)));
        }
    }
    EXPECT_EQ(rounds_.slave_of(hex), 2) << polled.errors;

    // pymodbus' synchronous and asynchronous clients.
    const auto python = run_program({"/usr/bin/python3", PONDREL_MODBUS_CLIENTS, port, "1", "5", "tcp"}, 120s);
    EXPECT_EQ(python.code, 0) << python.errors;
    std::map<std::string, int> read_by;
    for (const std::string& line : python.lines) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        Registers registers;
        for (unsigned value = 0; words >> value;) registers.push_back(static_cast<std::uint16_t>(value));
        EXPECT_EQ(rounds_.slave_of(registers), 1) << line;
        ++read_by[kind];
    }
    EXPECT_EQ(read_by["sync"], 5);
    EXPECT_EQ(read_by["async"], 5);

    // The group: its circuits' power (W) and energy (kWh) as floats.
    Client group(port, 60);
    std::uint16_t two[4];
    ASSERT_EQ(modbus_read_registers(group.context, 100, 4, two), 4) << modbus_strerror(errno);
    EXPECT_GT(modbus_get_float_abcd(two), 0.0f);
    EXPECT_GT(modbus_get_float_abcd(two + 2), 0.0f);
    // A write is refused, and nothing is written.
    EXPECT_EQ(modbus_write_register(group.context, 100, 1), -1);
    EXPECT_EQ(errno, EMBXILFUN);

    std::string figures;
    for (const std::string& line : run_program({"curl", "-sS", "http://127.0.0.1:" + metrics + "/metrics"}, 30s).lines) {
        figures += line + "\n";
    }
    EXPECT_NE(figures.find("pondrel_modbus_server_requests_total{unit=\"1\",function=\"3\",result=\"ok\",site=\"hall\"}"),
              std::string::npos)
        << figures;
    EXPECT_NE(figures.find("pondrel_modbus_server_requests_total{unit=\"60\",function=\"6\",result=\"illegal_function\",site=\"hall\"} 1"),
              std::string::npos)
        << figures;
    EXPECT_NE(figures.find("pondrel_modbus_server_clients{site=\"hall\"} 1"), std::string::npos) << figures;
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
}

TEST_F(ModbusServerTest, AReloadMovesOrRemovesAUnitWhileClientsRead) {
    Meter meters({"--slave", "1-2"});
    const std::string port = free_port();
    const std::string server = "[modbus_server]\nlisten = \"127.0.0.1:" + port + "\"\n";
    ChildProcess host({kHost, "--config", site(meters.path, server)});
    ASSERT_TRUE(answers(port, 2)) << host.error_text();
    // A client reads unit 2 and unit 12 throughout: each answer is slave 2's or none.
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    int of_twelve = 0;  // guarded by `read`; told by `read_twelve`
    std::mutex read;
    std::condition_variable read_twelve;
    std::thread reader([&] {
        Client two(port, 2), twelve(port, 12);
        while (!done) {
            if (const auto r = two.read_all(); r && rounds_.slave_of(*r) != 2) ++wrong;
            if (const auto r = twelve.read_all()) {
                if (rounds_.slave_of(*r) == 2) {
                    const std::lock_guard<std::mutex> lock(read);
                    ++of_twelve;
                    read_twelve.notify_all();
                } else {
                    ++wrong;
                }
            }
        }
    });
    site(meters.path, server, "unit_id = 12\n");
    host.send_signal(SIGHUP);
    ASSERT_TRUE(host.wait_for_error("reloaded", 30s)) << host.error_text();
    EXPECT_TRUE(answers(port, 12)) << host.error_text();
    {
        // The reading client, connected before the reload, reads m2 as unit 12 too.
        std::unique_lock<std::mutex> lock(read);
        EXPECT_TRUE(read_twelve.wait_for(lock, 30s, [&] { return of_twelve > 0; })) << host.error_text();
    }
    {
        Client two(port, 2);
        EXPECT_FALSE(two.read_all());
        EXPECT_EQ(errno, EMBXGTAR);
    }
    // m2 removed: its unit is refused at once.
    file("site.toml", "[history]\nfile = \"" + history_ + "\"\n[[line]]\nname = \"bus\"\ndevice = \"" + meters.path +
                          "\"\ntimeout_ms = 2000\n[[meter]]\nname = \"m1\"\nline = \"bus\"\nslave = 1\ninterval = 0.2\n" +
                          server);
    host.send_signal(SIGHUP);
    ASSERT_TRUE(host.wait_for_error("1 meters stopped", 30s)) << host.error_text();
    {
        Client twelve(port, 12);
        EXPECT_FALSE(twelve.read_all());
        EXPECT_EQ(errno, EMBXGTAR);
    }
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(answers(port, 1));
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
}

TEST_F(ModbusServerTest, RtuFramesServePymodbusAndASilentMeterIsRefused) {
    Meter meters({"--slave", "1-2", "--fault", "2=silent"});
    const std::string port = free_port();
    ChildProcess host({kHost, "--config",
                       site(meters.path, "[modbus_server]\nlisten = \"127.0.0.1:" + port + "\"\nframing = \"rtu\"\n")});
    ASSERT_TRUE(host.wait_for_error("serving the meters over Modbus RTU over TCP on 127.0.0.1:" + port, 30s))
        << host.error_text();
    // Read once m1 has a round (the first read may come before it).
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto python = run_program({"/usr/bin/python3", PONDREL_MODBUS_CLIENTS, port, "1", "3", "rtu"}, 120s);
        ASSERT_EQ(python.code, 0) << python.errors;
        lines = python.lines;
        if (!lines.empty() && lines.back().rfind("rtu ", 0) == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(lines.empty());
    std::istringstream words(lines.back());
    std::string kind;
    words >> kind;
    Registers registers;
    for (unsigned value = 0; words >> value;) registers.push_back(static_cast<std::uint16_t>(value));
    EXPECT_EQ(rounds_.slave_of(registers), 1) << lines.back();
    // The silent meter: exception 11, never a made-up round.
    const auto silent = run_program({"/usr/bin/python3", PONDREL_MODBUS_CLIENTS, port, "2", "1", "rtu"}, 120s);
    ASSERT_EQ(silent.lines.size(), 1u) << silent.errors;
    EXPECT_EQ(silent.lines[0].rfind("error rtu", 0), 0u) << silent.lines[0];
    EXPECT_NE(silent.lines[0].find("GatewayNoResponse"), std::string::npos) << silent.lines[0];
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
}
