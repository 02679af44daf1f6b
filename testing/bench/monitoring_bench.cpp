// The monitoring's figures, each beside its reference in the same run:
//   a scrape of 32 meters' figures (collect and text), against 5 ms;
//   a scrape over HTTP on loopback with a login (bcrypt, cost 10, remembered
//     once right) against the same scrape without, aim at most 10% more;
//   from a round stored to its message at a subscriber on this machine
//     (Debian's mosquitto on loopback), median and 99th percentile;
//   back-fill: 10,000 rounds waiting in the history published to the broker
//     and received, rounds a second;
//   as a site runs them (the history's writer waking both engines when it
//     has stored a round): from a round stored to its state received by an
//     MQTT subscriber and to its point taken by InfluxDB (Debian's influxd on
//     loopback), with a round every 0.2 s, 1 s and 4 s.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <mosquitto.h>
#include <prometheus/text_serializer.h>

#include <crypt.h>
#include <httplib.h>

#include "delivery/delivery_engine.h"
#include "history/history.h"
#include "history/history_writer.h"
#include "influxdb/influx_destination.h"
#include "child_process.h"
#include "loopback_listener.h"
#include "monitoring/metrics_page.h"
#include "monitoring/mqtt_publisher.h"
#include "monitoring/site_metrics.h"
#include "pondrel_data.h"
#include "web/http_server.h"
#include "web/web_guard.h"

using namespace pondrel;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a record with voltage 230 and, for circuit n, current 1.5n, power 345n and energy
// `energy` + n, and returns its raw bytes. For example, energy 100 gives circuit 2 an energy of
// 102. Giving a different `energy` on each call makes each round's record distinct.
std::vector<unsigned char> a_record(float energy) {
    Pondrel_Data_t data{};
    data.voltage = 230;
    for (int n = 0; n < kPondrelCircuits; ++n) {
        data.current[n] = 1.5f * static_cast<float>(n);
        data.power[n] = 345.0f * static_cast<float>(n);
        data.energy[n] = energy + static_cast<float>(n);
    }
    std::vector<unsigned char> bytes(sizeof data);
    std::memcpy(bytes.data(), &data, sizeof data);
    return bytes;
}

// Times scrapes of 32 meters that each hold one completed round. Each of the 200 scrapes is first
// timed whole (Collect plus text serialization) and then as Collect alone; the gap between the two
// is the cost of the text.
void scrape_figures() {
    MeterStates states;
    SiteMetrics metrics(states);
    std::vector<MeterIdentity> meters;
    for (int m = 0; m < 32; ++m) meters.push_back({"meter-" + std::to_string(m), "line", m + 1, static_cast<std::uint32_t>(m + 1), ""});
    states.set_site(meters);
    metrics.set_site({"a", "b", "c", "d"});
    for (const MeterIdentity& meter : meters) {
        CompletedRound round;
        // Points into `meters`, which is not changed after this, so the pointers stay valid.
        round.meter = &meter;
        round.record = a_record(100);
        round.duration_s = 0.1;
        states.write(round);
        metrics.write(round);
    }
    const int scrapes = 200;
    std::size_t bytes = 0;
    const auto began = Clock::now();
    // The page sizes are summed so the mean page size can be printed next to the time.
    for (int i = 0; i < scrapes; ++i) bytes += prometheus::TextSerializer().Serialize(metrics.Collect()).size();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count() / scrapes;
    // The share of the aim: for example, 1.2 ms is printed as 24.0%.
    std::printf("scrape of 32 meters: %.3f ms (%zu bytes), aim 5 ms: %.1f%% of it\n", ms, bytes / scrapes, ms / 5 * 100);
    std::size_t families = 0;
    const auto collected = Clock::now();
    for (int i = 0; i < scrapes; ++i) families += metrics.Collect().size();
    const double collect_ms = std::chrono::duration<double, std::milli>(Clock::now() - collected).count() / scrapes;
    std::printf("  of which the figures collected (%zu families): %.3f ms\n", families / scrapes, collect_ms);
}

