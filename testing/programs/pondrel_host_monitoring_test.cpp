// pondrel-host feeding monitoring, end to end with the real servers on
// loopback: Prometheus scrapes its figures (and promtool checks them), an
// MQTT broker carries its rounds and Home Assistant's discovery, and no
// round of the history is lost to a broker away or a killed pondrel-host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "file_change.h"
#include "host_program_fixture.h"
#include "loopback_listener.h"

using namespace host_programs;

namespace {

// A loopback port nobody listens on now.
std::string free_port() { return std::to_string(testing_support::free_loopback_port()); }

// Tries one TCP connect to the loopback port and reports whether it succeeded, which means
// something is listening there. The socket is closed either way. `std::stoi` throws on a port that
// is not a number.
bool accepts(const std::string& port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return ok;
}

// Polls `accepts` every 50 ms until a listener answers or the deadline passes. With a 10 s timeout
// that is about 200 tries. It returns false, and does not fail the test itself, when nothing ever
// listens.
bool wait_for_port(const std::string& port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts(port)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Runs curl with a 5 s transfer limit inside a 10 s process limit and joins the captured output
// lines, each ending in a newline. curl's own errors are not part of the result, so a failed
// request gives empty or partial text.
std::string http_get(const std::string& url) {
    const auto got = run_program({"curl", "-sS", "--max-time", "5", url}, 10s);
    std::string text;
    for (const std::string& line : got.lines) text += line + "\n";
    return text;
}

// The series of an exposition text and their values.
std::map<std::string, double> series_of(const std::string& text) {
    // Each line outside comments and blank lines is split at its last space.
    // `pondrel_up{meter="m1"} 1` gives the key `pondrel_up{meter="m1"}` and the value 1. A
    // repeated key keeps the later value, and `std::stod` throws when the last field is not a
    // number.
    std::map<std::string, double> series;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        series[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return series;
}

// Neither the parse result nor the error text is checked. A payload that does not parse leaves a
// null value, whose members read as null, 0 or "", so the callers' assertions fail on those values
// instead.
Json::Value parsed(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

// A stored row with its id.
struct Stored {
    // The history's row id, which callers treat as the order rounds were stored in and match
    // against `round_id` in published messages.
    std::int64_t id;
    // The meter's data id from the configuration; `site` gives meter mN the data id N.
    std::uint32_t data_id;
    // The stored time to the second, as text in the form the later `sscanf` reads (date, a 'T',
    // then time); its milliseconds are kept apart in `saved_ms`.
    std::string saved_at;
    // The raw round, copied byte for byte from the row's blob.
    Pondrel_Data_t record;
    int saved_ms = 0;
};

// Opens the history read-only, so pondrel-host can go on writing while the test reads. All rows
// are read in id order into a map keyed by id. A file that cannot be opened gives an empty map,
// and so does a statement that cannot be prepared, since `statement` then stays null.
std::map<std::int64_t, Stored> stored_rows(const std::string& path) {
    std::map<std::int64_t, Stored> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, data_id, saved_at, record, saved_ms FROM history ORDER BY id", -1, &statement,
                           nullptr);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            Stored row{sqlite3_column_int64(statement, 0), static_cast<std::uint32_t>(sqlite3_column_int64(statement, 1)),
                       reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)), {}, 0};
            // Copies at most the struct's size. A shorter blob fills only its own bytes, and the
            // rest stays zero from the `{}` in the initialiser.
            std::memcpy(&row.record, sqlite3_column_blob(statement, 3),
                        std::min<std::size_t>(sizeof row.record, static_cast<std::size_t>(sqlite3_column_bytes(statement, 3))));
            row.saved_ms = sqlite3_column_int(statement, 4);
            rows[row.id] = row;
        }
        sqlite3_finalize(statement);
    }
    // Called even when opening failed, because SQLite hands back a handle that still has to be
    // released; a null handle is accepted too.
    sqlite3_close(db);
    return rows;
}

// Debian's mosquitto on a loopback port, keeping its sessions in `dir`
// across a restart.
struct Broker {
    // `extra`: more of mosquitto's configuration (TLS, logins).
    Broker(const std::string& dir, const std::string& listen_port, const std::string& extra = "")
        : port(listen_port), conf(dir + "/mosquitto.conf") {
        // The listener is bound to loopback only. `extra` replaces the `allow_anonymous true`
        // line, so a caller giving TLS or logins states its own anonymous rule. Persistence in
        // `dir` keeps persistent sessions and retained messages across `stop` and `start`.
        std::ofstream(conf) << "listener " << port << " 127.0.0.1\n" << (extra.empty() ? "allow_anonymous true\n" : extra)
                            << "persistence true\npersistence_location " << dir << "/\n"
                            // As root it would become another user, who cannot write here.
                            << (getuid() == 0 ? "user root\n" : "");
        // The broker runs from construction on. Tests later use `stop` and `start` to take it away
        // and bring it back on the same port and data.
        start();
    }
    // Starts mosquitto with the written configuration and waits up to 10 s for its port. A broker
    // that never listens is a non-fatal failure that shows mosquitto's error output.
    void start() {
        process = std::make_unique<ChildProcess>(std::vector<std::string>{"mosquitto", "-c", conf});
        EXPECT_TRUE(wait_for_port(port, 10s)) << process->error_text();
    }
    // SIGTERM lets mosquitto save its persistence before it exits, which is what keeps the waiting
    // messages of a subscriber's session for the next `start`. `process` is null afterwards, so
    // `start` must come before it is used again.
    void stop() {
        process->send_signal(SIGTERM);
        process->wait(10s);
        // The error text is gathered before the process is dropped, so a later failure message can
        // show every run of the broker.
        log += process->error_text();
        process.reset();
    }
    std::string port;
    std::string conf;
    std::string log;  // of the broker's earlier runs
    // The running mosquitto; replaced on each `start`.
    std::unique_ptr<ChildProcess> process;
};

// mosquitto_sub printing "TOPIC PAYLOAD" lines, ready once it has the
// retained probe (published first); what came before the probe (a
// persistent session's waiting messages) goes to `before`.
// Debian's prometheus on a loopback port, storing in `tsdb`.
struct Prometheus {
    // Prometheus is started without waiting for its port. `query_once_stored` simply asks again
    // until it answers.
    Prometheus(const std::string& config, const std::string& tsdb, const std::string& listen_port)
        : port(listen_port), wal(tsdb + "/wal") {
        // Made first, so that each scrape it stores is seen being written.
        std::filesystem::create_directories(wal);
        // Prometheus listens on loopback only, at the given port, and stores under `tsdb`, whose
        // `wal` folder was made first.
        process = std::make_unique<ChildProcess>(std::vector<std::string>{
            "prometheus", "--config.file=" + config, "--storage.tsdb.path=" + tsdb,
            "--web.listen-address=127.0.0.1:" + port});
    }
    // The answer to `query` once it has `count` series, asked again each
    // time a scrape is written to the write-ahead log; what it has at `timeout`.
    Json::Value query_once_stored(const std::string& query, Json::ArrayIndex count, std::chrono::milliseconds timeout) {
        // While Prometheus is not yet answering, curl gives empty text, the parsed value is null
        // and its size is 0, so the wait goes on. The query goes into the URL unchanged, so
        // callers must percent-encode it themselves, as with `%5B1m%5D` for `[1m]`.
        Json::Value result;
        testing_support::wait_for_change(wal, [&] {
            result = parsed(http_get("http://127.0.0.1:" + port + "/api/v1/query?query=" + query))["data"]["result"];
            return result.size() >= count;
        }, timeout);
        return result;
    }
    std::string port;
    std::string wal;
    std::unique_ptr<ChildProcess> process;
};

// `connection`: what both need to reach the broker (TLS, a login).
std::unique_ptr<ChildProcess> subscriber(const std::string& port, std::vector<std::string> extra,
                                         std::vector<std::string>* before = nullptr,
                                         const std::vector<std::string>& connection = {}) {
    // The probe is retained, so a subscription that covers `pondrel/probe/state` receives it as
    // soon as it is made. Its arrival therefore marks the moment the subscriber is listening. It
    // is sent with the same TLS and login options the subscriber uses.
    std::vector<std::string> probe{"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-r", "-q", "1", "-t",
                                   "pondrel/probe/state", "-m", "probe"};
    probe.insert(probe.end(), connection.begin(), connection.end());
    run_program(probe, 10s);
    // `-v` prints each message as topic, a space, then payload, which is the form `split_message`
    // takes apart. The connection options come before the caller's topics.
    std::vector<std::string> args{"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-v"};
    args.insert(args.end(), connection.begin(), connection.end());
    args.insert(args.end(), extra.begin(), extra.end());
    auto sub = std::make_unique<ChildProcess>(args);
    // Waits up to 10 s for the probe line. Earlier lines are the messages a persistent session
    // kept for this client; they go to `before` when given and are dropped otherwise. When none of
    // the topics covers the probe, the wait ends only at the 10 s limit.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = sub->read_line(200ms);
        if (line && *line == "pondrel/probe/state probe") break;
        if (line && before != nullptr) before->push_back(*line);
    }
    return sub;
}

