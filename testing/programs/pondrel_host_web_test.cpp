// pondrel-host's page in a real browser: headless Chromium loads it against
// eight simulated meters (the last of them silent), and what its DOM shows
// is what the API answers; the chart page draws each canvas with the points
// its query returned; /metrics is served on the same port. Screenshots of
// both pages are kept in the build folder.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "history/history.h"
#include "host_program_fixture.h"
#include "pondrel_data.h"
#include "loopback_listener.h"

using namespace host_programs;

namespace {

constexpr int kMeters = 8;

std::string free_port() { return std::to_string(testing_support::free_loopback_port()); }

std::string http_get(const std::string& url) {
    const auto got = run_program({"curl", "-sS", "--max-time", "5", url}, 10s);
    std::string text;
    for (const std::string& line : got.lines) text += line + "\n";
    return text;
}

Json::Value parsed(const std::string& text) {
    Json::Value value;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

// The values of attribute `name` in `html`, in document order.
std::vector<std::string> attributes(const std::string& html, const std::string& name) {
    std::vector<std::string> found;
    const std::string start = " " + name + "=\"";
    for (auto at = html.find(start); at != std::string::npos; at = html.find(start, at + 1)) {
        const auto from = at + start.size();
        found.push_back(html.substr(from, html.find('"', from) - from));
    }
    return found;
}

// The part of `html` from the card of meter `name` to the next card.
std::string card_of(const std::string& html, const std::string& name) {
    const auto from = html.find("data-meter=\"" + name + "\"");
    if (from == std::string::npos) return "";
    return html.substr(from, html.find("data-meter=", from + 1) - from);
}

// The opening tag of the card of meter `name`.
std::string card_tag_of(const std::string& html, const std::string& name) {
    const auto at = html.find("data-meter=\"" + name + "\"");
    if (at == std::string::npos) return "";
    const auto open = html.rfind("<section", at);
    return html.substr(open, html.find('>', at) - open + 1);
}

class WebTest : public HostProgramTest {
protected:
    // One line with a meter "mN" for each slave, polled every `interval` seconds.
    std::string site(const std::string& path, const std::string& sections, const std::string& interval) {
        std::string text = "[site]\nname = \"hall\"\n[history]\nfile = \"" + history_ + "\"\n" + sections + "\n[[line]]\nname = \"bus\"\n" +
                           "device = \"" + path + "\"\ntimeout_ms = 2000\n\n";
        for (int slave = 1; slave <= kMeters; ++slave) {
            const std::string n = std::to_string(slave);
            text += "[[meter]]\nname = \"m" + n + "\"\nline = \"bus\"\nslave = " + n + "\ndata_id = " + n +
                    "\ninterval = " + interval + "\n" + (slave == 1 ? "circuits = [\"Kitchen & <Oven>\"]\n" : "") + "\n";
        }
        return file("site.toml", text);
    }
    // Chromium's DOM of `url` once its scripts ran (the page sets data-ready).
    std::string dom_of(const std::string& url) {
        const auto got = run_program({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                      "--user-data-dir=" + dir_ + "/chromium", "--virtual-time-budget=10000",
                                      "--dump-dom", url},
                                     60s);
        std::string html;
        for (const std::string& line : got.lines) html += line + "\n";
        EXPECT_NE(html.find("data-ready=\"1\""), std::string::npos) << got.errors;
        return html;
    }
    void screenshot(const std::string& url, const std::string& name) {
        const std::string path = std::string(PONDREL_SCREENSHOTS) + "/" + name;
        std::remove(path.c_str());
        run_program({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--hide-scrollbars",
                     "--user-data-dir=" + dir_ + "/chromium", "--window-size=1280,900", "--virtual-time-budget=10000",
                     "--screenshot=" + path, url},
                    60s);
        EXPECT_GT(bytes_of(path).size(), 10000u) << path;
    }
};

}  // namespace

TEST_F(WebTest, TheBrowserShowsWhatTheApiSaysAndDrawsTheHistory) {
    if (run_program({"sh", "-c", "command -v chromium"}, 10s).code != 0) GTEST_SKIP() << "no chromium";
    Meter meters({"--slave", "1-" + std::to_string(kMeters)});
    // A history first: a few rounds of every meter.
    const auto filled = run_program({kHost, "--config", site(meters.path, "", "0"), "--rounds", "12"}, 60s);
    ASSERT_EQ(filled.code, 0) << filled.errors;

    // Then the page, with one round a meter (the next would be an hour away),
    // and the last meter gone silent; /metrics on the same port.
    Meter silent_last({"--slave", "1-" + std::to_string(kMeters), "--fault", std::to_string(kMeters) + "=silent"});
    const std::string port = free_port();
    const std::string base = "http://127.0.0.1:" + port;
    ChildProcess host({kHost, "--config", site(silent_last.path,
                                                   "[web]\nlisten = \":" + port + "\"\n[prometheus]\nlisten = \"127.0.0.1:" +
                                                       port + "\"\n[[group]]\nname = \"Flat <2>\"\n" +
                                                       "circuits = [\"m1:1-6\", \"m2:3\"]\n[[tariff]]\nname = \"home\"\n" +
                                                       "currency = \"EUR\"\nprice_per_kWh = 0.3\n",
                                                   "3600")});
    Json::Value api;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        api = parsed(http_get(base + "/api/v1/meters"));
        int settled = 0;
        for (const auto& meter : api["meters"]) settled += meter["status"].asString() != "waiting";
        if (settled == kMeters) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(api["meters"].size(), static_cast<unsigned>(kMeters)) << host.error_text();
    EXPECT_NE(http_get(base + "/metrics").find("pondrel_up{data_id=\"1\",line=\"bus\",meter=\"m1\",site=\"hall\"} 1"), std::string::npos);

    const std::string html = dom_of(base + "/");
    EXPECT_NE(html.find(std::to_string(kMeters - 1) + " of " + std::to_string(kMeters) + " meters answering; last round "),
              std::string::npos)
        << html.substr(0, 2000);
    for (const auto& meter : api["meters"]) {
        const std::string name = meter["name"].asString();
        SCOPED_TRACE(name);
        const std::string card = card_of(html, name);
        ASSERT_FALSE(card.empty()) << html.substr(0, 2000);
        EXPECT_NE(card.find(">" + name + "</a>"), std::string::npos);
        EXPECT_NE(card.find("line bus"), std::string::npos);
        EXPECT_NE(card.find("slave " + meter["slave"].asString()), std::string::npos);
        EXPECT_EQ(attributes(card, "data-circuit").size(), 18u);
        // Circuits by number, and by name where the site names them (as text, never markup).
        EXPECT_NE(card.find(">2</td>"), std::string::npos);
        EXPECT_EQ(card.find("1 Kitchen &amp; &lt;Oven&gt;</td>") != std::string::npos, name == "m1") << card;
        // Voltage, then each circuit's power, current and energy, as the API gave them.
        const std::vector<std::string> values = attributes(card, "data-value");
        ASSERT_EQ(values.size(), 1u + 3 * 18);
        if (name == "m" + std::to_string(kMeters)) {
            EXPECT_EQ(meter["status"].asString(), "failing");
            EXPECT_NE(card.find("failing (timeout)"), std::string::npos);
            EXPECT_NE(card.find("no round yet"), std::string::npos);
            // Greyed, with the reason on top.
            EXPECT_NE(card_tag_of(html, name).find("class=\"card down\""), std::string::npos) << card_tag_of(html, name);
            EXPECT_NE(card.find("class=\"problem\">failing (timeout); no round yet<"), std::string::npos);
            EXPECT_EQ(std::count(values.begin(), values.end(), "null"), 1 + 3 * 18);
            continue;
        }
        ASSERT_EQ(meter["rounds"].asInt(), 1);
        EXPECT_NE(card.find("status ok"), std::string::npos);
        EXPECT_EQ(card_tag_of(html, name).find("down"), std::string::npos) << card_tag_of(html, name);
        EXPECT_EQ(std::stod(values[0]), meter["voltage_V"].asDouble());
        char voltage[32];
        std::snprintf(voltage, sizeof voltage, ">%.1f V<", meter["voltage_V"].asDouble());
        EXPECT_NE(card.find(voltage), std::string::npos) << voltage;
        for (int n = 0; n < 18; ++n) {
            EXPECT_EQ(std::stod(values[1 + 3 * n]), meter["power_W"][n].asDouble()) << n;
            EXPECT_EQ(std::stod(values[2 + 3 * n]), meter["current_A"][n].asDouble()) << n;
            EXPECT_EQ(std::stod(values[3 + 3 * n]), meter["energy_kWh"][n].asDouble()) << n;
        }
    }
    // Above the meters, the group: its circuits' power summed, its energy today, its members.
    {
        const auto at = html.find("data-group=\"Flat &lt;2&gt;\"");
        ASSERT_NE(at, std::string::npos) << html.substr(0, 2000);
        EXPECT_LT(at, html.find("data-meter=")) << "groups come first";
        const std::string card = html.substr(at, html.find("</section>", at) - at);
        double power = 0;
        for (int n = 0; n < 6; ++n) power += api["meters"][0]["power_W"][n].asDouble();
        power += api["meters"][1]["power_W"][2].asDouble();
        const std::vector<std::string> values = attributes(card, "data-value");
        ASSERT_EQ(values.size(), 2u) << card;
        EXPECT_NEAR(std::stod(values[0]), power, 1e-6);
        EXPECT_GE(std::stod(values[1]), 0.0) << "today's energy from the report";
        EXPECT_NE(card.find("m1: 1-6; m2: 3"), std::string::npos) << card;
    }
    screenshot(base + "/", "page.png");

    // The chart page: each canvas drawn with as many points as its query gave.
    const std::string charts = dom_of(base + "/meter/m3");
    EXPECT_EQ(charts.find("class=\"notice\">"), std::string::npos) << "a notice is shown";
    const std::vector<std::string> sources = attributes(charts, "data-source");
    const std::vector<std::string> points = attributes(charts, "data-points");
    ASSERT_EQ(sources.size(), 3u) << charts;
    ASSERT_EQ(points.size(), 3u);
    std::vector<int> rounds;
    for (std::size_t n = 0; n < sources.size(); ++n) {
        SCOPED_TRACE(sources[n]);
        std::string source = sources[n];
        for (std::string::size_type at; (at = source.find("&amp;")) != std::string::npos;) source.replace(at, 5, "&");
        const Json::Value history = parsed(http_get(base + source));
        EXPECT_EQ(std::stoul(points[n]), history["points"].size());
        EXPECT_GE(history["points"].size(), 1u);
        rounds.push_back(0);
        for (const auto& point : history["points"]) rounds.back() += point["rounds"].asInt();
    }
    // Every stored round of the meter is in its charts: 12, and the page's run's first.
    EXPECT_EQ(rounds, (std::vector<int>{13, 13, 13}));
    screenshot(base + "/meter/m3", "meter-page.png");

    // Over 7 days the energy bars come from the hourly statistics.
    const std::string week = dom_of(base + "/meter/m3?range=604800");
    const std::vector<std::string> week_sources = attributes(week, "data-source");
    ASSERT_EQ(week_sources.size(), 3u) << week.substr(0, 2000);
    EXPECT_EQ(week_sources[2].rfind("/api/v1/report?period=hour&amp;meter=m3&amp;", 0), 0u) << week_sources[2];
    EXPECT_GE(std::stoi(attributes(week, "data-points").at(2)), 1);

    // The report page: a row per meter and the group, as the API gave them.
    const std::string report = dom_of(base + "/report");
    const std::vector<std::string> shown = attributes(report, "data-rows");
    ASSERT_EQ(shown.size(), 1u) << report.substr(0, 2000);
    EXPECT_EQ(shown[0], std::to_string(kMeters + 1));
    EXPECT_NE(report.find("<td>Group Flat &lt;2&gt;</td>"), std::string::npos) << report.substr(0, 3000);
    std::string source = attributes(report, "data-source").at(0);
    for (std::string::size_type at; (at = source.find("&amp;")) != std::string::npos;) source.replace(at, 5, "&");
    const Json::Value rows = parsed(http_get(base + source));
    ASSERT_EQ(rows.size(), static_cast<unsigned>(kMeters + 1));
    char total[32];
    double m1 = 0;
    for (const auto& kwh : rows[0]["energy_kWh"]) m1 += kwh.asDouble();
    std::snprintf(total, sizeof total, "<td>%.3f</td>", m1);
    EXPECT_NE(report.find("<td>m1</td>" + std::string(total)), std::string::npos) << total;
    EXPECT_NE(report.find(" EUR</td>"), std::string::npos);
    EXPECT_EQ(report.find("<th class=\"compared\">"), std::string::npos) << "compared columns shown unasked";
    // Beside the day before: its energy and the difference, as the API gives them.
    const std::string compared = dom_of(base + "/report?compare=previous");
    EXPECT_NE(compared.find("<th class=\"compared\">Difference (kWh)</th>"), std::string::npos) << compared.substr(0, 3000);
    std::string compared_source = attributes(compared, "data-source").at(0);
    for (std::string::size_type at; (at = compared_source.find("&amp;")) != std::string::npos;) {
        compared_source.replace(at, 5, "&");
    }
    EXPECT_NE(compared_source.find("compare=previous"), std::string::npos);
    const Json::Value beside = parsed(http_get(base + compared_source))[0]["compared"];
    double before = 0, difference = 0;
    for (const auto& kwh : beside["energy_kWh"]) before += kwh.asDouble();
    for (const auto& kwh : beside["difference_kWh"]) difference += kwh.asDouble();
    char cells[96];
    std::snprintf(cells, sizeof cells, "</td><td>%.3f</td><td>%s%.3f</td>", before, difference > 0 ? "+" : "", difference);
    EXPECT_NE(compared.find(cells), std::string::npos) << cells << "\n" << compared.substr(0, 4000);
    screenshot(base + "/report", "report-page.png");

    // On a phone, clicked faster than it answers: see the script.
    const auto phone = run_program({"/usr/bin/python3", PONDREL_REPORT_BROWSER, base}, 180s);
    std::string said;
    for (const std::string& line : phone.lines) said += line + "\n";
    if (phone.code == 77) {
        ADD_FAILURE() << "no Chromium driver for the report page's check: " << said;
    } else {
        EXPECT_EQ(phone.code, 0) << said << phone.errors;
    }

    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(10s), 0) << host.error_text();
}