// One scrape of /metrics over a kept-alive connection, mean of `scrapes`.
double scrape_ms(const std::shared_ptr<WebGuard>& guard, const std::shared_ptr<SiteMetrics>& metrics, int scrapes) {
    // Each call starts its own server on a fresh loopback port, with the metrics route served from
    // the shared `metrics`.
    const int port = testing_support::free_loopback_port();
    HttpServer server("127.0.0.1:" + std::to_string(port), "metrics", {}, guard);
    serve_metrics(server.routes(), metrics);
    server.start();
    httplib::Client client("127.0.0.1", port);
    // Credentials are sent only when a guard is given. The password is the one hashed in
    // scrape_with_a_login.
    if (guard) client.set_basic_auth("scraper", "s3cret pass");
    // The warm-up request is outside the timed loop, so only the steady requests are measured.
    client.Get("/metrics");  // the login found right once, the connection open
    const auto began = Clock::now();
    for (int i = 0; i < scrapes; ++i) {
        const auto answer = client.Get("/metrics");
        // A failed scrape is reported but still counted in the mean.
        if (!answer || answer->status != 200) std::printf("  a scrape failed\n");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count() / scrapes;
}

// Compares scrapes over HTTP with and without a bcrypt login for user "scraper", against the same
// 32 meters' figures.
void scrape_with_a_login() {
    MeterStates states;
    auto metrics = std::make_shared<SiteMetrics>(states);
    std::vector<MeterIdentity> meters;
    for (int m = 0; m < 32; ++m) meters.push_back({"meter-" + std::to_string(m), "line", m + 1, static_cast<std::uint32_t>(m + 1), ""});
    states.set_site(meters);
    metrics->set_site({"a"});
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With a null random-bytes argument, libxcrypt draws its own random bytes. The "$2b$" prefix
    // with cost 10 gives a bcrypt setting.
    crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt);
    crypt_data data{};
    WebSecurity security;
    // crypt_rn writes the hash into `data`, which lives until the function returns, so it outlasts
    // the guard built from `security` on the next line.
    security.users["scraper"] = crypt_rn("s3cret pass", salt, &data, sizeof data);
    const auto guard = std::make_shared<WebGuard>(security);
    // Taken in turns, the best of five each: the machine's noise is larger than the difference.
    const int scrapes = 1000;
    // Both start high so the first measurement is always taken as the best.
    double plain = 1e9, login = 1e9;
    for (int turn = 0; turn < 5; ++turn) {
        plain = std::min(plain, scrape_ms(nullptr, metrics, scrapes));
        login = std::min(login, scrape_ms(guard, metrics, scrapes));
    }
    // The percentage is (login / plain − 1) × 100; for example, 0.33 ms against 0.30 ms is printed
    // as 10.0%.
    std::printf("scrape of 32 meters' figures over HTTP: %.3f ms; with a login: %.3f ms, %.1f%% more (aim at most 10%%)\n", plain, login,
                (login / plain - 1) * 100);
}

// A subscriber counting the rounds topic's messages (every stored round,
// in order; the state topic carries only the newest) and noting when each
// arrived.
// When each of a stream of things arrived, noted from any thread.
struct Arrivals {
    // `times` only grows; `wait_for` compares its total, so callers pass the count they saw before
    // plus the number they expect.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Clock::time_point> times;

