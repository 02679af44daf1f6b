// The read-only Modbus server: its section's checks of unit ids, the answer
// to every kind of request from a meter's last round, the framing of a
// stream (pipelined, cut, malformed), and the server itself with
// libmodbus' client and raw sockets in-process.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "meter_sim/meter_model.h"
#include "loopback_listener.h"
#include "modbus/modbus_master.h"
#include "modbus_server/modbus_server.h"
#include "modbus_server/modbus_server_section.h"
#include "modbus_server/request_frames.h"
#include "modbus_server/served_units.h"
#include "programs/pondrel-host/output_registry.h"
#include "site/site_config.h"
#include "temp_folder.h"

using namespace pondrel;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each call truncates site.toml in the folder and writes only the given text, so a case never sees
// an earlier case's text; read_site_config reads it with the section readers of every output kind,
// which is what lets a [modbus_server] section be checked at all, and throws ConfigErrors when the
// text is refused.
SiteConfig read_text(const std::string& dir, const std::string& text) {
    const std::string path = dir + "/site.toml";
    std::ofstream(path, std::ios::trunc) << text;
    return read_site_config(path, section_readers(output_kinds()));
}

// An empty result means the text was accepted; ConfigErrors is turned into its message lines,
// while any other exception still escapes and fails the test.
std::vector<std::string> errors_of(const std::string& dir, const std::string& text) {
    try {
        read_text(dir, text);
    } catch (const ConfigErrors& errors) {
        return errors.lines;
    }
    return {};
}

// Both meters are slave 1 on different lines, so they are two meters until a server must tell them
// apart by unit id; every case below appends its text straight after m2's slave line, so a leading
// unit_id sets m2's.
const char kTwoLines[] =
    "[[line]]\nname = \"a\"\ndevice = \"/dev/ttyUSB0\"\n[[line]]\nname = \"b\"\ndevice = \"/dev/ttyUSB1\"\n"
    "[[meter]]\nname = \"m1\"\nline = \"a\"\nslave = 1\n"  // line 7
    "[[meter]]\nname = \"m2\"\nline = \"b\"\nslave = 1\n";  // line 11

}  // namespace

TEST(ModbusServerSection, UnitIdsMustDifferOnceServedAndAreWrittenBack) {
    const testing_support::TempFolder folder("modbus-section");
    // Two lines' slave 1 are two meters; served, they would be one unit.
    EXPECT_TRUE(errors_of(folder.path(), kTwoLines).empty());
    // Adding the section makes both meters served with the unit id taken from their slave, 1 for
    // each, so exactly one clash is reported, placed at m2's header and naming m1's.
    const auto clash = errors_of(folder.path(), std::string(kTwoLines) + "[modbus_server]\nlisten = \"127.0.0.1\"\n");
    ASSERT_EQ(clash.size(), 1u);
    EXPECT_NE(clash[0].find(":11: meter 'm2' and meter 'm1' (line 7) are both unit 1 of [modbus_server]: set a "
                            "'unit_id' on one of them"),
              std::string::npos)
        << clash[0];
    struct Case {
        std::string more;
        std::string error;  // "" for none
    };
    // Expected errors are matched as substrings of the first error: unit 0 is out of range, a
    // group's unit_id clashes with m2's 2, ascii framing is refused, port 70000 does not fit, and
    // a section without 'listen' is refused even when it has a port.
    const Case cases[] = {
        {"unit_id = 2\n[modbus_server]\nlisten = \"127.0.0.1:1502\"\n", ""},
        {"unit_id = 0\n", "'unit_id' must be"},
        {"unit_id = 2\n[[group]]\nname = \"g\"\ncircuits = [\"m1:1\"]\nunit_id = 2\n[modbus_server]\nlisten = "
         "\"127.0.0.1\"\n",
         "group 'g' and meter 'm2' (line 11) are both unit 2"},
        {"unit_id = 2\n[modbus_server]\nlisten = [\"127.0.0.1:1502\", \"[::1]\"]\nframing = \"ascii\"\n",
         "'framing' must be 'tcp' or 'rtu'"},
        {"unit_id = 2\n[modbus_server]\nlisten = \"127.0.0.1:70000\"\n", "'listen' must be HOST:PORT"},
        {"unit_id = 2\n[modbus_server]\nport = 502\n", "[modbus_server] has no 'listen'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more);
        const auto errors = errors_of(folder.path(), kTwoLines + c.more);
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_NE(errors.front().find(c.error), std::string::npos) << errors.front();
        }
    }
    // Written back as it is served, and read back the same.
    const SiteConfig config = read_text(folder.path(), std::string(kTwoLines) +
                                                           "unit_id = 7\n[modbus_server]\nlisten = \"127.0.0.1\"\n");
    // m1 never set a unit_id, yet the written text carries unit_id = 1 and framing = 'tcp', so the
    // defaults become explicit and a reread cannot resolve them differently.
    const std::string written = site_config_toml(config);
    EXPECT_NE(written.find("unit_id = 1\n"), std::string::npos) << written;
    EXPECT_NE(written.find("unit_id = 7\n"), std::string::npos) << written;
    EXPECT_NE(written.find("framing = 'tcp'"), std::string::npos) << written;
    const SiteConfig again = read_text(folder.path(), written);
    ASSERT_EQ(again.meters.size(), 2u);
    EXPECT_EQ(again.meters[1].served_unit(), 7);
    // same() compares the reread [modbus_server] section with the first one, so a value lost or
    // changed in writing fails here.
    EXPECT_TRUE(again.outputs.at("modbus_server")->same(*config.outputs.at("modbus_server")));
}