TEST_F(WebTest, LongReportsAtOnceAreWrittenInBoundedMemory) {
    // A year of hourly statistics of the eight meters (a round an hour), and three groups.
    const std::int64_t year_start = (std::time(nullptr) / 86400 - 366) * 86400;
    {
        History history(history_);
        std::vector<JournalEntry> entries;
        for (std::int64_t h = 0; h < 365 * 24; ++h) {
            for (int m = 0; m < kMeters; ++m) {
                Pondrel_Data_t data{};
                data.voltage = 230.0f;
                for (int c = 0; c < kPondrelCircuits; ++c) {
                    data.energy[c] = 1000.0f + static_cast<float>(h) * 0.0125f * static_cast<float>(c + 1);
                }
                JournalEntry entry;
                entry.data_id = static_cast<std::uint32_t>(m + 1);
                entry.type_code = 1;
                entry.saved_at = boost::posix_time::from_time_t(year_start + h * 3600 + 60);
                entry.meter = "m" + std::to_string(m + 1);
                entry.record.resize(sizeof data);
                std::memcpy(entry.record.data(), &data, sizeof data);
                entries.push_back(entry);
            }
            if (entries.size() >= 4000) {
                history.append_from_journal(entries, 1, h);
                entries.clear();
            }
        }
        history.append_from_journal(entries, 1, 0);
    }
    Meter meters({"--slave", "1-" + std::to_string(kMeters)});
    const std::string port = free_port();
    const std::string groups = "[[group]]\nname = \"g1\"\ncircuits = [\"m1:1-6\"]\n[[group]]\nname = \"g2\"\n"
                               "circuits = [\"m2:1-18\", \"m3:4\"]\n[[group]]\nname = \"g3\"\ncircuits = [\"m8:2\"]\n";
    // Few rounds: nobody reads its standard output here.
    ChildProcess host({kHost, "--config", site(meters.path, "[web]\nlisten = \"127.0.0.1:" + port + "\"\n" + groups,
                                               "10")});
    ASSERT_TRUE(host.wait_for_error("serving the page on http://127.0.0.1:" + port, 60s)) << host.error_text();

    // Sixteen year-by-hour reports at once (8 meters and 3 groups: 96,000
    // rows, about 50 MB of JSON each), each read whole by a client of its own.
    const std::string query = "/api/v1/report?period=hour&since=" + std::to_string(year_start) +
                              "&until=" + std::to_string(year_start + 365 * 86400);
    // Each answer's head, then (curl's body kept aside) its rows and last bytes.
    std::vector<std::string> answers(16);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        clients.emplace_back([&, i] {
            const std::string body = dir_ + "/body-" + std::to_string(i);
            // A sanitized build beside a busy machine writes 50 MB slowly: minutes, not seconds.
            const auto got = run_program({"sh", "-c", "curl -sS -D - --max-time 600 -o " + body + " 'http://127.0.0.1:" +
                                                          port + query + "' && grep -c period_start " + body +
                                                          "; tail -c 3 " + body + " | od -An -tx1; rm -f " + body},
                                         700s);
            for (const std::string& line : got.lines) answers[i] += line + "\n";
        });
    }
    // The collector's own memory (not the history's file pages it maps, which
    // the system takes back at need), read while they are written.
    std::atomic<bool> answered{false};
    long peak_kb = 0;
    std::thread watch([&] {
        const std::string path = "/proc/" + std::to_string(host.pid()) + "/status";
        while (!answered) {
            std::ifstream status(path);
            long anonymous = 0;
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("RssAnon:", 0) == 0) anonymous = std::stol(line.substr(8));
            }
            peak_kb = std::max(peak_kb, anonymous);
            std::this_thread::sleep_for(20ms);
        }
    });
    for (std::thread& client : clients) client.join();
    answered = true;
    watch.join();
    int whole = 0, later = 0;
    for (const std::string& answer : answers) {
        if (answer.rfind("HTTP/1.1 503", 0) == 0) {
            EXPECT_NE(answer.find("Retry-After: 10"), std::string::npos) << answer;
            ++later;
            continue;
        }
        // Every hour of the year for each meter and group, the array closed.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_NE(answer.find("\n96360\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find(" 0a 5d 0a"), std::string::npos) << answer;
        ++whole;
    }
    EXPECT_GE(whole, 2);
    EXPECT_EQ(whole + later, 16);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized collector also holds freed memory in quarantine (256 MB)
    // and shadow memory: only unbounded growth shows.
    constexpr long kMostKb = 1024 * 1024;
#else
    constexpr long kMostKb = 256 * 1024;
#endif
    EXPECT_LT(peak_kb, kMostKb) << "the collector's own resident memory at its highest, kB";
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.error_text();
}