// Adds to the host-program fixture a writer of site configurations that point at the fixture's
// history file.
class MonitoringTest : public HostProgramTest {
protected:
    // One line, `path`, a meter "mN" for each slave N, and `sections`.
    std::string site(const std::string& path, const std::vector<int>& slaves, const std::string& sections,
                     const std::string& meter_keys = "interval = 0.2\n") {
        // The fixture's `history_` is read here, so a test that changes it must do so before
        // calling `site`. The line is given a 2000 ms timeout. `sections` goes between the history
        // and the line, which is where tests put their `[prometheus]`, `[mqtt]`, `[web]`, groups
        // and tariffs.
        std::string text = "[site]\nname = \"hall\"\n[history]\nfile = \"" + history_ + "\"\n\n" + sections + "\n[[line]]\nname = \"bus\"\n" +
                           "device = \"" + path + "\"\ntimeout_ms = 2000\n\n";
        // Slaves {1, 2} give meters m1 and m2, with slave and data_id 1 and 2. Each meter also
        // gets `meter_keys`, which by default polls every 0.2 s.
        for (int slave : slaves) {
            const std::string n = std::to_string(slave);
            text += "[[meter]]\nname = \"m" + n + "\"\nline = \"bus\"\nslave = " + n + "\ndata_id = " + n + "\n" +
                    meter_keys + "\n";
        }
        // The file is always named site.toml, so a later call overwrites the earlier one. The
        // reload test relies on that to remove a meter before SIGHUP.
        return file("site.toml", text);
    }
};

// "pondrel/m1/state {...}": the topic and the payload.
std::pair<std::string, std::string> split_message(const std::string& line) {
    // Splits at the first space, since topics hold none but payloads may. "pondrel/status offline"
    // gives {"pondrel/status", "offline"}, and a line with no space becomes a topic with an empty
    // payload.
    const auto space = line.find(' ');
    if (space == std::string::npos) return {line, ""};
    return {line.substr(0, space), line.substr(space + 1)};
}

}  // namespace

TEST_F(MonitoringTest, ScrapedFiguresAreTheStoredRoundsAndPassPrometheusOwnChecks) {
    // Two simulated meters on one line. The test expects slave 2 to be down, with timeouts counted
    // and no readings.
    Meter meters({"--slave", "1-2", "--fault", "2=silent"});
    const std::string port = free_port();
    const std::string url = "http://127.0.0.1:" + port + "/metrics";
    ChildProcess host({kHost, "--config", site(meters.path, {1, 2}, "[prometheus]\nlisten = \"127.0.0.1:" + port + "\"\n")});
    // Every series carries the site's name.
    const std::string m1 = "{data_id=\"1\",meter=\"m1\",site=\"hall\"}";
    const std::string m2 = "{data_id=\"2\",meter=\"m2\",site=\"hall\"}";
    std::string text;
    std::map<std::string, double> series;
    // Scrapes the metrics page every 100 ms for up to 20 s, until m1 has at least 3 rounds and m2
    // at least one timeout. `operator[]` reads a missing series as 0, which is why `count` is used
    // further down wherever absence itself is being tested.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        text = http_get(url);
        series = series_of(text);
        if (series["pondrel_rounds_total" + m1] >= 3 &&
            series["pondrel_round_failures_total{data_id=\"2\",meter=\"m2\",reason=\"timeout\",site=\"hall\"}"] >= 1) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(series["pondrel_rounds_total" + m1], 3) << text << host.error_text();
    // The readings are those of the stored round the count names.
    const auto rows = stored_rows(history_);
    std::vector<Pondrel_Data_t> of_m1;
    for (const auto& [id, row] : rows) {
        if (row.data_id == 1) of_m1.push_back(row.record);
    }
    const auto rounds = static_cast<std::size_t>(series["pondrel_rounds_total" + m1]);
    ASSERT_GE(of_m1.size(), rounds);
    // A rounds counter of 4 selects `of_m1[3]`, m1's fourth stored row in id order.
    const Pondrel_Data_t& round = of_m1[rounds - 1];
    // The reading is stored as a float and printed as a double. Casting both sides to float
    // compares the same value without depending on how many digits were printed.
    EXPECT_EQ(static_cast<float>(series["pondrel_voltage_volts" + m1]), static_cast<float>(round.voltage));
    // Index 0 and index 17 are the first and the last of the 18 circuits; the label numbers
    // circuits from 1.
    for (int n : {0, 17}) {
        const std::string c = "{circuit=\"" + std::to_string(n + 1) + "\",data_id=\"1\",meter=\"m1\",site=\"hall\"}";
        EXPECT_EQ(static_cast<float>(series["pondrel_current_amperes" + c]), static_cast<float>(round.current[n]));
        EXPECT_EQ(static_cast<float>(series["pondrel_power_watts" + c]), static_cast<float>(round.power[n]));
        // Energy is stored in kWh and exposed in joules, so 0.5 kWh is expected as 1.8e6 J, within
        // a thousandth of a joule.
        EXPECT_NEAR(series["pondrel_energy_joules_total" + c], static_cast<double>(round.energy[n]) * 3.6e6, 1e-3);
    }
    // pondrel_up names the meter's line, for a line's alert to stand for its meters'.
    const std::string up_m1 = "{data_id=\"1\",line=\"bus\",meter=\"m1\",site=\"hall\"}";
    const std::string up_m2 = "{data_id=\"2\",line=\"bus\",meter=\"m2\",site=\"hall\"}";
    EXPECT_EQ(series["pondrel_up" + up_m1], 1);
    EXPECT_EQ(series["pondrel_line_up{line=\"bus\",site=\"hall\"}"], 1);
    // The silent meter: down, counted, and no readings at all.
    EXPECT_EQ(series.count("pondrel_up" + up_m2), 1u);
    EXPECT_EQ(series["pondrel_up" + up_m2], 0);
    EXPECT_EQ(series.count("pondrel_voltage_volts" + m2), 0u);
    EXPECT_EQ(series.count("pondrel_power_watts{circuit=\"1\",data_id=\"2\",meter=\"m2\",site=\"hall\"}"), 0u);

    // Writes the scraped text to a file so that promtool can read it on its standard input.
    const std::string scraped = file("scrape.txt", text);
    // `promtool check metrics` lints the exposition. Any output or error text fails the test, and
    // not only a nonzero exit code.
    const auto check = run_program({"sh", "-c", "promtool check metrics < " + scraped}, 30s);
    EXPECT_EQ(check.code, 0) << check.errors;
    EXPECT_TRUE(check.lines.empty() && check.errors.empty()) << check.errors;

    // Prometheus itself scrapes it: both meters' pondrel_up, as they are.
    const std::string prometheus_port = free_port();
    // One scrape a second of the host's metrics address, so the query below sees stored samples
    // within seconds.
    const std::string config = file("prometheus.yml", "global:\n  scrape_interval: 1s\nscrape_configs:\n"
                                                      "  - job_name: pondrel\n    static_configs:\n"
                                                      "      - targets: ['127.0.0.1:" + port + "']\n");
    Prometheus prometheus(config, dir_ + "/tsdb", prometheus_port);
    // Waits up to a minute, looking each time a scrape is stored, until both meters' `pondrel_up`
    // series are there.
    const Json::Value result = prometheus.query_once_stored("pondrel_up", 2, 60s);
    ASSERT_EQ(result.size(), 2u) << prometheus.process->error_text();
    std::map<std::string, std::string> up;
    // An instant query's value is [timestamp, "sample"], so element 1 is the sample as text, keyed
    // here by the meter label.
    for (const Json::Value& one : result) up[one["metric"]["meter"].asString()] = one["value"][1].asString();
    EXPECT_EQ(up["m1"], "1");
    EXPECT_EQ(up["m2"], "0");
}

