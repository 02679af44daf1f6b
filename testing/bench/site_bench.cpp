// pondrel_site_bench: pondrel-host polling a site of simulated meters.
//   1. Eight meters on one line paced at 9600 baud, interval 0: the time of a
//      cycle of all eight against the line's floor (8 rounds on the wire).
//   2. The same line with one meter silent (timeout 500 ms): each live
//      meter's rate after the first minute, against its rate with the silent
//      meter removed.
//   3. 32 meters on 4 unpaced lines at 1 s intervals for a minute: rounds
//      each meter completed, pondrel-host's CPU time and peak resident memory.
//   4. A meter at 0.2 s while 100,000 stored rounds are back-filled into
//      Debian's influxd on loopback: the back-fill's rate (from the start of
//      pondrel-host to the last point counted in InfluxDB) and the meter's
//      period meanwhile, against its interval.
// Each aim is printed beside its figure.
//
// usage: pondrel_site_bench [quick] [backfill]   (quick: shorter runs, for a
// look; backfill: the back-fill alone)
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "history/history.h"
#include "history/outbox.h"
#include "influxdb/influx_destination.h"
#include "loopback_listener.h"
#include "meter_sim/simulated_meter.h"
#include "pondrel_data.h"

using namespace pondrel;

namespace {

using Clock = std::chrono::steady_clock;

// One round on the wire at `baud`, 8N1: four requests of 8 bytes and their
// replies (5 + 2 bytes a register), each frame followed by 3.5 characters.
double floor_ms(int baud) {
    // Each frame costs 8 + 3.5 + 5 + 2r + 3.5 = 20 + 2r characters for r registers. That gives 24
    // + 3 × 92 = 300 characters, 3000 bits, and 312.5 ms at 9600 baud.
    double chars = 0;
    for (int registers : {2, 36, 36, 36}) chars += 8 + 3.5 + (5 + 2 * registers) + 3.5;
    return chars * 10.0 * 1000.0 / baud;
}

// One serial line of a site: the name used in the config, its device path and the slave addresses
// polled on it.
struct Line {
    std::string name;
    std::string device;
    std::vector<int> slaves;
};

// Writes site.toml in `folder` and overwrites it on each call. `line_keys` is appended to every
// line and `meter_keys` to every meter. Meters are named line-slave, such as bus-3, which are the
// keys run_host collects arrivals under.
std::string site_file(const std::string& folder, const std::vector<Line>& lines, const std::string& meter_keys,
                      const std::string& line_keys) {
    std::ostringstream text;
    text << "[history]\nfile = \"" << folder << "/history.db\"\n\n";
    for (const Line& line : lines) {
        text << "[[line]]\nname = \"" << line.name << "\"\ndevice = \"" << line.device << "\"\n" << line_keys << "\n";
    }
    for (const Line& line : lines) {
        for (int slave : line.slaves) {
            text << "[[meter]]\nname = \"" << line.name << "-" << slave << "\"\nline = \"" << line.name
                 << "\"\nslave = " << slave << "\n" << meter_keys << "\n";
        }
    }
    const std::string path = folder + "/site.toml";
    std::ofstream(path) << text.str();
    return path;
}

// pondrel-host --config FILE run for `seconds` (or until it ends): the time
// each meter's lines arrived, its CPU seconds and peak resident kilobytes.
struct Run {
    std::map<std::string, std::vector<double>> arrivals;  // seconds since start, by meter
    double cpu_seconds = 0;
    long peak_kb = 0;
};

// The child's stdout goes to a pipe the parent reads line by line, and its stderr goes to
// /dev/null. `extra` is appended after --config FILE. Throws std::runtime_error when no pipe can
// be made.
Run run_host(const std::string& config, double seconds, const std::vector<std::string>& extra = {}) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("no pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        // The strings in args must outlive argv, which holds pointers into them until execv.
        std::vector<std::string> args = {PONDREL_HOST_EXE, "--config", config};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent closes its copy of the write end, so fgets sees end of file once the child exits.
    close(pipe_fds[1]);
    FILE* out = fdopen(pipe_fds[0], "r");
    Run run;
    const auto start = Clock::now();
    std::atomic<bool> ended{false};
    // Waits until `seconds` have passed, polling every 100 ms. If the host's output ends first,
    // the thread returns without reading any figures, so cpu_seconds and peak_kb stay 0.
    std::thread stopper([&] {
        while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
            if (ended) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The figures of the whole run, read just before it is stopped.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string field;
        std::vector<std::string> fields;
        while (stat >> field) fields.push_back(field);
        if (fields.size() > 15) {
            // Fields 14 and 15 of /proc/PID/stat are user and system time in clock ticks; they are
            // divided by ticks per second. The fields are split on whitespace.
            run.cpu_seconds = static_cast<double>(std::stol(fields[13]) + std::stol(fields[14])) /
                              static_cast<double>(sysconf(_SC_CLK_TCK));
        }
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // VmHWM is the peak resident set size, given in kB after the six-character label.
            if (line.rfind("VmHWM:", 0) == 0) run.peak_kb = std::stol(line.substr(6));
        }
        kill(pid, SIGTERM);
    });
    char buffer[1 << 14];
    // Each line is timed as it arrives. Only lines containing {"meter":" count, and the meter's
    // name runs up to the next quote.
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        const double at = std::chrono::duration<double>(Clock::now() - start).count();
        const char* name = std::strstr(buffer, "{\"meter\":\"");
        if (name == nullptr) continue;
        name += 10;
        run.arrivals[std::string(name, std::strchr(name, '"'))].push_back(at);
    }
    fclose(out);
    // Tells the stopper that output ended. The stopper is joined before the child is reaped, so no
    // signal goes to a reaped pid.
    ended = true;
    stopper.join();
    int status = 0;
    waitpid(pid, &status, 0);
    return run;
}

