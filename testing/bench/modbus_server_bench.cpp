// pondrel_modbus_server_bench: pondrel-host's Modbus server under load.
//   1. Eight meters on one line paced at 9600 baud (interval 0), served on
//      loopback: the site's polling rate while 32 clients (16 from each of
//      two loopback addresses) each
//      read all 110 registers of every meter 10 times a second, against its
//      rate without them; the answers' latency meanwhile (median, 99th
//      percentile).
//   2. 1,000 idle connections (from 63 loopback addresses, 16 each, with
//      max_clients raised): what they add to pondrel-host's resident memory
//      and to its threads.
// Each aim is printed beside its figure.
//
// usage: pondrel_modbus_server_bench [quick]
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "loopback_listener.h"
#include "meter_sim/simulated_meter.h"

using namespace pondrel;
using bench_host::HostProcess;

namespace {

using Clock = std::chrono::steady_clock;

std::string site_file(const std::string& folder, const std::string& device, int port, int max_clients) {
    std::ostringstream text;
    text << "[[line]]\nname = \"bus\"\ndevice = \"" << device << "\"\nbaud = 9600\n";
    for (int slave = 1; slave <= 8; ++slave) {
        text << "[[meter]]\nname = \"m" << slave << "\"\nline = \"bus\"\nslave = " << slave << "\ninterval = 0\n";
    }
    text << "[modbus_server]\nlisten = \"127.0.0.1:" << port << "\"\nmax_clients = " << max_clients << "\n";
    const std::string path = folder + "/site.toml";
    std::ofstream(path) << text.str();
    return path;
}

// Waits until unit 1 answers on `port`.
bool serving(int port) {
    // Each try uses a new connection and counts only when the connect succeeds and all 110
    // registers come back. Tries repeat every 200 ms for up to 60 s, so a host that is still
    // starting is retried rather than taken as failed.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        modbus_t* client = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(client, 1);
        std::uint16_t registers[110];
        const bool read = modbus_connect(client) == 0 && modbus_read_registers(client, 100, 110, registers) == 110;
        modbus_close(client);
        modbus_free(client);
        if (read) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// A connection to loopback `port` from the loopback address `from` (host order), or -1.
int connect_from(std::uint32_t from, int port) {
    // Binding to a chosen 127.x address with port 0 sets the source address the server sees and
    // lets the kernel pick the local port. This is how the clients are spread over several
    // addresses.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(s);
        return -1;
    }
    // Turns off Nagle's algorithm so each 12-byte request is sent at once and does not add delay
    // to the latency being measured.
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// Reads registers 100 to 209 of `unit` over `s` (Modbus TCP): whether all 110 came.
bool read_all(int s, std::uint16_t transaction, int unit) {
    // A Modbus TCP frame: the transaction id big-endian, protocol id 0, length 6 (unit id plus the
    // five PDU bytes), the unit, function 3 (read holding registers), start 100 and count 110. For
    // example, transaction 258 is sent as the bytes 1, 2.
    const std::uint8_t request[12] = {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction),
                                      0, 0, 0, 6, static_cast<std::uint8_t>(unit), 3, 0, 100, 0, 110};
    if (s < 0 || send(s, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
    // A full answer is the 7-byte MBAP header, the function byte and the byte count (9 bytes),
    // then 2 bytes for each of the 110 registers. TCP may split it, so reads repeat until all 229
    // bytes have come.
    std::uint8_t answer[9 + 220];
    std::size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = recv(s, answer + got, sizeof answer - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
        // An exception answer carries a function byte other than 3 and is shorter than 229 bytes.
        // Returning as soon as it shows keeps recv from waiting for bytes that never arrive.
        if (got >= 9 && answer[7] != 3) return false;  // an exception
    }
    // Only the transaction id is compared; the unit and the byte count are taken as they came.
    return (answer[0] << 8 | answer[1]) == transaction;
}

// A nearest-rank percentile that truncates the index p·(n−1); with 1,000 values and p = 0.99 it
// picks index 989. It sorts a copy, so the caller's vector is left in arrival order. An empty
// vector gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "quick";
    const double window = quick ? 15 : 60;
    // Raises the open-file limit to 4096 so the 1,000 sockets of the second part fit under it.
    rlimit files{4096, 4096};
    setrlimit(RLIMIT_NOFILE, &files);
    char folder_template[] = "/tmp/pondrel-modbus-bench-XXXXXX";
    const std::string folder = mkdtemp(folder_template);
    MeterServerOptions options;
    // One simulated meter serves all eight slaves on a single device. It is made once and shared
    // by both parts, each of which starts its own host on that device.
    options.slaves = {1, 2, 3, 4, 5, 6, 7, 8};
    options.line_baud = 9600;
    const SimulatedMeter meter(options);
    std::printf("| Measure | Figure | Aim |\n| --- | ---: | --- |\n");
    {
        // 1. The polling rate with and without 32 clients.
        const int port = testing_support::free_loopback_port();
        // 64 leaves room for the 32 clients and the probe connections made by `serving`.
        HostProcess host(site_file(folder, meter.device_path(), port, 64));
        if (!serving(port)) {
            std::fprintf(stderr, "pondrel-host does not serve on %d\n", port);
            return 1;
        }
        // The rate with no clients: round lines counted over one window.
        const double quiet_from = host.now();
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        const double quiet = host.rate(quiet_from, host.now());
        std::atomic<bool> done{false};
        std::mutex mutex;
        std::vector<double> latencies_ms;
        long failed = 0;
        std::vector<std::thread> clients;
        for (int c = 0; c < 32; ++c) {
            clients.emplace_back([&, c] {
                // Two client addresses, 16 clients each: the most one address may hold.
                const int s = connect_from(0x7f000002u + static_cast<unsigned>(c / 16), port);
                std::vector<double> mine;
                long bad = 0;
                // `next` moves forward 100 ms from a fixed start on each cycle. A slow cycle is
                // therefore made up by a shorter sleep (sleep_until a past time returns at once)
                // instead of drifting. Each cycle reads all 8 units, so each client makes 80 reads
                // a second and all 32 together make 2,560.
                auto next = Clock::now();
                std::uint16_t transaction = 0;
                while (!done) {
                    for (int unit = 1; unit <= 8; ++unit) {
                        const auto asked = Clock::now();
                        // A failed read still records its time. If the connect failed, `s` is −1
                        // and read_all returns false at once.
                        if (!read_all(s, ++transaction, unit)) ++bad;
                        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
                    }
                    next += std::chrono::milliseconds(100);
                    std::this_thread::sleep_until(next);
                }
                close(s);
                // Each client keeps its own figures while running and merges them into the shared
                // ones once, under the lock, when it stops.
                std::lock_guard<std::mutex> lock(mutex);
                latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
                failed += bad;
            });
        }
        // The busy window opens 2 s after the clients are launched, so their connects and first
        // cycles are left out. The sleep adds those 2 s, so the window is as long as the quiet
        // one.
        const double busy_from = host.now() + 2;
        std::this_thread::sleep_for(std::chrono::duration<double>(window + 2));
        const double busy = host.rate(busy_from, host.now());
        done = true;
        for (std::thread& client : clients) client.join();
        // The figure is busy over quiet; for example, 7.92 against 8.00 rounds a second gives
        // 0.9900.
        std::printf("| 8 meters at 9600 baud, 32 clients reading every meter 10 times a second: the polling rate "
                    "against none | %.4f (%.3f / %.3f rounds a second) | at least 0.99 |\n",
                    busy / quiet, busy, quiet);
        std::printf("| an answer of 110 registers on loopback under that load (%zu answers, %ld failed): median "
                    "| %.3f ms | at most 0.2 ms |\n",
                    latencies_ms.size(), failed, percentile(latencies_ms, 0.5));
        std::printf("| the same, 99th percentile | %.3f ms | at most 1 ms |\n", percentile(latencies_ms, 0.99));
    }
    {
        // 2. 1,000 idle connections, 16 from each of 63 loopback addresses.
        const int port = testing_support::free_loopback_port();
        // max_clients 2000, so the 1,000 idle connections are not refused.
        HostProcess host(site_file(folder, meter.device_path(), port, 2000));
        if (!serving(port)) return 1;
        // Lets the host settle before its baseline memory and thread count are read.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long rss_before = host.status("VmRSS"), threads_before = host.status("Threads");
        std::vector<int> sockets;
        for (int i = 0; i < 1000; ++i) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7f000002u + static_cast<unsigned>(i / 16));
            bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Only connections that succeeded are kept, counted and printed.
            if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) sockets.push_back(s);
        }
        // Gives the server time to accept the connections and set them up before its figures are
        // read again.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long rss_after = host.status("VmRSS"), threads_after = host.status("Threads");
        // VmRSS is in kB, so dividing by 1024 gives MB.
        std::printf("| %zu idle connections: resident memory added | %.1f MB | at most 16 MB |\n", sockets.size(),
                    static_cast<double>(rss_after - rss_before) / 1024.0);
        std::printf("| the same: threads added | %ld | none |\n", threads_after - threads_before);
        for (const int s : sockets) close(s);
    }
    // Removes the temporary folder through the shell. The exit status is 1 if the removal fails.
    std::string remove = "rm -rf " + folder;
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