namespace {

// A site of two meters (m1 unit 1 in CDAB, m2 unit 2) and a group of m1's
// circuits 1-2 with m2's 3 (unit 50), with rounds fed on a fake clock.
class ServedUnitsTest : public ::testing::Test {
protected:
    // m1 is slave 1 with CDAB words and m2 slave 2 with default words, which float_at later reads
    // as ABCD; group g sums two of m1's circuits with one of m2's under unit 50, and its units are
    // built once from config_ and states_.
    ServedUnitsTest() {
        config_.meters.resize(2);
        config_.meters[0].name = "m1";
        config_.meters[0].slave = 1;
        config_.meters[0].word_order = WordOrder::CDAB;
        config_.meters[1].name = "m2";
        config_.meters[1].slave = 2;
        GroupConfig group;
        group.name = "g";
        group.circuits = {{"m1", 1}, {"m1", 2}, {"m2", 3}};
        group.unit_id = 50;
        config_.groups.push_back(group);
        identities_ = {{"m1", "bus", 1, 1, "m1", 10}, {"m2", "bus", 2, 2, "m2", 10}};
        states_.set_site(identities_);
        units_ = served_units(config_, std::nullopt, "2026-12-13");
    }
    // Copies one simulated reading into the values of a completed round for identities_[meter];
    // the round keeps a pointer into identities_, so that vector must not grow or be reassigned
    // once set_site has seen it.
    void feed(std::size_t meter, const MeterReadings& m) {
        CompletedRound round;
        round.meter = &identities_[meter];
        RoundValues values;
        values.voltage = m.voltage;
        for (int n = 0; n < kMeterCircuits; ++n) {
            values.current[n] = m.current[n];
            values.power[n] = m.power[n];
            values.energy[n] = m.energy[n];
        }
        round.values = values;
        states_.write(round);
    }
    // Every request goes through the same answer_request the server uses, so a case checks the
    // full answer PDU, exception or registers, without a socket.
    UnitAnswer ask(int unit, const Bytes& pdu) { return answer_request(units_, states_, unit, pdu.data(), pdu.size()); }