    // A batch of `how_many` items is counted as that many arrivals, all stamped within the same
    // instant. Every waiter is woken so it can check its own count.
    void note(std::size_t how_many = 1) {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < how_many; ++i) times.push_back(Clock::now());
        arrived.notify_all();
    }
    // The predicate is checked before any wait, so a count already reached returns at once.
    // Returns false only when the timeout passes first.
    bool wait_for(std::size_t count, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, timeout, [&] { return times.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
};

// A subscriber to the rounds topic, subscribed (the broker has said so, or
// 30 s have passed) when made.
struct Subscriber : Arrivals {
    mosquitto* client = nullptr;
    bool subscribed = false;  // under `mutex`

    explicit Subscriber(int port) {
        // `this` is passed as the client's user data so the capture-less callbacks can reach this
        // object. Both callbacks run on mosquitto's loop thread, which is why they lock `mutex`.
        client = mosquitto_new("bench-subscriber", true, this);
        mosquitto_message_callback_set(client, [](mosquitto*, void* self, const mosquitto_message*) {
            static_cast<Subscriber*>(self)->note();
        });
        mosquitto_subscribe_callback_set(client, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex);
            s->subscribed = true;
            s->arrived.notify_all();
        });
        // The callbacks are set before the connect, and the subscription to every meter's rounds
        // topic at QoS 1 is asked for before the loop thread starts.
        mosquitto_connect(client, "127.0.0.1", port, 60);
        mosquitto_subscribe(client, nullptr, "bench/+/rounds", 1);
        mosquitto_loop_start(client);
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for the broker's subscribe acknowledgement. Without it the constructor only prints
        // a note and returns, and later messages may not be seen.
        if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return subscribed; })) {
            std::printf("  the subscriber was not subscribed within 30 s\n");
        }
    }
    ~Subscriber() {
        // Disconnects first so that loop_stop without force can let the loop thread end on its
        // own.
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        mosquitto_destroy(client);
    }
};

// The publisher's section: to the broker on loopback `port`, topics under "bench", no discovery.
MqttConfig publishing_to(int port, const std::string& client_id) {
    MqttConfig config;
    config.broker = "mqtt://127.0.0.1:" + std::to_string(port);
    config.host = "127.0.0.1";
    config.port = port;
    config.client_id = client_id;
    config.topic_prefix = "bench";
    config.discovery_prefix = "";
    return config;
}

using testing_support::ChildProcess;

// `command` started, once its standard error says `ready` (60 s at most: a
// busy machine starts a server slowly); nothing, said, when it did not.
std::unique_ptr<ChildProcess> started(const std::vector<std::string>& command, const std::string& ready) {
    auto process = std::make_unique<ChildProcess>(command);
    if (process->wait_for_error(ready, std::chrono::seconds(60))) return process;
    std::printf("%s did not start within 60 s: %s\n", command.front().c_str(), process->error_text().c_str());
    return nullptr;
}