TEST_F(MonitoringTest, EveryQueryOfTheGrafanaDashboardFindsSeriesInARealPrometheus) {
    // A site with all the dashboard shows: a group, a tariff, a meter that
    // fails, what waits to be delivered.
    Meter meters({"--slave", "1-2", "--fault", "2=silent"});
    const std::string port = free_port();
    // The group takes m1's circuits 1 to 3 and the tariff has a price per kWh, so that the
    // dashboard's group and cost panels have series to find.
    ChildProcess host({kHost, "--config",
                       site(meters.path, {1, 2},
                            "[prometheus]\nlisten = \"127.0.0.1:" + port + "\"\n"
                            "[[group]]\nname = \"Flat 2\"\ncircuits = [\"m1:1-3\"]\n"
                            "[[tariff]]\nname = \"home\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.32\n")});
    const std::string prometheus_port = free_port();
    const std::string config = file("prometheus.yml", "global:\n  scrape_interval: 1s\nscrape_configs:\n"
                                                      "  - job_name: pondrel\n    static_configs:\n"
                                                      "      - targets: ['127.0.0.1:" + port + "']\n");
    Prometheus prometheus(config, dir_ + "/tsdb", prometheus_port);
    // Failures counted over two scrapes at least: every series is there.
    ASSERT_EQ(prometheus.query_once_stored("rate(pondrel_round_failures_total%5B1m%5D)%3E0", 1, 60s).size(), 1u)
        << host.error_text() << prometheus.process->error_text();
    ASSERT_GE(prometheus.query_once_stored("pondrel_period_cost", 1, 60s).size(), 1u) << host.error_text();

    // The day's energy of a group is its circuits' (one reading of the history).
    const auto series = series_of(http_get("http://127.0.0.1:" + port + "/metrics"));
    double circuits = 0;
    for (int n = 1; n <= 3; ++n) {
        const std::string key = "pondrel_period_energy_kwh{circuit=\"" + std::to_string(n) +
                                "\",meter=\"m1\",period=\"day\",site=\"hall\"}";
        ASSERT_EQ(series.count(key), 1u) << key;
        circuits += series.at(key);
    }
    // Flat 2's day energy must equal the sum over m1's circuits 1 to 3 within 1e-9 kWh, and the
    // sum must be positive, so the match cannot be two zeros.
    EXPECT_NEAR(series.at("pondrel_period_energy_kwh{group=\"Flat 2\",period=\"day\",site=\"hall\"}"), circuits, 1e-9);
    EXPECT_GT(circuits, 0);

    // Each panel's query as Grafana sends it, its variables given values.
    const auto queries = run_program({"jq", "-r", ".panels[].targets[].expr", PONDREL_GRAFANA_DASHBOARD}, 30s);
    ASSERT_EQ(queries.code, 0) << queries.errors;
    ASSERT_GE(queries.lines.size(), 10u);
    for (std::string query : queries.lines) {
        SCOPED_TRACE(query);
        // Grafana's variables are replaced as Grafana would before sending: `$__rate_interval` by
        // 1m, and `$site` by `.+`, which matches any non-empty site. Each search starts from the
        // beginning again, and no replacement contains its variable, so the loop ends.
        for (const auto& [variable, value] : {std::make_pair(std::string("$__rate_interval"), std::string("1m")),
                                              std::make_pair(std::string("$site"), std::string(".+"))}) {
            for (auto at = query.find(variable); at != std::string::npos; at = query.find(variable)) {
                query.replace(at, variable.size(), value);
            }
        }
        // `promtool query instant` exits nonzero on a query error. Empty output means the query
        // found no series.
        const auto answer =
            run_program({"promtool", "query", "instant", "http://127.0.0.1:" + prometheus_port, query}, 30s);
        EXPECT_EQ(answer.code, 0) << answer.errors;
        EXPECT_FALSE(answer.lines.empty()) << "no series: " << answer.errors;
    }
}

TEST_F(MonitoringTest, AWebConfigurationServesHttpsBehindALoginThatARealPrometheusScrapes) {
    // A CA and a certificate for 127.0.0.1 signed by it; a login's bcrypt hash as the guide makes it.
    const auto certificate = [&](const std::string& ca) {
        return "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ca + ".key -out " + ca + ".pem -days 2 -subj /CN=" +
               ca + " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
               "printf 'subjectAltName=IP:127.0.0.1\\n' > san && openssl x509 -req -in server.csr -CA " + ca +
               ".pem -CAkey " + ca + ".key -CAcreateserial -out server.pem -days 2 -extfile san && chmod 600 server.key";
    };
    // `htpasswd -nbBC 10` prints "user:bcrypt-hash" with cost 10 instead of writing a password
    // file, and the shell sends that line to `login`.
    const auto made = run_program({"sh", "-c", "cd " + dir_ + " && " + certificate("ca") +
                                                   " && htpasswd -nbBC 10 scraper 's3cret pass' > login"},
                                  60s);
    ASSERT_EQ(made.code, 0) << made.errors;
    std::string login;
    std::getline(std::ifstream(dir_ + "/login"), login);
    // Only the hash after the first ':' goes under the user name. The extra header lets a response
    // show that this file was applied.
    const std::string web = file("web.yml", "tls_server_config:\n  cert_file: " + dir_ + "/server.pem\n  key_file: " +
                                                dir_ + "/server.key\nbasic_auth_users:\n  scraper: " +
                                                login.substr(login.find(':') + 1) +
                                                "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
    // The same file Prometheus' own tool accepts.
    const auto checked = run_program({"promtool", "check", "web-config", web}, 30s);
    EXPECT_EQ(checked.code, 0) << checked.errors;

    // Loosens the key to group-readable after the command set it to 0600. The host should start
    // anyway and warn about the mode.
    chmod((dir_ + "/server.key").c_str(), 0640);  // the group may read it: said at the start
    Meter meters({"--slave", "1"});
    const std::string port = free_port();
    const std::string base = "https://127.0.0.1:" + port;
    // The web server and the metrics use the same address. The checks below expect /metrics to sit
    // behind the same TLS and login as the pages.
    ChildProcess host({kHost, "--config", site(meters.path, {1},
                                              "[web]\nlisten = \"127.0.0.1:" + port + "\"\nweb_config_file = \"" + web +
                                                  "\"\n[prometheus]\nlisten = \"127.0.0.1:" + port + "\"\n",
                                              // Few rounds: nobody reads its standard output here.
                                              "interval = 10\n")});
    // pondrel-host writes this line once it serves; the test waits up to 30 s for it before making
    // any request.
    ASSERT_TRUE(host.wait_for_error("serving the page on " + base + "/", 30s)) << host.error_text();
    EXPECT_NE(host.error_text().find("the TLS key file " + dir_ +
                                     "/server.key can be read by others than its owner (mode 0640)"),
              std::string::npos)
        << host.error_text();
    // The answer's status line and headers, and curl's exit code.
    const auto get = [&](const std::string& path, const std::string& ca, std::vector<std::string> more) {
        std::vector<std::string> args{"curl", "-sS", "-o", "/dev/null", "-D", "-", "--max-time", "10", "--cacert",
                                      dir_ + "/" + ca + ".pem"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(base + path);
        const auto run = run_program(args, 30s);
        std::string head;
        for (const std::string& line : run.lines) head += line + "\n";
        return std::make_pair(run.code, head);
    };
    // A right login, asked again as its answer says while the machine is too
    // busy to check it (429 with Retry-After), for at most a minute.
    const auto logged_in = [&](const std::string& path, const std::string& ca) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const auto answer = get(path, ca, {"-u", "scraper:s3cret pass"});
            const auto retry = answer.second.find("Retry-After: ");
            if (answer.second.rfind("HTTP/1.1 429", 0) != 0 || retry == std::string::npos ||
                std::chrono::steady_clock::now() > deadline) {
                return answer;
            }
            std::this_thread::sleep_for(std::chrono::seconds(std::stoi(answer.second.substr(retry + 13))));
        }
    };
    // Each protected path must refuse a request without a login with 401 and a Basic challenge.
    for (const char* path : {"/metrics", "/", "/api/v1/meters"}) {
        SCOPED_TRACE(path);
        const auto none = get(path, "ca", {});
        EXPECT_EQ(none.second.rfind("HTTP/1.1 401", 0), 0u) << none.second;
        EXPECT_NE(none.second.find("WWW-Authenticate: Basic"), std::string::npos) << none.second;
        // A wrong login is refused: 401, or 429 (with Retry-After) on a
        // machine too busy to check it within 3 s.
        for (const char* credentials : {"scraper:wrong", "nobody:s3cret pass"}) {
            const auto wrong = get(path, "ca", {"-u", credentials});
            const bool refused = wrong.second.rfind("HTTP/1.1 401", 0) == 0 ||
                                 (wrong.second.rfind("HTTP/1.1 429", 0) == 0 &&
                                  wrong.second.find("Retry-After: ") != std::string::npos);
            EXPECT_TRUE(refused) << credentials << " (curl " << wrong.first << "): " << wrong.second;
        }
        // The right login reaches a 200, and that answer carries the header from the web
        // configuration.
        const auto right = logged_in(path, "ca");
        EXPECT_EQ(right.second.rfind("HTTP/1.1 200", 0), 0u) << right.second;
        EXPECT_NE(right.second.find("X-Frame-Options: deny"), std::string::npos) << right.second;
    }

    // Prometheus scrapes it over TLS with the login.
    const std::string prometheus_port = free_port();
    // Prometheus scrapes over https, trusting the test CA and sending the same login the curl
    // checks used.
    const std::string config = file("prometheus.yml", "global:\n  scrape_interval: 1s\nscrape_configs:\n"
                                                      "  - job_name: pondrel\n    scheme: https\n    tls_config:\n"
                                                      "      ca_file: " + dir_ + "/ca.pem\n    basic_auth:\n"
                                                      "      username: scraper\n      password: 's3cret pass'\n"
                                                      "    static_configs:\n      - targets: ['127.0.0.1:" + port + "']\n");
    Prometheus prometheus(config, dir_ + "/tsdb", prometheus_port);
    const Json::Value result = prometheus.query_once_stored("pondrel_up", 1, 60s);
    ASSERT_EQ(result.size(), 1u) << prometheus.process->error_text();
    EXPECT_EQ(result[0]["value"][1].asString(), "1");

    // A renewed certificate (from another CA here) is served after SIGHUP, without a restart.
    ASSERT_EQ(run_program({"sh", "-c", "cd " + dir_ + " && " + certificate("ca2")}, 60s).code, 0);
    host.send_signal(SIGHUP);
    ASSERT_TRUE(host.wait_for_error("read the web configuration " + web + " again", 30s)) << host.error_text();
    const auto renewed = logged_in("/metrics", "ca2");
    EXPECT_EQ(renewed.second.rfind("HTTP/1.1 200", 0), 0u) << "curl " << renewed.first << ": " << renewed.second;
    EXPECT_NE(get("/metrics", "ca", {"-u", "scraper:s3cret pass"}).first, 0);
    // One that cannot be used is reported, and the running one stays.
    file("web.yml", "tls_server_config:\n  cert_file: " + dir_ + "/server.pem\n  key_file: " + dir_ + "/ca.key\n");
    host.send_signal(SIGHUP);
    ASSERT_TRUE(host.wait_for_error("kept the running web configuration: key_file " + dir_ + "/ca.key is not the key of",
                                    30s))
        << host.error_text();
    const auto kept = logged_in("/metrics", "ca2");
    EXPECT_EQ(kept.second.rfind("HTTP/1.1 200", 0), 0u) << "curl " << kept.first << ": " << kept.second;
    // A clean stop after the reloads must still exit with status 0.
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
}