    // now_ starts an hour past the clock's epoch and states_ reads it through its lambda, so
    // moving now_ is how staleness is tested; it is declared before states_ and therefore
    // initialised before the lambda can be called.
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    SiteConfig config_;
    std::vector<MeterIdentity> identities_;
    MeterStates states_{[this] { return now_; }};
    ServedUnits units_;
};

// Builds a five-byte read PDU of function, start and count, high byte first; read_request(3, 100,
// 110) gives {3, 0, 100, 0, 110}.
Bytes read_request(int function, int start, int count) {
    return {static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(start >> 8),
            static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
}

// An answer PDU is function, byte count, then two bytes a register; register wanted starts at 2 +
// 2 * (wanted - first). For a read from 100, register 102 begins at byte 6, and its two words are
// joined in the given order.
float float_at(const Bytes& pdu, int first_register, int wanted, WordOrder order) {
    const std::size_t at = 2 + 2 * static_cast<std::size_t>(wanted - first_register);
    const std::uint16_t words[2] = {static_cast<std::uint16_t>(pdu[at] << 8 | pdu[at + 1]),
                                    static_cast<std::uint16_t>(pdu[at + 2] << 8 | pdu[at + 3])};
    return registers_to_float(words, order);
}

}  // namespace

TEST_F(ServedUnitsTest, EveryRequestGetsTheAnswerTheProtocolGivesFromTheLastRound) {
    struct Case {
        const char* what;
        int unit;
        Bytes pdu;
        Bytes refusal;  // function | 0x80 and the exception; empty: an answer
    };
    // With no round written yet, both a meter and a group that depends on it answer exception 11,
    // gateway target failed to respond, rather than zeros.
    const Case before[] = {
        {"a meter not read yet", 1, read_request(3, 100, 2), {0x83, 11}},
        {"a group whose meters were not read", 50, read_request(3, 100, 4), {0x83, 11}},
    };
    for (const Case& c : before) EXPECT_EQ(ask(c.unit, c.pdu).pdu, c.refusal) << c.what;
    feed(0, readings_at(5, 1));
    feed(1, readings_at(5, 2));
    // The meter map is 110 registers from 100, ending at 209: counts outside 1 to 125 give
    // exception 3, any register outside the map gives 2 (208 plus 3 reaches 210), a four-byte PDU
    // gives 3, an unknown unit 11, and coil reads and every write function 1; the group's map
    // holds four registers.
    const Case cases[] = {
        {"all 110 registers", 1, read_request(3, 100, 110), {}},
        {"the same by function 4", 1, read_request(4, 100, 110), {}},
        {"the last register alone", 2, read_request(3, 209, 1), {}},
        {"125 registers", 1, read_request(3, 100, 125), {0x83, 2}},
        {"count 0", 1, read_request(3, 100, 0), {0x83, 3}},
        {"count 126", 1, read_request(3, 100, 126), {0x83, 3}},
        {"before the map", 1, read_request(3, 99, 2), {0x83, 2}},
        {"across its end", 1, read_request(3, 208, 3), {0x83, 2}},
        {"a short request", 1, {3, 0, 100, 0}, {0x83, 3}},
        {"an unknown unit", 9, read_request(3, 100, 2), {0x83, 11}},
        {"coils", 1, read_request(1, 100, 2), {0x81, 1}},
        {"write a coil", 1, {5, 0, 100, 0xff, 0}, {0x85, 1}},
        {"write a register", 1, {6, 0, 100, 0, 1}, {0x86, 1}},
        {"write coils", 1, {15, 0, 100, 0, 1, 1, 1}, {0x8f, 1}},
        {"write registers", 1, {16, 0, 100, 0, 1, 2, 0, 1}, {0x90, 1}},
        {"mask a register", 1, {22, 0, 100, 0, 0, 0, 0}, {0x96, 1}},
        {"read and write", 1, {23, 0, 100, 0, 1, 0, 100, 0, 1, 2, 0, 1}, {0x97, 1}},
        {"the group", 50, read_request(3, 100, 4), {}},
        {"past the group's map", 50, read_request(3, 100, 5), {0x83, 2}},
    };
    for (const Case& c : cases) {
        const UnitAnswer answer = ask(c.unit, c.pdu);
        if (!c.refusal.empty()) {
            EXPECT_EQ(answer.pdu, c.refusal) << c.what;
            EXPECT_NE(answer.result, RequestResult::Ok) << c.what;
            continue;
        }
        // Count comes from the request's own bytes, so an answer must be function, byte count and
        // exactly two bytes a register; 110 registers give 222 bytes.
        const int count = c.pdu[3] << 8 | c.pdu[4];
        ASSERT_EQ(answer.pdu.size(), 2u + 2 * static_cast<std::size_t>(count)) << c.what;
        EXPECT_EQ(answer.pdu[0], c.pdu[0]) << c.what;
        EXPECT_EQ(answer.result, RequestResult::Ok) << c.what;
    }
    // Value for value the meter's own registers, in its word order (m1: CDAB).
    const Bytes all = ask(1, read_request(3, 100, 110)).pdu;
    // The served registers are compared word for word with what readings_to_registers makes of the
    // same simulated readings in CDAB, so the server adds no conversion of its own.
    std::uint16_t served[kMeterRegisterCount];
    readings_to_registers(readings_at(5, 1), WordOrder::CDAB, served);
    for (int r = 0; r < kMeterRegisterCount; ++r) {
        ASSERT_EQ(all[2 + 2 * r] << 8 | all[3 + 2 * r], served[r]) << "register " << 100 + r;
    }
    // Registers 208 and 209 hold the last circuit's energy, read here in m2's ABCD order.
    const Bytes last = ask(2, read_request(3, 208, 2)).pdu;
    EXPECT_EQ(float_at(last, 208, 208, WordOrder::ABCD), readings_at(5, 2).energy[17]);
    // The group: its circuits' power and energy added up.
    const MeterReadings a = readings_at(5, 1), b = readings_at(5, 2);
    // The group answers power as the float at 100 and energy as the float at 102, each the sum of
    // its three circuits.
    const Bytes group = ask(50, read_request(3, 100, 4)).pdu;
    EXPECT_FLOAT_EQ(float_at(group, 100, 100, WordOrder::ABCD), a.power[0] + a.power[1] + b.power[2]);
    EXPECT_FLOAT_EQ(float_at(group, 100, 102, WordOrder::ABCD), a.energy[0] + a.energy[1] + b.energy[2]);
    // A meter swapped for one that reads lower: the group's energy goes on
    // from where it stood.
    const float before_swap = float_at(group, 100, 102, WordOrder::ABCD);
    // Twelve rounds with every energy counter at 3.0 stand for a replaced meter that reads lower;
    // the group's summed energy must not fall below what it served before.
    MeterReadings swapped = readings_at(6, 2);
    for (float& kwh : swapped.energy) kwh = 3.0f;
    for (int i = 0; i < 12; ++i) feed(1, swapped);
    EXPECT_GE(float_at(ask(50, read_request(3, 100, 4)).pdu, 100, 102, WordOrder::ABCD), before_swap);
    // Stale by the site's rule: no answer from an old round.
    now_ += std::chrono::seconds(11);
    EXPECT_EQ(ask(1, read_request(3, 100, 2)).pdu, (Bytes{0x83, 11}));
    EXPECT_EQ(ask(50, read_request(3, 100, 4)).pdu, (Bytes{0x83, 11}));
}

TEST(RequestFrames, AStreamIsCutIntoWholeRequestsPipelinedOrCutShort) {
    // Modbus TCP: two requests back to back, then half of a third.
    const Bytes tcp = {0, 1, 0, 0, 0, 6, 1, 3, 0, 100, 0, 2, 0, 2, 0, 0, 0, 6, 7, 4, 0, 102, 0, 4, 0, 3, 0, 0};
    CutFrame first = cut_frame(Framing::Tcp, tcp.data(), tcp.size());
    ASSERT_EQ(first.kind, CutFrame::Kind::Whole);
    EXPECT_EQ(first.length, 12u);
    EXPECT_EQ(first.transaction, 1);
    EXPECT_EQ(first.unit, 1);
    EXPECT_EQ(first.pdu_size, 5u);
    const CutFrame second = cut_frame(Framing::Tcp, tcp.data() + 12, tcp.size() - 12);
    ASSERT_EQ(second.kind, CutFrame::Kind::Whole);
    EXPECT_EQ(second.transaction, 2);
    EXPECT_EQ(second.unit, 7);
    EXPECT_EQ(second.pdu[0], 4);
    EXPECT_EQ(cut_frame(Framing::Tcp, tcp.data() + 24, tcp.size() - 24).kind, CutFrame::Kind::Incomplete);
    // Refused: a protocol id of 1, a length of 256, and a length of 1 that leaves room for the
    // unit but no function.
    const Bytes wrong_protocol = {0, 1, 0, 1, 0, 6, 1, 3, 0, 100, 0, 2};
    const Bytes too_long = {0, 1, 0, 0, 1, 0, 1, 3};
    const Bytes no_pdu = {0, 1, 0, 0, 0, 1, 1};
    for (const Bytes* bad : {&wrong_protocol, &too_long, &no_pdu}) {
        EXPECT_EQ(cut_frame(Framing::Tcp, bad->data(), bad->size()).kind, CutFrame::Kind::Malformed);
    }
    // RTU: a request is as long as its function says, its CRC checked.
    Bytes rtu = {1, 3, 0, 100, 0, 2};
    const std::uint16_t crc = modbus_crc(rtu.data(), rtu.size());
    rtu.push_back(static_cast<std::uint8_t>(crc & 0xff));
    rtu.push_back(static_cast<std::uint8_t>(crc >> 8));
    const CutFrame whole = cut_frame(Framing::Rtu, rtu.data(), rtu.size());
    ASSERT_EQ(whole.kind, CutFrame::Kind::Whole);
    EXPECT_EQ(whole.length, 8u);
    EXPECT_EQ(whole.unit, 1);
    EXPECT_EQ(cut_frame(Framing::Rtu, rtu.data(), 5).kind, CutFrame::Kind::Incomplete);
    Bytes corrupt = rtu;
    corrupt[3] ^= 1;
    EXPECT_EQ(cut_frame(Framing::Rtu, corrupt.data(), corrupt.size()).kind, CutFrame::Kind::Malformed);
    const Bytes unknown = {1, 0x41, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(cut_frame(Framing::Rtu, unknown.data(), unknown.size()).kind, CutFrame::Kind::Malformed);
    // The answers as the site's own Modbus master takes them.
    for (const Framing framing : {Framing::Tcp, Framing::Rtu}) {
        RegisterRequest request;
        request.slave = 5;
        request.start = 100;
        request.count = 1;
        request.transaction = 9;
        Bytes out;
        frame_answer(framing, 9, 5, {3, 2, 0x12, 0x34}, out);
        EXPECT_EQ(check_answer(framing, request, out.data(), out.size()).kind, AnswerCheck::Answer);
        std::uint16_t value = 0;
        answer_registers(framing, out.data(), 1, &value);
        EXPECT_EQ(value, 0x1234);
    }
}

namespace {

// A server on a free loopback port that answers every read of unit 1 with
// registers counting up from their address, and refuses other units.
struct CountingServer {
    // The handler answers only five-byte requests to unit 1, with register values equal to their
    // addresses; anything else gets its function with 0x80 and exception 11. The server's log
    // lines are gathered under the mutex because they come from its threads.
    explicit CountingServer(Framing framing = Framing::Tcp, int per_address = 16,
                            std::chrono::milliseconds idle = std::chrono::milliseconds(60000)) {
        port = testing_support::free_loopback_port();
        ModbusServer::Settings settings;
        settings.listen = {"127.0.0.1:" + std::to_string(port)};
        settings.framing = framing;
        settings.max_clients_per_address = per_address;
        settings.idle_timeout = idle;
        server = std::make_unique<ModbusServer>(
            settings,
            [](std::uint8_t unit, const std::uint8_t* pdu, std::size_t size) -> std::optional<Bytes> {
                if (unit != 1 || size != 5) return Bytes{static_cast<std::uint8_t>(pdu[0] | 0x80), 11};
                const int start = pdu[1] << 8 | pdu[2], count = pdu[3] << 8 | pdu[4];
                Bytes answer{pdu[0], static_cast<std::uint8_t>(2 * count)};
                for (int r = start; r < start + count; ++r) {
                    answer.push_back(static_cast<std::uint8_t>(r >> 8));
                    answer.push_back(static_cast<std::uint8_t>(r));
                }
                return answer;
            },
            [this](Severity, const std::string& line) {
                std::lock_guard<std::mutex> lock(mutex);
                said.push_back(line);
            });
        server->open();
        server->start();
    }
    int port = 0;
    std::unique_ptr<ModbusServer> server;
    std::mutex mutex;
    std::vector<std::string> said;
};

// Returns a connected loopback socket, or -1 after closing it when the connect fails.
int connect_to(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// What the peer sends within 30 s until `bytes` came, or it closed (then
// `closed` is set).
Bytes receive(int s, std::size_t bytes, bool* closed = nullptr) {
    // Polls in one-second slices until 30 s pass, so a silent peer costs at most that; recv
    // returning 0 or an error counts as closed. A chunk may carry more than was asked.
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < bytes && std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        std::uint8_t chunk[4096];
        const ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            break;
        }
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// A read-registers frame with protocol 0 and length 6; count is sent as its low byte only, so it
// must stay under 256.
Bytes tcp_read(std::uint16_t transaction, int unit, int start, int count) {
    return {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction), 0, 0, 0, 6,
            static_cast<std::uint8_t>(unit), 3, static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
            0, static_cast<std::uint8_t>(count)};
}

}  // namespace

TEST(ModbusServer, LibmodbusReadsAndPipelinedRequestsAreAnsweredInOrderWithTheirOwnIds) {
    CountingServer served;
    // libmodbus gets ten seconds an answer; reading unit 9 returns -1 with errno EMBXGTAR because
    // the handler answers exception 11.
    modbus_t* client = modbus_new_tcp("127.0.0.1", served.port);
    ASSERT_NE(client, nullptr);
    modbus_set_response_timeout(client, 10, 0);
    modbus_set_slave(client, 1);
    ASSERT_EQ(modbus_connect(client), 0) << modbus_strerror(errno);
    std::uint16_t registers[125];
    ASSERT_EQ(modbus_read_registers(client, 100, 110, registers), 110) << modbus_strerror(errno);
    for (int r = 0; r < 110; ++r) ASSERT_EQ(registers[r], 100 + r);
    modbus_set_slave(client, 9);
    EXPECT_EQ(modbus_read_registers(client, 100, 2, registers), -1);
    EXPECT_EQ(errno, EMBXGTAR);  // gateway target failed to respond
    modbus_close(client);
    modbus_free(client);

    // Ten requests in one write: ten answers in order, each its own id.
    const int s = connect_to(served.port);
    ASSERT_GE(s, 0);
    // Ten single-register reads with transactions 0x100 to 0x109 in one send; each answer is 11
    // bytes, a seven-byte header, function, byte count and one register, so a[0..1] is the
    // transaction and a[9..10] the value, showing order and ids kept.
    Bytes requests;
    for (std::uint16_t i = 0; i < 10; ++i) {
        const Bytes one = tcp_read(static_cast<std::uint16_t>(0x100 + i), 1, 100 + i, 1);
        requests.insert(requests.end(), one.begin(), one.end());
    }
    ASSERT_EQ(send(s, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    const Bytes answers = receive(s, 10 * 11);
    ASSERT_EQ(answers.size(), 110u);
    for (std::size_t i = 0; i < 10; ++i) {
        const std::uint8_t* a = answers.data() + 11 * i;
        EXPECT_EQ(a[0] << 8 | a[1], static_cast<int>(0x100 + i));
        EXPECT_EQ(a[9] << 8 | a[10], static_cast<int>(100 + i));
    }
    close(s);
}

TEST(ModbusServer, AHalfFrameOrAMalformedOneEndsThatConnectionOnlyAndCapsHoldPerAddress) {
    // At most three connections an address, and one second of silence closes a connection.
    CountingServer served(Framing::Tcp, 3, std::chrono::milliseconds(1000));
    // Half a frame, then silence: closed after the idle time.
    const int silent = connect_to(served.port);
    // A full header and its unit, but six PDU bytes short: only the idle timeout can end this
    // connection.
    const Bytes half = {0, 1, 0, 0, 0, 6, 1};
    ASSERT_EQ(send(silent, half.data(), half.size(), MSG_NOSIGNAL), 7);
    // A malformed frame: closed at once.
    const int malformed = connect_to(served.port);
    // Protocol id 9 makes the frame malformed, so the server closes this connection without
    // answering.
    const Bytes wrong = {0, 1, 0, 9, 0, 6, 1, 3, 0, 100, 0, 1};
    ASSERT_EQ(send(malformed, wrong.data(), wrong.size(), MSG_NOSIGNAL), 12);
    bool closed = false;
    EXPECT_TRUE(receive(malformed, 1, &closed).empty());
    EXPECT_TRUE(closed);
    closed = false;
    EXPECT_TRUE(receive(silent, 1, &closed).empty());
    EXPECT_TRUE(closed);
    // Meanwhile and after, a good client is answered.
    const int good = connect_to(served.port);
    const Bytes ask = tcp_read(7, 1, 200, 1);
    ASSERT_EQ(send(good, ask.data(), ask.size(), MSG_NOSIGNAL), 12);
    EXPECT_EQ(receive(good, 11).size(), 11u);
    // Three connections from one address at most: a fourth is closed at accept.
    const int second = connect_to(served.port), third = connect_to(served.port);
    ASSERT_EQ(send(third, ask.data(), ask.size(), MSG_NOSIGNAL), 12);
    // The answer on third shows all three were accepted before the fourth connects, so the fourth
    // is the one refused.
    EXPECT_EQ(receive(third, 11).size(), 11u);  // all three are in
    const int fourth = connect_to(served.port);
    closed = false;
    receive(fourth, 1, &closed);
    EXPECT_TRUE(closed);
    {
        std::lock_guard<std::mutex> lock(served.mutex);
        // Exactly one log line is expected, the refusal of the fourth; the closed malformed and
        // idle connections log nothing here.
        ASSERT_EQ(served.said.size(), 1u);
        EXPECT_NE(served.said[0].find("127.0.0.1 holds 3 connections"), std::string::npos) << served.said[0];
    }
    EXPECT_EQ(served.server->clients(), 3u);
    for (const int s : {silent, malformed, good, second, third, fourth}) close(s);
}

TEST(ModbusServer, RtuFramesOverTcpAreAnsweredWithTheirCrcAndBroadcastsAreNot) {
    // The server takes RTU frames over TCP; the site's master reads 60 registers from 150 and sees
    // exception 11 for unit 9 as its failure text.
    CountingServer served(Framing::Rtu);
    // The site's own master over RTU frames on TCP reads it.
    SerialSettings settings;
    settings.transport = Transport::RtuOverTcp;
    settings.host = "127.0.0.1";
    settings.port = served.port;
    settings.timeout_ms = 10000;
    const auto master = open_line(settings);
    std::uint16_t registers[125];
    std::string error;
    ASSERT_TRUE(master->read_registers_of(1, 150, 60, registers, error)) << error;
    for (int r = 0; r < 60; ++r) ASSERT_EQ(registers[r], 150 + r);
    EXPECT_FALSE(master->read_registers_of(9, 150, 2, registers, error));
    EXPECT_NE(error.find("Target device failed to respond"), std::string::npos) << error;
    // A broadcast (unit 0) gets no answer; the request after it does.
    const int s = connect_to(served.port);
    Bytes frames;
    // Two eight-byte frames, unit 0 then unit 1, each with its CRC low byte first, go in one send.
    for (const int unit : {0, 1}) {
        Bytes one = {static_cast<std::uint8_t>(unit), 3, 0, 100, 0, 1};
        const std::uint16_t crc = modbus_crc(one.data(), one.size());
        one.push_back(static_cast<std::uint8_t>(crc & 0xff));
        one.push_back(static_cast<std::uint8_t>(crc >> 8));
        frames.insert(frames.end(), one.begin(), one.end());
    }
    ASSERT_EQ(send(s, frames.data(), frames.size(), MSG_NOSIGNAL), 16);
    // Seven bytes are the unit-1 answer alone: unit, function, byte count, one register and CRC;
    // had unit 0 been answered, its frame would come first and answer[0] would be 0.
    const Bytes answer = receive(s, 7);
    ASSERT_EQ(answer.size(), 7u);
    EXPECT_EQ(answer[0], 1);
    close(s);
}