// Debian's mosquitto on loopback `port`, its configuration in `dir` with `extra` lines.
std::unique_ptr<ChildProcess> broker_at(const std::string& dir, int port, const std::string& extra = "") {
    std::ofstream(dir + "/mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n" << extra
                                           << (getuid() == 0 ? "user root\n" : "");
    return started({"mosquitto", "-c", dir + "/mosquitto.conf"}, " running");
}

void stopped(ChildProcess& process) {
    // Asks the process to end, and waits up to 30 s for it to exit.
    process.send_signal(SIGTERM);
    process.wait(std::chrono::seconds(30));
}

void broker_figures() {
    // The folder is named after this process's pid, so two runs at once do not share a folder.
    const std::string dir = std::filesystem::temp_directory_path() / ("pondrel-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const int port = testing_support::free_loopback_port();
    // In mosquitto, 0 means no limit on queued messages, so the 10,000 back-filled QoS 1 messages
    // to the subscriber are not dropped.
    const std::unique_ptr<ChildProcess> broker = broker_at(dir, port, "max_queued_messages 0\n");
    if (!broker) return;
    mosquitto_lib_init();

    const MqttConfig config = publishing_to(port, "bench-publisher");
    const std::string path = dir + "/history.db";
    History history(path);
    const MeterIdentity meter{"m1", "line", 1, 1, "m1"};
    auto outbox = std::make_unique<Outbox>(path, config.broker);  // before the rows: they all wait
    const auto now = boost::posix_time::second_clock::local_time();
    const int waiting = 10000;
    for (int i = 0; i < waiting; ++i) {
        const auto record = a_record(static_cast<float>(i));
        history.append(1, 1, now, record.data(), static_cast<unsigned int>(record.size()));
    }
    // The subscriber is subscribed before either engine starts, so no back-filled message goes out
    // before it listens.
    Subscriber subscriber(port);
    // As the site runs it: the publisher as the delivery engine's destination.
    const Report quiet = [](Severity, const std::string&) {};
    MeterStates states;
    // The publisher gets its own Outbox on the same history and broker name; the engine gets the
    // other one, made earlier.
    auto made = std::make_unique<MqttPublisher>(config, std::make_unique<Outbox>(path, config.broker), quiet, states);
    MqttPublisher& publisher = *made;
    DeliveryEngine engine(std::move(made), std::move(outbox), quiet, 1000000, DeliveryEngine::Timing{});
    states.set_site({meter});
    publisher.set_meters({meter});
    // The clock starts before both start calls, so their start-up is part of the back-fill time.
    const auto began = Clock::now();
    publisher.start();
    engine.start();
    const bool all = subscriber.wait_for(waiting, std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // The rate is `waiting` over the time elapsed, even when not all arrived. For example, 10,000
    // in 2.5 s is printed as 4,000 rounds/s, 2.0x the aim.
    std::printf("back-fill of %d waiting rounds: %s in %.2f s, %.0f rounds/s, aim 2,000: %.1fx\n", waiting,
                all ? "all received" : "NOT all received", seconds, waiting / seconds, waiting / seconds / 2000);

    // Latency: a round stored and handed over, to its arrival.
    std::vector<double> latencies;
    CompletedRound round;
    round.meter = &meter;
    for (int i = 0; i < 500; ++i) {
        round.record = a_record(static_cast<float>(waiting + i));
        // The count before the round, so the wait below is for exactly one more message.
        const std::size_t before = subscriber.times.size();
        const auto sent = Clock::now();
        // As in a site: the row is stored first, then the meter's state, then the publisher and
        // the engine are woken.
        history.append(1, 1, now, round.record.data(), static_cast<unsigned int>(round.record.size()));
        states.write(round);
        publisher.round_completed();
        engine.wake();
        // A round missing for 5 s ends the latency loop; the rounds measured so far are still
        // reported.
        if (!subscriber.wait_for(before + 1, std::chrono::seconds(5))) break;
        std::lock_guard<std::mutex> lock(subscriber.mutex);
        // Measured from `sent`, taken before the round was stored, to the newest arrival, which is
        // read under the subscriber's lock.
        latencies.push_back(std::chrono::duration<double, std::milli>(subscriber.times.back() - sent).count());
    }
    // The percentiles are taken at indices n/2 and n·99/100; with 500 rounds, these are 250 and
    // 495.
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        std::printf("round stored to message received (%zu rounds): median %.2f ms (aim 5), 99th percentile %.2f ms "
                    "(aim 50)\n",
                    latencies.size(), latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);
    }
    // The engine, whose destination is the publisher, is stopped before the publisher; the broker
    // is stopped after both.
    engine.stop();
    publisher.stop();
    stopped(*broker);
    std::filesystem::remove_all(dir);
}

// A destination that notes when each batch of another was answered delivered.
class TimedDestination final : public Destination, public Arrivals {
public:
    // Forwards every query to the wrapped destination and changes only the answer callback.
    explicit TimedDestination(std::unique_ptr<Destination> inner) : inner_(std::move(inner)) {}
    std::string name() const override { return inner_->name(); }
    std::size_t batch_rows() const override { return inner_->batch_rows(); }
    std::size_t in_flight() const override { return inner_->in_flight(); }
    void offer(std::vector<History::Row> rows, Answered answered) override {
        const std::size_t count = rows.size();
        // `count` is taken before `rows` is moved away. The callback runs on whatever thread the
        // inner destination answers on, hence the mutex in Arrivals. Only Delivered batches are
        // noted, one arrival per row, so count() gives rows delivered.
        inner_->offer(std::move(rows), [this, count, answered](const Answer& answer) {
            if (answer.verdict == Verdict::Delivered) note(count);
            answered(answer);
        });
    }

private:
    std::unique_ptr<Destination> inner_;
};

// Runs a site's path end to end: the history's writer stores each round and wakes two engines, one
// to the broker through the publisher and one to InfluxDB. Each round is timed from storage to its
// MQTT message and to its InfluxDB point.
void latency_at_intervals() {
    const std::string dir =
        std::filesystem::temp_directory_path() / ("pondrel-bench-latency-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const int mqtt_port = testing_support::free_loopback_port();
    const std::unique_ptr<ChildProcess> broker = broker_at(dir, mqtt_port);
    const int influx_port = testing_support::free_loopback_port();
    // influxd is kept to this folder: data, meta and WAL under `dir`, reporting and logs off, its
    // other bind address on a second free port, and HTTP on `influx_port`.
    std::ofstream(dir + "/influxdb.conf")
        << "reporting-disabled = true\nbind-address = \"127.0.0.1:" << testing_support::free_loopback_port()
        << "\"\n[meta]\ndir = \"" << dir << "/meta\"\n[data]\ndir = \"" << dir << "/data\"\nwal-dir = \"" << dir
        << "/wal\"\nquery-log-enabled = false\n[http]\nbind-address = \"127.0.0.1:" << influx_port
        << "\"\nlog-enabled = false\n";
    const std::unique_ptr<ChildProcess> influxd = started({"influxd", "-config", dir + "/influxdb.conf"}, "Listening on HTTP");
    if (!broker || !influxd) return;
    httplib::Client influx_client("127.0.0.1", influx_port);
    // Creates the "bench" database through InfluxDB's query endpoint before any point is written
    // to it.
    influx_client.Post("/query", "q=CREATE DATABASE bench", "application/x-www-form-urlencoded");

    const MqttConfig mqtt = publishing_to(mqtt_port, "bench-latency");
    InfluxConfig influx;
    influx.url = "http://127.0.0.1:" + std::to_string(influx_port);
    influx.host = "127.0.0.1";
    influx.port = influx_port;
    influx.database = "bench";

    const std::string path = dir + "/history.db";
    History history(path);
    const Report quiet = [](Severity, const std::string&) {};
    const MeterIdentity meter{"m1", "line", 1, 1, "m1"};
    MeterStates states;
    states.set_site({meter});
    auto made = std::make_unique<MqttPublisher>(mqtt, std::make_unique<Outbox>(path, mqtt.broker), quiet, states);
    MqttPublisher& publisher = *made;
    publisher.set_meters({meter});
    DeliveryEngine to_broker(std::move(made), std::make_unique<Outbox>(path, mqtt.broker), quiet, 1000000,
                             DeliveryEngine::Timing{});
    auto timed = std::make_unique<TimedDestination>(std::make_unique<InfluxDestination>(influx));
    TimedDestination& at_influx = *timed;
    // The name is read before `timed` is moved into the engine on the next line; after that the
    // pointer is empty. It names the InfluxDB engine's Outbox.
    const std::string influx_outbox = timed->name();
    DeliveryEngine to_influx(std::move(timed), std::make_unique<Outbox>(path, influx_outbox), quiet, 1000000,
                             DeliveryEngine::Timing{});
    Subscriber subscriber(mqtt_port);
    HistoryWriter writer(history, quiet);
    // The instant the writer said a round awaited was stored: the first
    // word of its after the round was handed to it.
    std::mutex stored_mutex;
    bool awaited = false;
    Clock::time_point stored_at;
    // Runs after the writer stores a round. The `awaited` flag makes only the first call after a
    // round is handed over set `stored_at`; later calls just wake both engines, as a site does.
    writer.when_stored([&] {
        {
            std::lock_guard<std::mutex> lock(stored_mutex);
            if (awaited) {
                stored_at = Clock::now();
                awaited = false;
            }
        }
        to_broker.wake();
        to_influx.wake();
    });
    publisher.start();
    to_broker.start();
    to_influx.start();

    float energy = 0;
    // Three paces with 100, 40 and 15 rounds, that is about 20 s, 40 s and 60 s of rounds.
    for (const auto& [interval_ms, rounds] : {std::pair<int, int>{200, 100}, {1000, 40}, {4000, 15}}) {
        std::vector<double> to_mqtt, to_db;
        auto next = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            next += std::chrono::milliseconds(interval_ms);
            std::this_thread::sleep_until(next);
            // Counts before the round, so each wait below is for exactly one more message or
            // point.
            const std::size_t messages = subscriber.count();
            const std::size_t points = at_influx.count();
            JournalEntry entry;
            entry.data_id = 1;
            entry.type_code = 1;
            // A microsecond clock, so consecutive rounds get distinct saved_at times.
            entry.saved_at = boost::posix_time::microsec_clock::local_time();
            entry.meter = meter.name;
            entry.record = a_record(energy += 1);
            {
                std::lock_guard<std::mutex> lock(stored_mutex);
                // Set before the append, so the writer's callback for this round finds it set.
                awaited = true;
            }
            CompletedRound round;
            round.meter = &meter;
            round.record = entry.record;
            writer.append(entry);
            states.write(round);
            publisher.round_completed();
            // Both the MQTT message and the InfluxDB point must arrive. A miss of 10 s ends this
            // pace.
            if (!subscriber.wait_for(messages + 1, std::chrono::seconds(10)) ||
                !at_influx.wait_for(points + 1, std::chrono::seconds(10))) {
                std::printf("  a round did not arrive within 10 s\n");
                break;
            }
            // The three locks are taken in the same order on every round. Both latencies are
            // measured from `stored_at`, not from the hand-over.
            std::lock_guard<std::mutex> lock(stored_mutex);
            std::lock_guard<std::mutex> mqtt_lock(subscriber.mutex);
            std::lock_guard<std::mutex> influx_lock(at_influx.mutex);
            to_mqtt.push_back(std::chrono::duration<double, std::milli>(subscriber.times.back() - stored_at).count());
            to_db.push_back(std::chrono::duration<double, std::milli>(at_influx.times.back() - stored_at).count());
        }
        // The same index percentiles as the back-fill; for example, 40 rounds give indices 20 and
        // 39.
        for (auto* figures : {&to_mqtt, &to_db}) {
            if (figures->empty()) continue;
            std::sort(figures->begin(), figures->end());
            std::printf("a round every %.1f s, stored to %s (%zu rounds): median %.2f ms, 99th percentile %.2f ms "
                        "(aims 20 and 100)\n",
                        interval_ms / 1000.0, figures == &to_mqtt ? "its message received (MQTT)" : "its point taken (InfluxDB)",
                        figures->size(), (*figures)[figures->size() / 2], (*figures)[figures->size() * 99 / 100]);
        }
    }
    // The writer finishes first, then each engine, the broker's engine before the publisher that
    // is its destination, then both servers, and last the folder.
    writer.finish();
    to_influx.stop();
    to_broker.stop();
    publisher.stop();
    stopped(*influxd);
    stopped(*broker);
    std::filesystem::remove_all(dir);
}

}  // namespace

// Runs the four measurements in turn. The two that need a broker or influxd print a note and
// return early when the server does not start.
int main() {
    scrape_figures();
    scrape_with_a_login();
    broker_figures();
    latency_at_intervals();
    return 0;
}