TEST_F(MonitoringTest, WrongLoginsAtOnceHoldNoMeterBack) {
    // A user whose hash costs about a second a check (cost 14; the password is "right").
    const std::string web = file("web.yml", "basic_auth_users:\n  alice: "
                                            "$2y$14$jBRA9RwHDKrFoAMFijyFoeqWgt.oE.g/ekzdYneY723f9gOVRR6Dm\n");
    // Only the web server is configured, without TLS. The cost-14 hash makes each real password
    // check slow, so a flood of wrong logins can be told apart from meter polling.
    Meter meters({"--slave", "1"});
    const std::string port = free_port();
    ChildProcess host({kHost, "--config", site(meters.path, {1},
                                              "[web]\nlisten = \"127.0.0.1:" + port + "\"\nweb_config_file = \"" + web +
                                                  "\"\n")});
    ASSERT_TRUE(host.wait_for_error("serving the page on http://127.0.0.1:" + port, 30s)) << host.error_text();
    // Waits for one snapshot, so that the meter is answering before the flood begins.
    ASSERT_EQ(snapshots_from(host, 1, 20s).size(), 1u) << host.error_text();
    // 128 wrong logins at once ("alice:wrong"), each on its own connection.
    std::vector<std::string> statuses(128);
    std::vector<std::thread> logins;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        logins.emplace_back([&, i] {
            // SOCK_CLOEXEC keeps these sockets out of any child process the test starts meanwhile.
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
            timeval wait{30, 0};
            // Without a receive timeout, a connection that the server holds open without answering
            // would block its thread's `recv` forever.
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            const std::string request = "GET /api/v1/meters HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                        "\r\nAuthorization: Basic YWxpY2U6d3Jvbmc=\r\nConnection: close\r\n\r\n";
            char head[12] = {};
            if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                recv(s, head, sizeof head, MSG_WAITALL) == sizeof head) {
                statuses[i].assign(head, sizeof head);
            }
            close(s);
        });
    }
    for (std::thread& login : logins) login.join();
    // Each refused, most without a check: busy, the address backing off, or
    // the connection closed at the cap of one client's connections.
    std::map<std::string, int> seen;
    for (const std::string& status : statuses) ++seen[status];
    // Every login is refused in one of the three ways. At most 10 reach a full password check
    // (401), and at least one is turned away as busy (429).
    EXPECT_EQ(seen["HTTP/1.1 401"] + seen["HTTP/1.1 429"] + seen[""], 128);
    EXPECT_LE(seen["HTTP/1.1 401"], 10);
    EXPECT_GE(seen["HTTP/1.1 429"], 1);
    // The meter went on answering all the while: never reported failing.
    ASSERT_EQ(snapshots_from(host, 3, 20s).size(), 3u) << host.error_text();
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
    // A meter that was reported failing at any time during the flood fails this test.
    EXPECT_EQ(host.error_text().find("failing"), std::string::npos) << host.error_text();
}