// Both ends are included: slaves(1, 8) gives 1 to 8.
std::vector<int> slaves(int from, int to) {
    std::vector<int> list;
    for (int s = from; s <= to; ++s) list.push_back(s);
    return list;
}

// Rounds a second between `from` and `to`: from the first round completed in
// that window to the last, so the figure is not rounded to whole rounds.
double rate_in(const std::vector<double>& times, double from, double to) {
    // Example: arrivals at 5.0, 5.5 and 6.0 give 2 gaps over 1.0 s, which is 2 rounds/s. Fewer
    // than two arrivals give 0.
    std::vector<double> inside;
    for (double t : times) {
        if (t >= from && t < to) inside.push_back(t);
    }
    if (inside.size() < 2) return 0;
    return static_cast<double>(inside.size() - 1) / (inside.back() - inside.front());
}

// What `command` prints (its first line), or "" when it cannot run.
std::string output_of(const std::string& command) {
    // The whole output is kept, newlines included, and is empty when popen fails.
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
        pclose(pipe);
    }
    return text;
}

std::vector<unsigned char> a_record(float energy) {
    // data{} zeroes every field not set below, data_id among them.
    Pondrel_Data_t data{};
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

// Rounds of data id 9 InfluxDB holds in database `bench` on `port`, in `shape`.
long points_in(int port, const std::string& shape) {
    // The wide shape counts voltage in pondrel. The circuits shape counts only circuit 18 of
    // pondrel_circuit, which is one point a round.
    const std::string query = shape == "wide" ? "SELECT count(voltage_V) FROM pondrel WHERE data_id='9'"
                                              : "SELECT count(voltage_V) FROM pondrel_circuit WHERE data_id='9' AND "
                                                "circuit='18'";
    const std::string answer = output_of("curl -s -G 'http://127.0.0.1:" + std::to_string(port) +
                                         "/query' --data-urlencode db=bench --data-urlencode \"q=" + query + "\"");
    // The count is the number after the last comma. atol gives 0 when no number starts there, and
    // an answer with no comma counts as 0.
    const std::size_t at = answer.rfind(',');
    return at == std::string::npos ? 0 : std::atol(answer.c_str() + at + 1);
}

}  // namespace

