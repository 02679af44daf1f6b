// pondrel_remote_write_bench: 100,000 stored rounds (the last half hour, 18
// ms apart) back-filled by pondrel-host's [remote_write] into Debian's
// Prometheus with its remote-write receiver on loopback: the back-fill's
// rate (from the start of pondrel-host to the last sample Prometheus
// counts) and the period of a meter polled at 0.2 s meanwhile. Each aim is
// printed beside its figure.
//
// usage: pondrel_remote_write_bench [SAMPLES_PER_SEND]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "history/history.h"
#include "history/outbox.h"
#include "host_process.h"
#include "loopback_listener.h"
#include "meter_sim/simulated_meter.h"
#include "pondrel_data.h"

using namespace pondrel;
using bench_host::HostProcess;

namespace {

using Clock = std::chrono::steady_clock;
// Rounds stored before the host starts. The back-fill counts as done once Prometheus reports this
// many samples of data id 9's voltage.
constexpr int kWaiting = 100000;

// Runs `command` through the shell and appends every line it prints until the pipe ends. When
// popen fails, the result is empty.
std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
        pclose(pipe);
    }
    return text;
}

// Samples of data id 9's voltage Prometheus on `port` holds.
long samples_in(int port) {
    const std::string answer = output_of("curl -s http://127.0.0.1:" + std::to_string(port) +
                                         "/api/v1/query --data-urlencode "
                                         "'query=count_over_time(pondrel_voltage_volts{data_id=\"9\"}[2h])'");
    // The count is the number after the last `,"` in the answer. atol stops at the first
    // non-digit, so text there that is not a number reads as 0, as does an answer without that
    // pair.
    const std::size_t at = answer.rfind(",\"");
    return at == std::string::npos ? 0 : std::atol(answer.c_str() + at + 2);
}

// Builds the raw bytes of one stored round: data id 9, 230 V, 1.5 A and 345 W on each circuit, and
// energy offset by the circuit's index. For example, energy 0.5 gives circuit 2 an energy of 2.5.
std::vector<unsigned char> a_record(float energy) {
    Pondrel_Data_t data{};
    data.data_id = 9;
    data.voltage = 230;
    for (int n = 0; n < kPondrelCircuits; ++n) {
        data.current[n] = 1.5f;
        data.power[n] = 345.0f;
        data.energy[n] = energy + static_cast<float>(n);
    }
    std::vector<unsigned char> bytes(sizeof data);
    std::memcpy(bytes.data(), &data, sizeof data);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    // Samples per remote-write request. The text goes into the config as given, and defaults to
    // 2000.
    const std::string per_send = argc > 1 ? argv[1] : "2000";
    char folder_template[] = "/tmp/pondrel-remote-write-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the directory. Everything the bench writes
    // lives there, and it is removed at the end.
    const std::string folder = mkdtemp(folder_template);
    const int port = testing_support::free_loopback_port();
    // The config has no scrape targets, so samples reach Prometheus only through remote write.
    std::ofstream(folder + "/prometheus.yml") << "global:\n  scrape_interval: 1m\n";
    const pid_t prometheus = fork();
    if (prometheus == 0) {
        // In the child, Prometheus's output goes to /dev/null so it does not mix with the printed
        // table.
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string config = "--config.file=" + folder + "/prometheus.yml";
        const std::string tsdb = "--storage.tsdb.path=" + folder + "/tsdb";
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
        execlp("prometheus", "prometheus", config.c_str(), tsdb.c_str(), listen.c_str(),
               "--web.enable-remote-write-receiver", static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit leaves the parent's atexit handlers and copied
        // stdio buffers alone.
        _exit(127);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    // Waits up to 600 × 100 ms = 60 s for /-/ready to answer 200. After that the bench goes on
    // even if Prometheus never became ready.
    for (int tries = 0; tries < 600 && output_of("curl -s -o /dev/null -w '%{http_code}' " + url + "/-/ready") != "200";
         ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    MeterServerOptions options;
    options.slaves = {1};
    const SimulatedMeter meter(options);
    const std::string history_file = folder + "/backfill.db";
    std::ofstream(folder + "/backfill.toml")
        << "[site]\nname = \"bench\"\n[history]\nfile = \"" << history_file << "\"\n[remote_write]\nurl = \"" << url
        << "/api/v1/write\"\nmax_samples_per_send = " << per_send << "\n[[line]]\nname = \"bus\"\ndevice = \""
        << meter.device_path() << "\"\n[[meter]]\nname = \"polled\"\nline = \"bus\"\nslave = 1\ninterval = 0.2\n";
    {
        // The rounds wait for the store: its place in the history is taken before they are stored.
        History history(history_file);
        const Outbox outbox(history_file, "remote write " + url + "/api/v1/write");
        // Rounds start 31 minutes back, 18 ms apart: 100,000 × 18 ms = 1800 s, so the last round
        // is about a minute before now. Every round is therefore inside the 2h window of the count
        // query.
        const auto first = boost::posix_time::microsec_clock::local_time() - boost::posix_time::minutes(31);
        // History and outbox close at the block's end, before the host opens the same file.
        for (int i = 0; i < kWaiting; ++i) {
            const auto record = a_record(static_cast<float>(i) * 0.001f);
            history.append(9, 1, first + boost::posix_time::milliseconds(18 * i), record.data(),
                           static_cast<unsigned int>(record.size()));
        }
    }
    double filled_at = 0;
    long counted = 0;
    double period = 0;
    {
        HostProcess host(folder + "/backfill.toml");
        // Asked every 200 ms: each count reads every sample so far.
        while (host.now() < 120 && (counted = samples_in(port)) < kWaiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        filled_at = host.now();
        // The meter's rate is taken from 1 s to the fill time, and never over less than 2 s. A
        // rate of 0 leaves the period at 0.
        const double rate = host.rate(1.0, std::max(2.0, filled_at));
        period = rate > 0 ? 1.0 / rate : 0;
    }
    // Prometheus is stopped and reaped only after the host's scope has closed.
    kill(prometheus, SIGTERM);
    waitpid(prometheus, nullptr, 0);
    std::printf("| Measure | Figure | Aim |\n| --- | ---: | --- |\n");
    // Rounds per second divide the 100,000 rounds by filled_at. The "only N counted" note appears
    // when the 120 s limit came first.
    std::printf("| 100,000 stored rounds (73 samples each, %s a request) back-filled into Prometheus on loopback | "
                "%.0f rounds/s (%.1f s%s) | at least 20,000 |\n",
                per_send.c_str(), kWaiting / filled_at, filled_at,
                counted >= kWaiting ? "" : (", only " + std::to_string(counted) + " counted").c_str());
    // The period is compared with the 0.2 s interval; for example, a period of 210 ms prints
    // 1.050.
    std::printf("| the same: a meter at 0.2 s meanwhile, its period | %.1f ms = %.3f x its interval | within 1.05 x |\n",
                period * 1000, period / 0.2);
    std::filesystem::remove_all(folder);
    return 0;
}