TEST_F(MonitoringTest, EveryAcceptedWebConfigurationPassesPromtoolAndAClientCertificateIsRequiredWhenAsked) {
    // A CA that signs the server's certificate and a client's.
    const auto made = run_program(
        {"sh", "-c",
         "cd " + dir_ + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ca "
         "&& printf 'subjectAltName=IP:127.0.0.1\\n' > san && for who in server client; do "
         "openssl req -newkey rsa:2048 -nodes -keyout $who.key -out $who.csr -subj /CN=127.0.0.1 && "
         "openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $who.pem -days 2 -extfile san; "
         "done && chmod 600 server.key && htpasswd -nbBC 10 scraper secret > login"},
        60s);
    ASSERT_EQ(made.code, 0) << made.errors;
    std::string login;
    std::getline(std::ifstream(dir_ + "/login"), login);
    const std::string tls = "tls_server_config:\n  cert_file: " + dir_ + "/server.pem\n  key_file: " + dir_ + "/server.key\n";
    // The strict variant requires a client certificate signed by the test CA and TLS 1.3. It is
    // both checked as text and served live below.
    const std::string verified = tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + dir_ +
                                 "/ca.pem\n  min_version: TLS13\n";
    // Each text is written to web.yml in turn and must be accepted by promtool and by
    // `pondrel-host --check`. The check configuration uses /dev/null as its device, because only
    // the configuration is examined.
    const std::string accepted[] = {
        "",
        tls,
        verified,
        tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: " + dir_ + "/ca.pem\n",
        "basic_auth_users:\n  " + login.substr(0, login.find(':')) + ": " + login.substr(login.find(':') + 1) + "\n",
        "http_server_config:\n  headers:\n    Content-Security-Policy: default-src 'self'\n",
    };
    const std::string port = free_port();
    for (const std::string& text : accepted) {
        SCOPED_TRACE(text);
        // The same file name is used on every pass, so web.yml ends the loop holding the last
        // text. That is why it is written again before the live host starts.
        const std::string web = file("web.yml", text);
        const auto checked = run_program({"promtool", "check", "web-config", web}, 30s);
        EXPECT_EQ(checked.code, 0) << checked.errors;
        const std::string config =
            file("check.toml", "[web]\nlisten = \"127.0.0.1:" + port + "\"\nweb_config_file = \"" + web + "\"\n" +
                                   "[[line]]\nname = \"bus\"\ndevice = \"/dev/null\"\n[[meter]]\nname = \"m1\"\nline = \"bus\"\n");
        const auto check = run_program({kHost, "--config", config, "--check"}, 30s);
        EXPECT_EQ(check.code, 0) << check.errors;
    }

    // A client certificate required: refused without one, answered with one the CA signed.
    Meter meters({"--slave", "1"});
    const std::string web = file("web.yml", verified);
    ChildProcess host({kHost, "--config", site(meters.path, {1},
                                              "[web]\nlisten = \"127.0.0.1:" + port + "\"\nweb_config_file = \"" + web +
                                                  "\"\n",
                                              "interval = 10\n")});
    ASSERT_TRUE(host.wait_for_error("serving the page on https://", 30s)) << host.error_text();
    // `-w %{http_code}` prints only the status code, so a served request leaves the single line
    // "200".
    const std::vector<std::string> curl{"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                        "--cacert", dir_ + "/ca.pem"};
    std::vector<std::string> without = curl, with = curl;
    without.push_back("https://127.0.0.1:" + port + "/api/v1/meters");
    with.insert(with.end(), {"--cert", dir_ + "/client.pem", "--key", dir_ + "/client.key",
                             "https://127.0.0.1:" + port + "/api/v1/meters"});
    // Without a client certificate the TLS handshake is refused, so curl exits nonzero and no HTTP
    // status is reached.
    EXPECT_NE(run_program(without, 30s).code, 0);
    const auto answered = run_program(with, 30s);
    EXPECT_EQ(answered.code, 0) << answered.errors;
    EXPECT_EQ(answered.lines, std::vector<std::string>{"200"});
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
}

TEST_F(MonitoringTest, PublishesDiscoveryStateAndAvailabilityAndTheBrokerSaysOfflineForAKilledHost) {
    // The subscriber covers both discovery and every pondrel topic, so the retained probe ends its
    // wait as soon as it subscribes.
    Broker broker(dir_, free_port());
    Meter meters({"--slave", "1"});
    auto sub = subscriber(broker.port, {"-t", "homeassistant/#", "-t", "pondrel/#"});
    // A keepalive of 5 s is given to the broker connection.
    ChildProcess host({kHost, "--config", site(meters.path, {1}, "[mqtt]\nbroker = \"mqtt://127.0.0.1:" + broker.port +
                                                                     "\"\nkeepalive = 5\n")});
    std::vector<std::pair<std::string, std::string>> messages;
    int states = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Keeps every message until three m1 states have come, or 20 s pass. The checks after the kill
    // run over this list.
    while (states < 3 && std::chrono::steady_clock::now() < deadline) {
        if (const auto line = sub->read_line(200ms)) {
            messages.push_back(split_message(*line));
            if (messages.back().first == "pondrel/m1/state") ++states;
        }
    }
    ASSERT_EQ(states, 3) << host.error_text();
    // Home Assistant, started again, says so: the discovery comes again.
    run_program({"mosquitto_pub", "-p", broker.port, "-t", "homeassistant/status", "-m", "online"}, 10s);
    int again = 0;
    deadline = std::chrono::steady_clock::now() + 10s;
    while (again < 61 && std::chrono::steady_clock::now() < deadline) {
        if (const auto line = sub->read_line(200ms)) {
            const auto message = split_message(*line);
            if (message.first.rfind("homeassistant/sensor/pondrel_m1/", 0) == 0) ++again;
        }
    }
    EXPECT_EQ(again, 61);  // 55 readings, the power together, 4 periods' energy and the total
    // SIGKILL leaves no chance for a clean disconnect, so only the broker publishing the last will
    // can say "offline".
    host.send_signal(SIGKILL);
    bool will = false;
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!will && std::chrono::steady_clock::now() < deadline) {
        if (const auto line = sub->read_line(200ms)) will = *line == "pondrel/status offline";
    }
    EXPECT_TRUE(will) << "no last will after kill -9";

    std::set<std::string> configs;
    bool online = false, available = false, periods = false;
    const auto rows = stored_rows(history_);
    for (const auto& [topic, payload] : messages) {
        online = online || (topic == "pondrel/status" && payload == "online");
        available = available || (topic == "pondrel/m1/availability" && payload == "online");
        if (topic == "pondrel/periods") {
            // The energy so far today of the meter's circuits together, from local midnight.
            const Json::Value day = parsed(payload)["day"];
            periods = day["meters"]["m1"].isDouble() && day["meters"]["m1"].asDouble() >= 0 &&
                      day["start"].asString().find("T00:00:00") == 10;
            // The total since the statistics began holds at least today's.
            const Json::Value total = parsed(payload)["total"]["meters"]["m1"];
            EXPECT_TRUE(total.isDouble() && total.asDouble() >= day["meters"]["m1"].asDouble() - 1e-9) << payload;
        }
        if (topic.rfind("homeassistant/sensor/pondrel_m1/", 0) == 0) {
            configs.insert(topic);
            const Json::Value config = parsed(payload);
            // The four period sensors and the total read `pondrel/periods`, with state_class
            // "total" for a period and "total_increasing" for the total. Every other sensor reads
            // m1's state, with a device model and two availability topics.
            const bool period = topic.find("/energy_day/") != std::string::npos ||
                                topic.find("/energy_week/") != std::string::npos ||
                                topic.find("/energy_month/") != std::string::npos ||
                                topic.find("/energy_year/") != std::string::npos;
            const bool total = topic.find("/energy_total/") != std::string::npos;
            EXPECT_EQ(config["state_topic"].asString(), period || total ? "pondrel/periods" : "pondrel/m1/state");
            EXPECT_FALSE(config["unique_id"].asString().empty());
            if (period || total) {
                EXPECT_EQ(config["state_class"].asString(), period ? "total" : "total_increasing");
                continue;
            }
            EXPECT_EQ(config["device"]["model"].asString(), "18-circuit meter");
            EXPECT_EQ(config["availability"].size(), 2u);
            // The energy sensor of circuit 18, checked for Home Assistant's energy device class,
            // kWh and total_increasing.
            if (topic == "homeassistant/sensor/pondrel_m1/energy_18/config") {
                EXPECT_EQ(config["device_class"].asString(), "energy");
                EXPECT_EQ(config["unit_of_measurement"].asString(), "kWh");
                EXPECT_EQ(config["state_class"].asString(), "total_increasing");
            }
        }
        if (topic != "pondrel/m1/state") continue;
        // Each state is the stored round its round_id names.
        const Json::Value state = parsed(payload);
        // Each published state is tied to its stored row by round_id. A state naming no stored
        // round stops the test.
        const auto row = rows.find(state["round_id"].asInt64());
        ASSERT_NE(row, rows.end()) << payload;
        const Pondrel_Data_t& r = row->second.record;
        EXPECT_EQ(state["data_id"].asUInt(), 1u);
        // Its time is the row's, to the millisecond InfluxDB is given, with its offset.
        char millis[8];
        // saved_ms 7 becomes ".007". The eight bytes hold the dot, three digits and the
        // terminator. The time's first 23 characters must be the stored time to the second plus
        // these four.
        std::snprintf(millis, sizeof millis, ".%03d", row->second.saved_ms);
        EXPECT_EQ(state["time"].asString().substr(0, 23), row->second.saved_at + millis);
        // 23 characters plus 6 for an offset written as +hh:mm makes 29.
        EXPECT_EQ(state["time"].asString().size(), 29u) << "no UTC offset: " << state["time"].asString();
        // Readings are compared as floats, as the stored values are, for the voltage and for each
        // of the 18 currents, powers and energies.
        EXPECT_EQ(state["voltage_V"].asFloat(), static_cast<float>(r.voltage));
        for (int n = 0; n < 18; ++n) {
            EXPECT_EQ(state["current_A"][n].asFloat(), static_cast<float>(r.current[n]));
            EXPECT_EQ(state["power_W"][n].asFloat(), static_cast<float>(r.power[n]));
            EXPECT_EQ(state["energy_kWh"][n].asFloat(), static_cast<float>(r.energy[n]));
        }
    }
    EXPECT_TRUE(online && available);
    EXPECT_TRUE(periods) << "no energy of the periods for m1";
    // Exactly 61 distinct discovery topics for m1 were seen before the kill.
    EXPECT_EQ(configs.size(), 61u);
}

TEST_F(MonitoringTest, AGroupsPowerIsItsCircuitsFromTheNewestStatesAndNoneWhileOneOfItsMetersIsSilent) {
    Broker broker(dir_, free_port());
    // m3 is configured but only slaves 1 and 2 are simulated. The Shop group, which includes m3's
    // circuit 1, therefore never has all its readings.
    Meter meters({"--slave", "1-2"});  // m3 never answers
    auto sub = subscriber(broker.port, {"-t", "pondrel/+/state", "-t", "pondrel/groups/state"});
    ChildProcess host({kHost, "--config",
                       site(meters.path, {1, 2, 3},
                            "[mqtt]\nbroker = \"mqtt://127.0.0.1:" + broker.port + "\"\n\n"
                            "[[group]]\nname = \"Flat 2\"\ncircuits = [\"m1:1-3\", \"m2:4\"]\n\n"
                            "[[group]]\nname = \"Shop\"\ncircuits = [\"m2:5\", \"m3:1\"]\n")});
    // Each group state sums the circuits of the states that came before it.
    std::map<std::string, Json::Value> newest;  // power_W by meter
    int summed = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         summed < 3 && std::chrono::steady_clock::now() < deadline;) {
        const auto line = sub->read_line(200ms);
        if (!line) continue;
        const auto [topic, payload] = split_message(*line);
        const Json::Value message = parsed(payload);
        if (topic != "pondrel/groups/state") {
            newest[topic] = message["power_W"];
            continue;
        }
        // m3 has no round: its group has no power.
        EXPECT_TRUE(message["power_W"].isMember("Shop") && message["power_W"]["Shop"].isNull()) << payload;
        const Json::Value flat = message["power_W"]["Flat 2"];
        // Flat 2 is null until both m1 and m2 have had a round. Those states are skipped and not
        // counted.
        if (flat.isNull()) continue;  // before both meters are available
        ASSERT_TRUE(newest.count("pondrel/m1/state") && newest.count("pondrel/m2/state")) << payload;
        // Circuits are numbered from 1 and the arrays from 0. m1's circuits 1 to 3 and m2's
        // circuit 4 are indexes 0 to 2 and 3: powers 10, 20 and 30 with 5 give 65.
        const double expected = newest["pondrel/m1/state"][0].asDouble() + newest["pondrel/m1/state"][1].asDouble() +
                                newest["pondrel/m1/state"][2].asDouble() + newest["pondrel/m2/state"][3].asDouble();
        // The tolerance is 1e-9 plus a millionth of the expected sum, which covers float rounding
        // in large sums.
        EXPECT_NEAR(flat.asDouble(), expected, 1e-9 + 1e-6 * std::abs(expected)) << payload;
        ++summed;
    }
    EXPECT_EQ(summed, 3) << host.error_text();
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
}