int main(int argc, char** argv) {
    // quick is recognised only as the first argument and backfill only as the last. A lone
    // "backfill" therefore sets backfill_only without quick.
    const bool quick = argc > 1 && std::string(argv[1]) == "quick";
    const bool backfill_only = argc > 1 && std::string(argv[argc - 1]) == "backfill";
    char folder_template[] = "/tmp/pondrel-site-bench-XXXXXX";
    const std::string folder = mkdtemp(folder_template);
    try {
        std::printf("| Measure | Figure | Aim |\n| --- | ---: | --- |\n");
        if (!backfill_only) {
            // 1. Eight meters, one paced line, interval 0.
            MeterServerOptions options;
            options.slaves = slaves(1, 8);
            options.line_baud = 9600;
            const SimulatedMeter meter(options);
            const std::string config = site_file(folder, {{"bus", meter.device_path(), slaves(1, 8)}},
                                                 "interval = 0\n", "baud = 9600\n");
            // --rounds bounds the run, and 120 s caps it if the rounds never finish.
            const Run run = run_host(config, 120, {"--rounds", quick ? "5" : "12"});
            double cycle_sum = 0;
            int meters = 0;
            for (const auto& [name, times] : run.arrivals) {
                // Each meter's first arrival is skipped as start-up. The cycle is the mean gap
                // from the second arrival to the last: arrivals at 0.3, 2.8, 5.3 and 7.8 give (7.8
                // − 2.8) / 2 = 2.5 s.
                if (times.size() < 3) continue;
                cycle_sum += (times.back() - times[1]) / static_cast<double>(times.size() - 2);
                ++meters;
            }
            // The mean is taken over meters with at least three arrivals and set against eight
            // rounds at the line's floor.
            const double cycle_ms = 1000.0 * cycle_sum / meters;
            std::printf("| 8 meters, one line at 9600 baud, interval 0: a cycle of all eight | %.0f ms = %.3f x "
                        "8 x %.1f ms | at most 1.05 x |\n",
                        cycle_ms, cycle_ms / (8 * floor_ms(9600)), floor_ms(9600));
        }
        if (!backfill_only) {
            // 2. One of them silent; its rate against the line without it.
            const double warm = quick ? 20 : 60;
            const double window = quick ? 10 : 30;
            MeterServerOptions options;
            options.slaves = slaves(1, 8);
            options.line_baud = 9600;
            // Slave 8 answers nothing, so each poll of it costs the line's 500 ms timeout.
            options.faults.of_slave[8] = MeterFault::Silent;
            const SimulatedMeter meter(options);
            const std::string keys = "interval = 0\n";
            const std::string line_keys = "baud = 9600\ntimeout_ms = 500\n";
            // The baseline runs on the same simulated line with slave 8 left out of the config.
            // Its window starts after 5 s.
            const Run without = run_host(site_file(folder, {{"bus", meter.device_path(), slaves(1, 7)}}, keys,
                                                   line_keys),
                                         5 + window);
            // With the silent meter configured, measuring starts only after `warm` seconds.
            const Run with = run_host(site_file(folder, {{"bus", meter.device_path(), slaves(1, 8)}}, keys, line_keys),
                                      warm + window);
            double worst = 1e9;
            for (int s = 1; s <= 7; ++s) {
                const std::string name = "bus-" + std::to_string(s);
                // .at throws std::out_of_range if a meter printed nothing, and main's handler
                // reports it.
                const double base = rate_in(without.arrivals.at(name), 5, 5 + window);
                const double live = rate_in(with.arrivals.at(name), warm, warm + window);
                // The lowest ratio of the seven live meters is reported.
                worst = std::min(worst, live / base);
            }
            std::printf("| one meter of 8 silent (timeout 500 ms): the live meters' rounds after %.0f s, "
                        "against the line without it | %.3f (the worst of 7) | at least 0.9 |\n",
                        warm, worst);
        }
        if (!backfill_only) {
            // 3. 32 meters on 4 unpaced lines at 1 s.
            const double seconds = quick ? 20 : 60;
            // Each line gets its own simulated meter, held for the whole run.
            std::vector<std::unique_ptr<SimulatedMeter>> meters;
            std::vector<Line> lines;
            for (int l = 1; l <= 4; ++l) {
                MeterServerOptions options;
                options.slaves = slaves(1, 8);
                meters.push_back(std::make_unique<SimulatedMeter>(options));
                lines.push_back({"line" + std::to_string(l), meters.back()->device_path(), slaves(1, 8)});
            }
            // The extra 0.5 s leaves room for the round due at the last whole second.
            const Run run = run_host(site_file(folder, lines, "interval = 1\n", ""), seconds + 0.5);
            std::size_t fewest = 1000000;
            for (const Line& line : lines) {
                for (int s : line.slaves) {
                    const auto found = run.arrivals.find(line.name + "-" + std::to_string(s));
                    // A meter that printed nothing counts as 0 rounds.
                    fewest = std::min(fewest, found == run.arrivals.end() ? 0 : found->second.size());
                }
            }
            std::printf("| 32 meters, 4 unpaced lines, 1 s: rounds of the meter with the fewest in %.0f s | %zu "
                        "| %.0f, every meter on time |\n",
                        seconds, fewest, seconds);
            std::printf("| the same: pondrel-host's CPU | %.2f%% of one core | at most 5%% |\n",
                        100.0 * run.cpu_seconds / seconds);
            std::printf("| the same: peak resident memory | %.1f MB | at most 64 MB |\n", run.peak_kb / 1024.0);
        }
        // `command -v` prints a path only when influxd is found, so empty output skips the
        // back-fill.
        if (output_of("command -v influxd").empty()) {
            std::printf("| a back-fill into InfluxDB | no influxd here | |\n");
        } else {
          // 4. 100,000 stored rounds back-filled into InfluxDB while a meter
          // is polled at 0.2 s: in each shape, into an InfluxDB of its own.
          for (const std::string shape : {"wide", "circuits"}) {
            const int waiting = 100000;
            const int http_port = testing_support::free_loopback_port();
            // Two free ports: one for the top-level bind-address and one for HTTP. Each shape's
            // data lives in its own directories, while the config file is rewritten for each
            // shape.
            std::ofstream(folder + "/influxdb.conf")
                << "reporting-disabled = true\nbind-address = \"127.0.0.1:" << testing_support::free_loopback_port()
                << "\"\n[meta]\ndir = \"" << folder << "/influx-" << shape << "/meta\"\n[data]\ndir = \"" << folder
                << "/influx-" << shape << "/data\"\nwal-dir = \"" << folder << "/influx-" << shape
                << "/wal\"\nquery-log-enabled = false\n"
                << "[http]\nbind-address = \"127.0.0.1:" << http_port << "\"\nlog-enabled = false\n";
            const pid_t influxd = fork();
            if (influxd == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                const std::string conf = folder + "/influxdb.conf";
                execlp("influxd", "influxd", "-config", conf.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            const std::string url = "http://127.0.0.1:" + std::to_string(http_port);
            // Waits up to 60 s for /ping to answer 204, then goes on regardless.
            for (int tries = 0; tries < 600 && output_of("curl -s -o /dev/null -w '%{http_code}' " + url + "/ping") != "204";
                 ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // The result of creating the database is not checked.
            output_of("curl -s -XPOST " + url + "/query --data-urlencode 'q=CREATE DATABASE bench'");
            MeterServerOptions options;
            options.slaves = {1};
            const SimulatedMeter meter(options);
            // A history file per shape, so each back-fill starts from its own 100,000 rounds.
            const std::string history_file = folder + "/backfill-" + shape + ".db";
            std::ofstream(folder + "/backfill.toml")
                << "[history]\nfile = \"" << history_file << "\"\n[influxdb]\nurl = \"" << url
                << "\"\ndatabase = \"bench\"\nshape = \"" << shape << "\"\n[[line]]\nname = \"bus\"\ndevice = \"" << meter.device_path()
                << "\"\n[[meter]]\nname = \"polled\"\nline = \"bus\"\nslave = 1\ninterval = 0.2\n";
            {
                // The rounds wait for InfluxDB: its place in the history is
                // taken before they are stored.
                History history(history_file);
                InfluxConfig influx;
                influx.url = url;
                influx.database = "bench";
                influx.shape = shape;
                // The outbox is named by an InfluxDestination built from the same url, database
                // and shape the host config gives.
                const Outbox outbox(history_file, InfluxDestination(influx).name());
                // Rounds one second apart ending now, so the first lies 100,000 s back, about 27.8
                // hours.
                const auto first = boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(waiting);
                for (int i = 0; i < waiting; ++i) {
                    const auto record = a_record(static_cast<float>(i));
                    history.append(9, 1, first + boost::posix_time::seconds(i), record.data(),
                                   static_cast<unsigned int>(record.size()));
                }
            }
            std::atomic<bool> counting{true};
            double filled_at = 0;
            const auto start = Clock::now();
            // Polls the count every 50 ms. filled_at is the time from just before the host starts
            // until the count reaches `waiting` or counting is turned off.
            std::thread counter([&] {
                while (counting && points_in(http_port, shape) < waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                filled_at = std::chrono::duration<double>(Clock::now() - start).count();
            });
            // The host runs for the full 20 or 40 s whether or not the back-fill finished.
            const Run run = run_host(folder + "/backfill.toml", quick ? 20 : 40);
            // If the count never reached `waiting`, filled_at ends at about the run's end.
            counting = false;
            counter.join();
            const long counted = points_in(http_port, shape);
            double influxd_cpu = 0;
            {
                // influxd's CPU is read before SIGTERM, while its /proc entry still exists.
                std::ifstream stat("/proc/" + std::to_string(influxd) + "/stat");
                std::string field;
                std::vector<std::string> fields;
                while (stat >> field) fields.push_back(field);
                if (fields.size() > 15) {
                    influxd_cpu = static_cast<double>(std::stol(fields[13]) + std::stol(fields[14])) /
                                  static_cast<double>(sysconf(_SC_CLK_TCK));
                }
            }
            kill(influxd, SIGTERM);
            waitpid(influxd, nullptr, 0);
            const bool filled = counted >= waiting;
            const auto polled = run.arrivals.find("polled");
            const std::vector<double> times = polled == run.arrivals.end() ? std::vector<double>{} : polled->second;
            const double period = 1.0 / rate_in(times, 1.0, std::max(2.0, filled_at));
            // In the circuits shape a round counts as 18 points in the points-per-second figure.
            const int per_round = shape == "wide" ? 1 : 18;
            std::printf("| 100,000 stored rounds back-filled into InfluxDB (influxd on loopback), shape %s | "
                        "%.0f rounds/s, %.0f points/s (%.1f s%s) | at least %s rounds/s |\n",
                        shape.c_str(), waiting / filled_at, per_round * waiting / filled_at, filled_at,
                        filled ? "" : (", only " + std::to_string(counted) + " counted").c_str(),
                        shape == "wide" ? "20,000" : "5,000");
            std::printf("| the same: a meter at 0.2 s meanwhile, its period | %.1f ms = %.3f x its interval | "
                        "within 1.05 x |\n",
                        period * 1000, period / 0.2);
            std::printf("| the same: CPU of influxd, of pondrel-host (whole run) | %.1f s, %.1f s | |\n", influxd_cpu,
                        run.cpu_seconds);
          }
        }
    } catch (const std::exception& e) {
        // On failure the folder is removed as well, and the exit status is 1.
        std::fprintf(stderr, "pondrel_site_bench: %s\n", e.what());
        std::filesystem::remove_all(folder);
        return 1;
    }
    std::filesystem::remove_all(folder);
    return 0;
}