TEST_F(MonitoringTest, ACleanStopLeavesEveryMetersRetainedAvailabilityOffline) {
    Broker broker(dir_, free_port());
    const std::vector<int> slaves{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Meter meters({"--slave", "1-10"});
    auto sub = subscriber(broker.port, {"-t", "pondrel/+/availability"});
    ChildProcess host({kHost, "--config", site(meters.path, slaves, "[mqtt]\nbroker = \"mqtt://127.0.0.1:" + broker.port +
                                                                       "\"\n", "interval = 0.1\n")});
    // Waits until each of the ten availability topics has said "online".
    std::set<std::string> online;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         online.size() < slaves.size() && std::chrono::steady_clock::now() < deadline;) {
        if (const auto line = sub->read_line(200ms)) {
            const auto [topic, payload] = split_message(*line);
            if (payload == "online") online.insert(topic);
        }
    }
    ASSERT_EQ(online.size(), slaves.size()) << host.error_text();
    // A SIGTERM is the clean stop whose retained availability is checked next.
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
    // What the broker keeps, as a newcomer gets it.
    std::map<std::string, std::string> retained;
    // `--retained-only` with `-W 5` receives only what the broker keeps, as a new client would,
    // and exits after 5 s.
    ChildProcess newcomer({"mosquitto_sub", "-h", "127.0.0.1", "-p", broker.port, "-v", "--retained-only", "-W", "5",
                           "-t", "pondrel/+/availability"});
    while (const auto line = newcomer.read_line(10s)) {
        const auto [topic, payload] = split_message(*line);
        retained[topic] = payload;
    }
    // Each of the ten meters must have a retained availability message, and each must read
    // "offline".
    EXPECT_EQ(retained.size(), slaves.size());
    for (const auto& [topic, payload] : retained) EXPECT_EQ(payload, "offline") << topic;
}

TEST_F(MonitoringTest, APublishIntervalThinsTheStatesWhileTheHistoryKeepsEveryRound) {
    Broker broker(dir_, free_port());
    Meter meters({"--slave", "1"});
    auto sub = subscriber(broker.port, {"-t", "pondrel/m1/state"});
    // 25 rounds 0.1 s apart: their times span more than two seconds.
    const auto run = run_program({kHost, "--config",
                                  site(meters.path, {1},
                                       "[mqtt]\nbroker = \"mqtt://127.0.0.1:" + broker.port + "\"\npublish_interval = 1\n",
                                       "interval = 0.1\n"),
                                  "--rounds", "25"},
                                 60s);
    // `--rounds 25` makes pondrel-host stop by itself after 25 rounds; it must exit with 0 and
    // have stored exactly 25 rows.
    ASSERT_EQ(run.code, 0) << run.errors;
    const auto rows = stored_rows(history_);
    ASSERT_EQ(rows.size(), 25u);
    // Each row's stored time, to the millisecond.
    std::map<std::int64_t, std::int64_t> ms_of;
    for (const auto& [id, row] : rows) {
        std::tm at{};
        // The six date and time fields of saved_at are read as numbers; anything else fails the
        // test for that row.
        ASSERT_EQ(std::sscanf(row.saved_at.c_str(), "%d-%d-%dT%d:%d:%d", &at.tm_year, &at.tm_mon, &at.tm_mday,
                              &at.tm_hour, &at.tm_min, &at.tm_sec),
                  6)
            << row.saved_at;
        // struct tm counts years from 1900 and months from 0.
        at.tm_year -= 1900;
        at.tm_mon -= 1;
        // timegm reads the fields without a time zone, which is enough since only differences
        // between rows are used. A row at second S with saved_ms 250 becomes S*1000+250.
        ms_of[id] = static_cast<std::int64_t>(timegm(&at)) * 1000 + row.saved_ms;
    }
    // pondrel-host has ended, its states taken by the broker: a message
    // published now comes to the subscriber after them.
    run_program({"mosquitto_pub", "-h", "127.0.0.1", "-p", broker.port, "-q", "1", "-t", "pondrel/m1/state", "-m",
                 "end"},
                10s);
    std::vector<std::int64_t> states;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        const auto line = sub->read_line(200ms);
        if (!line) continue;
        const std::string payload = split_message(*line).second;
        // The marker was published after pondrel-host ended, so once it arrives every state it
        // published has been read.
        if (payload == "end") break;
        states.push_back(parsed(payload)["round_id"].asInt64());
    }
    // Stored rounds in order, each a whole interval after the one before by
    // the rounds' own times: which ones depends on how the rounds were
    // batched (a backlog gives its newest), not how many seconds they span.
    ASSERT_GE(states.size(), 2u) << run.errors;
    for (std::size_t i = 0; i < states.size(); ++i) {
        ASSERT_EQ(ms_of.count(states[i]), 1u) << states[i];
        if (i == 0) continue;
        EXPECT_GT(states[i], states[i - 1]);
        // Consecutive published states must be stored at least 1000 ms apart, the publish
        // interval, by the rounds' own stored times.
        EXPECT_GE(ms_of[states[i]] - ms_of[states[i - 1]], 1000) << states[i - 1] << " then " << states[i];
    }
}

TEST_F(MonitoringTest, NoRoundOfTheHistoryIsLostToABrokerAwayOrAHostKilledMeanwhile) {
    Broker broker(dir_, free_port());
    Meter meters({"--slave", "1"});
    // `-c` with a fixed client id asks the broker for a persistent session, and QoS 1 makes it
    // keep this subscriber's messages while it is away.
    const std::vector<std::string> session{"-c", "-i", "pondrel-test-subscriber", "-q", "1", "-t", "pondrel/+/rounds",
                                           "-t", "pondrel/+/state"};
    const std::string config =
        site(meters.path, {1}, "[mqtt]\nbroker = \"mqtt://127.0.0.1:" + broker.port + "\"\n", "interval = 0.1\n");
    std::vector<std::int64_t> received;  // on the rounds topic
    std::vector<std::int64_t> states;    // on the state topic, once the broker is back
    bool back = false;
    // Rounds are always recorded. States are recorded only after the broker is back, since only
    // those are checked against the outage.
    const auto take_line = [&](const std::string& line) {
        const auto [topic, payload] = split_message(line);
        if (topic == "pondrel/m1/rounds") received.push_back(parsed(payload)["round_id"].asInt64());
        if (topic == "pondrel/m1/state" && back) states.push_back(parsed(payload)["round_id"].asInt64());
    };
    const auto take = [&](ChildProcess& sub, std::chrono::milliseconds quiet) {
        while (const auto line = sub.read_line(quiet)) take_line(*line);
    };
    // Waits until the history holds `count` rows, looking each time its folder is written.
    const auto stored_at_least = [&](std::size_t count) {
        return testing_support::wait_for_change(dir_, [&] { return stored_rows(history_).size() >= count; }, 60s);
    };
    auto sub = subscriber(broker.port, session);
    auto host = std::make_unique<ChildProcess>(std::vector<std::string>{kHost, "--config", config});
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         received.size() < 5 && std::chrono::steady_clock::now() < deadline;) {
        if (const auto line = sub->read_line(200ms)) take_line(*line);
    }
    ASSERT_GE(received.size(), 5u) << host->error_text();
    // With the broker stopped, new rounds can only wait in the history.
    broker.stop();  // the broker away: rounds wait in the history
    // Every state the broker took is of a round stored by now.
    const std::int64_t newest_before_away = stored_rows(history_).rbegin()->first;
    take(*sub, 500ms);
    sub.reset();
    // Ten more rounds are stored while the broker is away.
    ASSERT_TRUE(stored_at_least(stored_rows(history_).size() + 10)) << host->error_text();
    // A killed pondrel-host gets no chance to finish anything. The ten rounds stored after its
    // restart must be delivered together with those stored before.
    host->send_signal(SIGKILL);  // and pondrel-host killed meanwhile
    host->wait(5s);
    host = std::make_unique<ChildProcess>(std::vector<std::string>{kHost, "--config", config});
    ASSERT_TRUE(stored_at_least(stored_rows(history_).size() + 10)) << host->error_text();
    const std::int64_t newest_before_back = stored_rows(history_).rbegin()->first;
    broker.start();
    back = true;
    std::vector<std::string> waited;
    // The same session id returns the messages the broker kept for it while away. They arrive
    // before the probe and are handled through `waited`.
    sub = subscriber(broker.port, session, &waited);
    for (const std::string& line : waited) take_line(line);
    // Every round stored before the broker came back arrives, then a clean stop.
    const auto before_back = stored_rows(history_);
    // True once every row stored before the broker came back is among the rounds received.
    const auto all_arrived = [&] {
        for (const auto& [id, row] : before_back) {
            if (std::find(received.begin(), received.end(), id) == received.end()) return false;
        }
        return true;
    };
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !all_arrived() && std::chrono::steady_clock::now() < deadline;) {
        if (const auto line = sub->read_line(200ms)) take_line(*line);
    }
    host->send_signal(SIGTERM);
    EXPECT_EQ(host->wait(30s), 0) << host->error_text();
    take(*sub, 2s);

    // At least the 5 published, the 10 stored with the broker away and the 10 after the kill.
    const auto rows = stored_rows(history_);
    ASSERT_GE(rows.size(), 25u);
    std::set<std::int64_t> got(received.begin(), received.end());
    std::vector<std::int64_t> missing;
    for (const auto& [id, row] : rows) {
        if (got.count(id) == 0) missing.push_back(id);
    }
    std::string order;
    for (std::int64_t id : received) order += " " + std::to_string(id);
    // Google Test builds the message after `<<` only when the expectation fails, so
    // `missing.front()` is read only when something is missing.
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << rows.size() << " rounds never arrived, the first "
                                 << missing.front() << "; received" << order << "\n" << host->error_text() << broker.log << broker.process->error_text();
    // Home Assistant got the present, not the outage: of the rounds that
    // waited (stored while the broker was away), at most the newest as a
    // state (none when a newer round was stored as they went), then the live
    // ones. A state the broker held for the subscriber when it went, of a
    // round from before, may come when it is back (QoS 1): not a waited round.
    const std::set<std::int64_t> waited_states(states.begin(), states.end());
    std::string waited_ids;
    for (std::int64_t id : waited_states) waited_ids += " " + std::to_string(id);
    EXPECT_LE(std::count_if(waited_states.begin(), waited_states.end(),
                            [&](std::int64_t id) { return id > newest_before_away && id <= newest_before_back; }),
              1)
        << states.size() << " states after the broker came back:" << waited_ids << "; the broker went after round "
        << newest_before_away << ", came back after round " << newest_before_back;
    EXPECT_FALSE(states.empty());
    // In order: each round first arrives after every earlier one (copies of
    // QoS 1 may come again, and are recognised by their round_id).
    std::set<std::int64_t> seen;
    std::int64_t newest = 0;
    for (std::int64_t id : received) {
        if (!seen.insert(id).second) continue;
        EXPECT_GT(id, newest);
        newest = id;
    }
}

TEST_F(MonitoringTest, ABrokerThatStallsGetsEveryRoundOnceWhenItGoesOn) {
    Broker broker(dir_, free_port());
    Meter meters({"--slave", "1"});
    // A persistent QoS 1 session on the rounds topic only, so the broker keeps what it cannot
    // deliver.
    const std::vector<std::string> session{"-c", "-i", "pondrel-stall-subscriber", "-q", "1", "-t", "pondrel/+/rounds"};
    auto sub = subscriber(broker.port, session);
    ChildProcess host({kHost, "--config",
                       site(meters.path, {1}, "[mqtt]\nbroker = \"mqtt://127.0.0.1:" + broker.port + "\"\n",
                            "interval = 0.1\n")});
    std::vector<std::int64_t> received;
    // What arrives until `quiet` passes without a message, or 5 s (states
    // come every round while the broker takes them).
    const auto take = [&](std::chrono::milliseconds quiet) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            const auto line = sub->read_line(quiet);
            if (!line) break;
            const auto [topic, payload] = split_message(*line);
            if (topic == "pondrel/m1/rounds") received.push_back(parsed(payload)["round_id"].asInt64());
        }
    };
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         received.size() < 3 && std::chrono::steady_clock::now() < deadline;) {
        take(200ms);
    }
    ASSERT_GE(received.size(), 3u) << host.error_text();
    // The broker stalls with states and their acknowledgements under way,
    // while 10 more rounds are stored; then it goes on.
    broker.process->send_signal(SIGSTOP);
    const std::size_t stalled_at = stored_rows(history_).size();
    const bool stored = testing_support::wait_for_change(
        dir_, [&] { return stored_rows(history_).size() >= stalled_at + 10; }, 60s);
    broker.process->send_signal(SIGCONT);
    ASSERT_TRUE(stored) << host.error_text();
    // The highest row id stored during the stall; the loop below waits until a round at least this
    // new has arrived.
    const std::size_t newest = stored_rows(history_).rbegin()->first;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         (received.empty() || received.back() < static_cast<std::int64_t>(newest)) &&
         std::chrono::steady_clock::now() < deadline;) {
        take(200ms);
    }
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
    take(1s);
    // Every round stored through the stall, once and in order: a late
    // acknowledgement sends nothing again.
    std::vector<std::int64_t> expected, through;
    // `expected` is every stored id from the first received round through `newest`. `through` is
    // what arrived up to `newest`, in arrival order. Equal vectors mean each round came once and
    // in order.
    for (const auto& [id, row] : stored_rows(history_)) {
        if (id >= received.front() && id <= static_cast<std::int64_t>(newest)) expected.push_back(id);
    }
    for (const std::int64_t id : received) {
        if (id <= static_cast<std::int64_t>(newest)) through.push_back(id);
    }
    EXPECT_EQ(through, expected) << host.error_text();
    // Delays caused by the stall must not show up as "no acknowledgement" in pondrel-host's error
    // output.
    EXPECT_EQ(host.error_text().find("no acknowledgement"), std::string::npos) << host.error_text();
}

TEST_F(MonitoringTest, TwoSitesOnOneBrokerEachKeepTheirOwnEntities) {
    Broker broker(dir_, free_port());
    // Both sites have a meter m1; each has its own topic prefix.
    for (const char* prefix : {"north", "south"}) {
        Meter meter({"--slave", "1"});
        // `site` reads `history_`, so each site is given its own history file before its
        // configuration is written.
        history_ = dir_ + "/" + prefix + ".db";
        // One round per site, each under its own topic prefix on the same broker.
        const auto run = run_program({kHost, "--config",
                                      site(meter.path, {1},
                                           "[mqtt]\nbroker = \"mqtt://127.0.0.1:" + broker.port +
                                               "\"\ntopic_prefix = \"" + prefix + "\"\n"),
                                      "--rounds", "1"},
                                     60s);
        ASSERT_EQ(run.code, 0) << run.errors;
    }
    // What a newcomer (Home Assistant starting) finds retained.
    std::map<std::string, std::set<std::string>> unique_ids;  // of each discovery id
    std::set<std::string> state_topics;
    ChildProcess newcomer({"mosquitto_sub", "-h", "127.0.0.1", "-p", broker.port, "-v", "--retained-only", "-W", "5",
                           "-t", "homeassistant/sensor/+/+/config"});
    while (const auto line = newcomer.read_line(10s)) {
        const auto [topic, payload] = split_message(*line);
        // "homeassistant/sensor/" is 21 characters. The segment after it is the discovery id, such
        // as north_m1.
        const std::string id = topic.substr(21, topic.find('/', 21) - 21);
        const Json::Value config = parsed(payload);
        unique_ids[id].insert(config["unique_id"].asString());
        state_topics.insert(config["state_topic"].asString());
    }
    ASSERT_EQ(unique_ids.size(), 2u);
    EXPECT_EQ(unique_ids.count("north_m1"), 1u);
    EXPECT_EQ(unique_ids.count("south_m1"), 1u);
    EXPECT_EQ(unique_ids["north_m1"].size(), 61u);  // 55 readings, the power together, 4 periods and the total
    EXPECT_EQ(unique_ids["south_m1"].size(), 61u);
    // Each site's sensors must read only from its own prefix, and the state topics seen must be
    // exactly these four.
    EXPECT_EQ(state_topics, (std::set<std::string>{"north/m1/state", "north/periods", "south/m1/state", "south/periods"}));
}

TEST_F(MonitoringTest, RoundsOfAMeterRemovedByAReloadAreStillPublished) {
    // A subscriber's session the broker keeps while it is away, as rounds wait in the history.
    Broker broker(dir_, free_port());
    const std::vector<std::string> session{"-c", "-i", "pondrel-test-subscriber", "-q", "1", "-t", "pondrel/+/rounds"};
    // Connects once and leaves, so that the broker holds this session's subscription while it is
    // away.
    subscriber(broker.port, session).reset();
    broker.stop();
    Meter meters({"--slave", "1-2"});
    const std::string mqtt = "[mqtt]\nbroker = \"mqtt://127.0.0.1:" + broker.port + "\"\n";
    // Both meters poll every 0.1 s while the broker is down, so m2's rounds wait in the history.
    const std::string config = site(meters.path, {1, 2}, mqtt, "interval = 0.1\n");
    ChildProcess host({kHost, "--config", config});
    const auto of_m2 = [&] {
        std::set<std::int64_t> ids;
        for (const auto& [id, row] : stored_rows(history_)) {
            if (row.data_id == 2) ids.insert(id);
        }
        return ids;
    };
    ASSERT_TRUE(testing_support::wait_for_change(dir_, [&] { return of_m2().size() >= 5; }, 60s)) << host.error_text();
    // Rewrites site.toml without m2 and reloads it with SIGHUP; the host must report that one
    // meter stopped.
    site(meters.path, {1}, mqtt, "interval = 0.1\n");  // m2 removed
    host.send_signal(SIGHUP);
    ASSERT_TRUE(host.wait_for_error("1 meters stopped", 60s)) << host.error_text();
    // m2's round in flight at the reload is stored behind m1's next two.
    std::int64_t newest = 0;
    for (const auto& [id, row] : stored_rows(history_)) newest = std::max(newest, id);
    // Two m1 rows newer than the reload give a round of m2 in flight at the reload time to be
    // stored.
    ASSERT_TRUE(testing_support::wait_for_change(dir_,
                                                 [&] {
                                                     int later = 0;
                                                     for (const auto& [id, row] : stored_rows(history_)) {
                                                         if (row.data_id == 1 && id > newest) ++later;
                                                     }
                                                     return later >= 2;
                                                 },
                                                 60s))
        << host.error_text();
    const std::set<std::int64_t> stored = of_m2();
    broker.start();
    std::vector<std::string> waited;
    auto sub = subscriber(broker.port, session, &waited);
    std::set<std::int64_t> received;
    const auto take_line = [&](const std::string& line) {
        const auto [topic, payload] = split_message(line);
        if (topic == "pondrel/m2/rounds") received.insert(parsed(payload)["round_id"].asInt64());
    };
    for (const std::string& line : waited) take_line(line);
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         received.size() < stored.size() && std::chrono::steady_clock::now() < deadline;) {
        if (const auto line = sub->read_line(200ms)) take_line(*line);
    }
    // Each of m2's stored rounds must be published after the broker comes back, even though m2 is
    // no longer configured.
    EXPECT_EQ(received, stored) << host.error_text();
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
}

TEST_F(MonitoringTest, ABrokerThatCannotBeReachedIsReportedOnceAndPollingGoesOn) {
    Meter meters({"--slave", "1"});
    // A free port that nobody listens on stands for a broker that cannot be reached.
    const std::string config = site(meters.path, {1}, "[mqtt]\nbroker = \"mqtt://127.0.0.1:" + free_port() + "\"\n");
    const auto run = run_program({kHost, "--config", config, "--rounds", "12"}, 30s);
    EXPECT_EQ(run.code, 0) << run.errors;
    EXPECT_EQ(json_lines(run.lines).size(), 12u);
    EXPECT_EQ(stored_rows(history_).size(), 12u);
    // Counts each place "MQTT broker" occurs in the error output. Twelve rounds without a broker
    // must give exactly one report.
    std::size_t reports = 0;
    for (std::size_t at = run.errors.find("MQTT broker"); at != std::string::npos;
         at = run.errors.find("MQTT broker", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 1u) << run.errors;
}

TEST_F(MonitoringTest, AMetricsAddressThatCannotBeServedEndsTheStartWithItsReason) {
    // Holds a loopback port so that binding the metrics address fails.
    const testing_support::LoopbackListener held;
    ASSERT_NE(held.port(), 0);
    const std::string taken = held.address();
    const auto run = run_program(host_args({"--metrics", taken, "--rounds", "1"}), 30s);
    // An address already in use must end the start with exit code 2 and the system's reason.
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.errors.find("cannot serve metrics on " + taken + ": Address already in use"), std::string::npos)
        << run.errors;
}

TEST_F(MonitoringTest, AStartRightAfterAStopServesTheSameAddress) {
    // Connections the server closed stay behind for a minute (TIME_WAIT);
    // a restart (systemd's Restart=, systemctl restart) binds past them.
    const std::string address = "127.0.0.1:" + free_port();
    {
        ChildProcess host(host_args({"--metrics", address, "--interval", "0.2"}));
        ASSERT_TRUE(wait_for_port(address.substr(10), 30s)) << host.error_text();
        // Three requests with `Connection: close` leave connections the server closed behind, the
        // case the restart below must bind past.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(run_program({"curl", "-sS", "-o", "/dev/null", "-H", "Connection: close", "--max-time", "5",
                                   "http://" + address + "/metrics"},
                                  10s)
                          .code,
                      0);
        }
        host.send_signal(SIGTERM);
        ASSERT_EQ(host.wait(30s), 0) << host.error_text();
    }
    // A start right after the stop must serve the same address and finish its round with 0.
    const auto again = run_program(host_args({"--metrics", address, "--rounds", "1"}), 30s);
    EXPECT_EQ(again.code, 0) << again.errors;
}

TEST_F(MonitoringTest, ABrokerBehindTlsAndALoginGetsTheRoundsAndAWrongPasswordIsReportedOnce) {
    // A CA, and the broker's certificate for 127.0.0.1 signed by it.
    const auto made = run_program(
        {"sh", "-c",
         "cd " + dir_ + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
         "-subj /CN=pondrel-test-ca && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
         "-subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\n' > san && openssl x509 -req -in server.csr "
         "-CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san && "
         "mosquitto_passwd -b -c passwords pondrel right-password"},
        60s);
    ASSERT_EQ(made.code, 0) << made.errors;
    // No anonymous clients, logins from the password file, and TLS with the test CA's certificate.
    // This replaces the default `allow_anonymous true`.
    Broker broker(dir_, free_port(),
                  "allow_anonymous false\npassword_file " + dir_ + "/passwords\ncafile " + dir_ + "/ca.pem\ncertfile " +
                      dir_ + "/server.pem\nkeyfile " + dir_ + "/server.key\n");
    Meter meters({"--slave", "1"});
    const std::string mqtt = "[mqtt]\nbroker = \"mqtts://127.0.0.1:" + broker.port + "\"\nca_file = \"" + dir_ +
                             "/ca.pem\"\nusername = \"pondrel\"\npassword_file = \"" +
                             file("password", "right-password\n") + "\"\n";
    // The probe topic is named explicitly because `pondrel/m1/state` does not cover it. The probe
    // and the subscriber both connect with TLS and the login.
    auto sub = subscriber(broker.port, {"-t", "pondrel/m1/state", "-t", "pondrel/probe/state"}, nullptr,
                          {"--cafile", dir_ + "/ca.pem", "-u", "pondrel", "-P", "right-password"});
    // A password file readable by all must still be used, with a warning.
    chmod((dir_ + "/password").c_str(), 0644);
    {
        ChildProcess host({kHost, "--config", site(meters.path, {1}, mqtt)});
        // Waits up to 15 s for the first state as proof that the TLS connection and the login
        // worked.
        const auto line = sub->read_line(15s);
        ASSERT_TRUE(line.has_value()) << host.error_text() << broker.process->error_text();
        EXPECT_TRUE(parsed(split_message(*line).second)["round_id"].isInt64()) << *line;
        // Used, and said to be readable by others.
        EXPECT_NE(host.error_text().find("the MQTT password file " + dir_ +
                                         "/password can be read by others than its owner (mode 0644)"),
                  std::string::npos)
            << host.error_text();
    }
    // A wrong password with the mode back at 0600, so the readability warning must not return.
    file("password", "wrong-password\n");
    chmod((dir_ + "/password").c_str(), 0600);
    const auto run = run_program({kHost, "--config", site(meters.path, {1}, mqtt), "--rounds", "15"}, 30s);
    EXPECT_EQ(run.code, 0) << run.errors;
    // Fifteen rounds against a broker refusing the login must report the refusal exactly once and
    // still exit with 0.
    std::size_t refusals = 0;
    for (std::size_t at = run.errors.find("refused the connection"); at != std::string::npos;
         at = run.errors.find("refused the connection", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 1u) << run.errors;
    EXPECT_EQ(run.errors.find("can be read by others"), std::string::npos) << run.errors;
}
