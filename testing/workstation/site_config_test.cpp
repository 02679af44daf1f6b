// A site's configuration file: what it sets, the defaults, every kind of
// error with its line, and the printed configuration reading back the same.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitoring/metrics_section.h"
#include "monitoring/mqtt_section.h"
#include "programs/pondrel-host/output_registry.h"
#include "site/outputs.h"
#include "site/site_config.h"
#include "temp_folder.h"
#include "web/web_section.h"

using namespace pondrel;

namespace {

// The file as pondrel-host reads it: with every output's section.
SiteConfig read_file(const std::string& path) { return read_site_config(path, section_readers(output_kinds())); }

// Fixture giving each test its own temporary folder with one configuration path in it. read writes
// a text to that path and parses it as the host program does. errors_of turns a failed parse into
// its message lines.
class SiteConfigTest : public ::testing::Test {
protected:

    // Truncates and rewrites the same file on each call, so one test can read several texts in
    // turn. Every message a parse gives therefore begins with path_.
    SiteConfig read(const std::string& text) {
        // The stream is a temporary that is destroyed at the end of this statement. That flushes
        // and closes the file before read_file opens it; a named stream still in scope could hold
        // back text the reader would miss.
        std::ofstream(path_, std::ios::trunc) << text;
        return read_file(path_);
    }
    // Catches only ConfigErrors, so any other exception escapes and fails the test. A text that
    // parses without error gives an empty list, which the callers assert against.
    std::vector<std::string> errors_of(const std::string& text) {
        try {
            read(text);
        } catch (const ConfigErrors& errors) {
            return errors.lines;
        }
        return {};
    }

    // Members initialise in declaration order. The folder therefore exists before dir_ asks for
    // its path, and path_ is built from an already set dir_; reordering these three would build on
    // an empty string.
    const testing_support::TempFolder folder_{"config-test"};
    const std::string dir_ = folder_.path();
    const std::string path_ = dir_ + "/site.toml";
};

const char kLine[] = "[[line]]\nname = \"bus\"\ndevice = \"/dev/ttyUSB0\"\n";

}  // namespace

TEST_F(SiteConfigTest, ReadsLinesAndMetersWithTheirDefaults) {
    // Two lines, one serial by 'device' and one TCP by 'tcp', and two meters. kitchen carries an
    // inline table as its setting, and workshop gives its data_id and asks for automatic word
    // order.
    const SiteConfig config = read(R"(plugin = "/opt/p.so"
[history]
file = "/var/lib/pondrel/history.db"
keep_days = 90

[[line]]
name = "bus"
device = "/dev/ttyUSB0"
baud = 19200
parity = "E"

[[line]]
name = "gw"
tcp = "10.0.0.5:1502"
timeout_ms = 800

[[meter]]
name = "kitchen"
line = "bus"
slave = 3
word_order = "CDAB"
interval = 0.5
setting = { appSetting = { b_mode = 1 } }

[[meter]]
name = "workshop"
line = "gw"
slave = 3
data_id = 40
word_order = "auto"
)");
    EXPECT_EQ(config.plugin, "/opt/p.so");
    EXPECT_EQ(config.history_file, "/var/lib/pondrel/history.db");
    EXPECT_EQ(config.keep_days, 90);
    ASSERT_EQ(config.lines.size(), 2u);
    // The kind of transport follows from which key the line gives: 'device' makes it serial.
    EXPECT_EQ(config.lines[0].settings.transport, Transport::Serial);
    EXPECT_EQ(config.lines[0].settings.baud, 19200);
    EXPECT_EQ(config.lines[0].settings.parity, 'E');
    // No timeout_ms was given for this line, so the default of 500 applies; the gateway line below
    // keeps its 800.
    EXPECT_EQ(config.lines[0].settings.timeout_ms, 500);
    EXPECT_EQ(config.lines[1].settings.transport, Transport::Tcp);
    // The 'tcp' value is split at its colon into host and numeric port.
    EXPECT_EQ(config.lines[1].settings.host, "10.0.0.5");
    EXPECT_EQ(config.lines[1].settings.port, 1502);
    EXPECT_EQ(config.lines[1].settings.timeout_ms, 800);
    ASSERT_EQ(config.meters.size(), 2u);
    const MeterConfig& kitchen = config.meters[0];
    EXPECT_EQ(kitchen.data_id, 1u);  // its position
    EXPECT_EQ(kitchen.word_order, WordOrder::CDAB);
    EXPECT_EQ(kitchen.interval_s, 0.5);
    // Neither meter sets a retry limit, so the default of 30 seconds is expected.
    EXPECT_EQ(kitchen.retry_max_s, 30.0);
    EXPECT_EQ(kitchen.setting["appSetting"]["b_mode"].asInt(), 1);
    const MeterConfig& workshop = config.meters[1];
    // An explicit data_id is kept as given instead of the meter's position.
    EXPECT_EQ(workshop.data_id, 40u);
    // "auto" sets a separate flag rather than choosing one of the WordOrder values.
    EXPECT_TRUE(workshop.word_order_auto);
    // No interval was given, so the default of one second applies.
    EXPECT_EQ(workshop.interval_s, 1.0);

    // What --check prints reads back as the same configuration.
    const std::string printed = site_config_toml(config);
    const SiteConfig again = read(printed);
    EXPECT_EQ(site_config_toml(again), printed);
    ASSERT_EQ(again.meters.size(), 2u);
    // Compared with the type's own ==, with the printed text streamed as the failure message.
    EXPECT_TRUE(again.meters[0] == kitchen) << printed;
    EXPECT_TRUE(again.lines[1] == config.lines[1]) << printed;
}

// Concatenates the given number of copies of text. A count of zero or less gives an empty string,
// since the loop never runs.
std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// Builds meters m1 to mcount spread over sixteen lines, bus0 to bus15, by i % 16, with slave 1 + i
// / 16. No two meters on one line share a slave: i = 1 goes to bus1 with slave 1, and i = 17 to
// bus1 with slave 2. For 2049 the largest slave is 1 + 128 = 129, inside 1 to 247, and names stay
// distinct, leaving the count as the case under test.
std::string many_meters(int count) {
    std::string all;
    for (int i = 1; i <= count; ++i) {
        all += "[[meter]]\nname = \"m" + std::to_string(i) + "\"\nline = \"bus" + std::to_string(i % 16) +
               "\"\nslave = " + std::to_string(1 + i / 16) + "\n";
    }
    // The line sections come after the meters that name them; together with kLine's "bus" the file
    // defines seventeen lines.
    for (int line = 0; line < 16; ++line) {
        all += "[[line]]\nname = \"bus" + std::to_string(line) + "\"\ndevice = \"/dev/ttyUSB" + std::to_string(line) + "\"\n";
    }
    return all;
}

TEST_F(SiteConfigTest, EachErrorIsReportedWithItsLine) {
    const std::string meter = "[[meter]]\nname = \"m\"\nline = \"bus\"\n";
    const struct {
        const char* name;
        std::string text;
        std::string says;  // "LINE: message"
    } cases[] = {
        {"syntax", "[[line]\nname = 1\n", "1: "},
        {"unknown section", std::string(kLine) + "[meters]\nx = 1\n", "4: unknown section [meters]"},
        {"unknown top key", "colour = \"red\"\n", "1: unknown key 'colour'"},
        {"unknown line key", std::string(kLine) + "speed = 9600\n", "4: unknown key 'speed' in [[line]]"},
        {"unknown meter key", std::string(kLine) + meter + "adress = 3\n", "7: unknown key 'adress' in [[meter]]"},
        {"wrong type", std::string(kLine) + "baud = \"9600\"\n", "4: 'baud' must be a whole number"},
        {"wrong type of text", std::string(kLine) + meter + "word_order = 1\n", "7: 'word_order' must be a text"},
        {"missing name", "[[line]]\ndevice = \"/dev/ttyUSB0\"\n", "1: [[line]] has no 'name'"},
        {"missing line of meter", std::string(kLine) + "[[meter]]\nname = \"m\"\n", "4: [[meter]] has no 'line'"},
        {"no transport", "[[line]]\nname = \"bus\"\n", "1: line 'bus' has none of 'device', 'tcp' and 'rtu_over_tcp'"},
        {"two transports", std::string(kLine) + "tcp = \"gw\"\n", "4: line 'bus' has more than one of"},
        {"bad endpoint", "[[line]]\nname = \"gw\"\nrtu_over_tcp = \"gw\"\n", "3: 'rtu_over_tcp' must be HOST:PORT"},
        {"slave out of range", std::string(kLine) + meter + "slave = 300\n", "7: 'slave' must be from 1 to 247, not 300"},
        {"parity", std::string(kLine) + "parity = \"X\"\n", "4: 'parity' must be 'N', 'E' or 'O', not 'X'"},
        {"interval", std::string(kLine) + meter + "interval = -1\n", "7: 'interval' must be from 0 to 86400 seconds"},
        {"timeout", std::string(kLine) + "timeout_ms = 0\n", "4: 'timeout_ms' must be from 1 to 60000, not 0"},
        {"line named twice", std::string(kLine) + kLine, "4: line name 'bus' is used twice (first on line 1)"},
        {"meter named twice", std::string(kLine) + meter + "slave = 1\n" + meter + "slave = 2\n",
         "8: meter name 'm' is used twice (first on line 4)"},
        {"data id twice",
         std::string(kLine) + "[[meter]]\nname = \"a\"\nline = \"bus\"\nslave = 1\ndata_id = 2\n" +
             "[[meter]]\nname = \"b\"\nline = \"bus\"\nslave = 2\n",
         "9: data_id 2 of meter 'b' is used twice (first on line 8)"},
        {"missing line",
         std::string(kLine) + "[[meter]]\nname = \"m\"\nline = \"bus2\"\n", "6: meter 'm' names line 'bus2', which no"},
        {"one slave twice on a line",
         std::string(kLine) + "[[meter]]\nname = \"a\"\nline = \"bus\"\nslave = 4\n" +
             "[[meter]]\nname = \"b\"\nline = \"bus\"\nslave = 4\n",
         "11: meters 'a' and 'b' both have slave 4 on line 'bus'"},
        {"setting's data id", std::string(kLine) + meter + "data_id = 5\nsetting = { data_id = 6 }\n",
         "8: the setting's data_id 6 disagrees with the meter's data_id 5"},
        {"setting not a table", std::string(kLine) + meter + "setting = 3\n", "7: 'setting' must be a table"},
        {"keep days", "[history]\nkeep_days = 0\n", "2: 'keep_days' must be from 1 to 100000, not 0"},
        {"minutes shorter than rows", "[history]\nkeep_days = 90\nkeep_minutes_days = 30\n",
         "3: 'keep_minutes_days' must be at least 'keep_days' (90)"},
        {"minutes without rows' limit", "[history]\nkeep_minutes_days = 30\n",
         "2: 'keep_minutes_days' must be at least 'keep_days' (for ever when not given)"},
        {"statistics shorter than rows", "[history]\nkeep_days = 90\nkeep_statistics_days = 30\n",
         "3: 'keep_statistics_days' must be 0 (for ever) or at least 'keep_days' (90)"},
        {"listen without port", "[prometheus]\nlisten = \"localhost\"\n", "2: 'listen' must be HOST:PORT"},
        {"listen port", "[prometheus]\nlisten = \"[::1]:70000\"\n", "2: 'listen' must be HOST:PORT"},
        {"web listen", "[web]\nlisten = \"localhost:http\"\n", "2: 'listen' must be HOST:PORT or :PORT"},
        {"web without listen", "[web]\n", "1: [web] has no 'listen'"},
        {"empty host name", "[web]\nlisten = \":8080\"\nhosts = [\"cabinet\", \"\"]\n",
         "3: 'hosts' must not hold an empty name"},
        {"web not a section", "web = 8080\n", "1: 'web' must be a section [web]"},
        {"broker scheme", "[mqtt]\nbroker = \"tcp://broker\"\n", "2: 'broker' must be mqtt://HOST[:PORT]"},
        {"broker path", "[mqtt]\nbroker = \"mqtt://broker:1883/x\"\n", "2: 'broker' 'mqtt://broker:1883/x': the port"},
        {"no broker", "[mqtt]\nqos = 1\n", "1: [mqtt] has no 'broker'"},
        {"missing password file", "[mqtt]\nbroker = \"mqtt://b\"\nusername = \"u\"\npassword_file = \"/nonexistent\"\n",
         "4: cannot read 'password_file' /nonexistent: No such file or directory"},
        {"missing CA file", "[mqtt]\nbroker = \"mqtts://b\"\nca_file = \"/nonexistent/ca.pem\"\n",
         "3: cannot read 'ca_file' /nonexistent/ca.pem"},
        {"CA without TLS", "[mqtt]\nbroker = \"mqtt://b\"\nca_file = \"/etc/hostname\"\n", "3: 'ca_file' needs an mqtts://"},
        {"wildcard prefix", "[mqtt]\nbroker = \"mqtt://b\"\ntopic_prefix = \"a/#\"\n", "3: 'topic_prefix' must be topic"},
        {"qos", "[mqtt]\nbroker = \"mqtt://b\"\nqos = 3\n", "3: 'qos' must be from 0 to 2, not 3"},
        {"no meter", kLine, " no [[meter]]: a site polls at least one meter"},
        {"name too long", std::string(kLine) + "[[meter]]\nname = \"" + std::string(256, 'm') + "\"\nline = \"bus\"\n",
         "5: 'name' must be at most 255 bytes, not 256"},
        {"NUL in a name", "[[line]]\nname = \"a\\u0000b\"\ndevice = \"/dev/ttyUSB0\"\n",
         "2: 'name' must not hold control characters"},
        {"line feed in a name", std::string(kLine) + "[[meter]]\nname = \"a\\nb\"\nline = \"bus\"\n",
         "5: 'name' must not hold control characters"},
        {"setting nested too deep",
         std::string(kLine) + meter + "setting = " + repeated("{ a = ", 65) + "1" + repeated(" }", 65) + "\n",
         "7: 'setting' is nested deeper than 64 levels"},
        {"circuits not a list", std::string(kLine) + meter + "circuits = \"Kitchen\"\n",
         "7: 'circuits' must be a list of names"},
        {"19 circuits", std::string(kLine) + meter + "circuits = [" + repeated("\"a\", ", 18) + "\"a\"]\n",
         "7: 'circuits' names at most 18, not 19"},
        {"a circuit that is a number", std::string(kLine) + meter + "circuits = [\"a\", 2]\n",
         "7: 'circuits' entry 2 must be a name in quotes"},
        {"a tab in a circuit", std::string(kLine) + meter + "circuits = [\"a\\tb\"]\n",
         "7: 'circuits' entry 1 must not hold control characters"},
        {"group of an unknown meter",
         std::string(kLine) + meter + "[[group]]\nname = \"Flat 2\"\ncircuits = [\"m:1-6\", \"x:3\"]\n",
         "9: group circuits 'x:3' name meter 'x', which no [[meter]] defines ('m')"},
        {"group circuit out of range", std::string(kLine) + meter + "[[group]]\nname = \"F\"\ncircuits = [\"m:0-19\"]\n",
         "9: group circuits 'm:0-19' names circuit 0-19; a meter has circuits 1 to 18"},
        {"group circuits not numbers", std::string(kLine) + meter + "[[group]]\nname = \"F\"\ncircuits = [\"m:one\"]\n",
         "9: group circuits 'm:one' names circuits as numbers"},
        {"group named twice",
         std::string(kLine) + meter + "[[group]]\nname = \"F\"\ncircuits = [\"m:1\"]\n[[group]]\nname = \"F\"\n" +
             "circuits = [\"m:2\"]\n",
         "10: group 'F' from the start is given twice (first on line 7)"},
        {"group from one day twice",
         std::string(kLine) + meter + "[[group]]\nname = \"F\"\ncircuits = [\"m:1\"]\nfrom = \"2026-11-01\"\n" +
             "[[group]]\nname = \"F\"\ncircuits = [\"m:2\"]\nfrom = \"2026-11-01\"\n",
         "11: group 'F' from 2026-11-01 is given twice (first on line 7)"},
        {"group from a day that is none",
         std::string(kLine) + meter + "[[group]]\nname = \"F\"\ncircuits = [\"m:1\"]\nfrom = \"November\"\n",
         "10: 'from' must be a day as \"YYYY-MM-DD\", not 'November'"},
        {"group whose later section changes its tariff",
         std::string(kLine) + meter + "[[group]]\nname = \"F\"\ncircuits = [\"m:1\"]\n" +
             "[[group]]\nname = \"F\"\ncircuits = [\"m:2\"]\nfrom = \"2026-11-01\"\ntariff = \"t\"\n" +
             "[[tariff]]\nname = \"t\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3\n",
         "10: group 'F' from 2026-11-01 names tariff 't', another than its earlier sections"},
        {"a circuit twice in a group",
         std::string(kLine) + meter + "[[group]]\nname = \"F\"\ncircuits = [\"m:1-3\", \"m:2\"]\n",
         "9: group circuits 'm:2' name circuit 2 of meter 'm', which 'm:1-3' names already: its energy would count "
         "twice"},
        {"a circuit twice in one text", std::string(kLine) + meter + "[[group]]\nname = \"F\"\ncircuits = [\"m:4,4\"]\n",
         "9: group circuits 'm:4,4' name circuit 4 of meter 'm' twice: its energy would count twice"},
        {"tariff windows that overlap",
         "[[tariff]]\nname = \"t\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3\n"
         "[[tariff.window]]\ndays = \"Mon-Fri\"\nfrom = \"07:00\"\nto = \"21:00\"\nprice_per_kWh = 0.5\n"
         "[[tariff.window]]\ndays = \"Fri-Sun\"\nfrom = \"20:00\"\nto = \"06:00\"\nprice_per_kWh = 0.2\n",
         "10: window from '20:00' to '06:00' overlaps the window on line 5 on Fri at 20:00: each minute of a day has "
         "one price"},
        {"tariff windows that overlap past midnight",
         "[[tariff]]\nname = \"t\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3\n"
         "[[tariff.window]]\ndays = \"Sun\"\nfrom = \"22:00\"\nto = \"07:00\"\nprice_per_kWh = 0.2\n"
         "[[tariff.window]]\ndays = \"Mon\"\nfrom = \"06:00\"\nto = \"08:00\"\nprice_per_kWh = 0.5\n",
         "10: window from '06:00' to '08:00' overlaps the window on line 5 on Mon at 06:00"},
        {"an empty tariff window",
         "[[tariff]]\nname = \"t\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3\n"
         "[[tariff.window]]\nfrom = \"07:00\"\nto = \"07:00\"\nprice_per_kWh = 0.5\n",
         "5: window from '07:00' to '07:00' is empty: it never applies"},
        {"a window from the end of a day",
         "[[tariff]]\nname = \"t\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3\n"
         "[[tariff.window]]\nfrom = \"24:00\"\nto = \"06:00\"\nprice_per_kWh = 0.5\n",
         "6: 'from' \"24:00\" is the end of a day"},
        {"unknown tariff", std::string(kLine) + meter + "tariff = \"night\"\n",
         "4: meter 'm' names tariff 'night', which no [[tariff]] defines (none)"},
        {"unknown time zone", "[site]\ntime_zone = \"Mars/Olympus\"\n", "2: 'time_zone': unknown time zone 'Mars/Olympus'"},
        {"tariff without price", "[[tariff]]\nname = \"t\"\ncurrency = \"EUR\"\n", "1: [[tariff]] has no 'price_per_kWh'"},
        {"tariff window days",
         "[[tariff]]\nname = \"t\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3\n[[tariff.window]]\ndays = \"Mon-Fry\"\n"
         "from = \"07:00\"\nto = \"21:00\"\nprice_per_kWh = 0.5\n",
         "6: 'days' must be days such as \"Mon-Fri\" or \"Sat,Sun\", not 'Mon-Fry'"},
        {"tariff from twice",
         "[[tariff]]\nname = \"t\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3\n[[tariff]]\nname = \"t\"\ncurrency = \"EUR\"\n"
         "price_per_kWh = 0.4\n",
         "5: tariff 't' from the start is given twice (first on line 1)"},
        {"tariff not sections", "tariff = 3\n", "1: 'tariff' must be sections [[tariff]]"},
        {"tariff window not sections",
         "[[tariff]]\nname = \"t\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3\nwindow = \"all day\"\n",
         "5: 'window' must be sections [[tariff.window]]"},
        {"influxdb url", "[influxdb]\nurl = \"udp://db:8089\"\ndatabase = \"site\"\n",
         "2: 'url' must be http://HOST[:PORT] or https://HOST[:PORT], not 'udp://db:8089'"},
        {"influxdb without database", "[influxdb]\nurl = \"http://db\"\n", "2: [influxdb] of version 1 has no 'database'"},
        {"influxdb version 2 without bucket",
         "[influxdb]\nurl = \"http://db\"\nversion = 2\norg = \"home\"\ntoken_file = \"/etc/hostname\"\n",
         "3: [influxdb] of version 2 has no 'bucket'"},
        {"influxdb keys of the other version", "[influxdb]\nurl = \"http://db\"\ndatabase = \"site\"\nbucket = \"b\"\n",
         "4: 'bucket' is for version = 2"},
        {"influxdb token file", "[influxdb]\nurl = \"http://db\"\nversion = 2\norg = \"o\"\nbucket = \"b\"\n"
                                "token_file = \"/nonexistent/token\"\n",
         "6: cannot read 'token_file' /nonexistent/token"},
        {"influxdb CA without TLS", "[influxdb]\nurl = \"http://db\"\ndatabase = \"s\"\nca_file = \"/etc/hostname\"\n",
         "4: 'ca_file' needs an https:// url"},
        {"too many meters", std::string(kLine) + many_meters(2049), " 2049 meters: a site holds at most 2048"},
        {"one topic level", "[mqtt]\nbroker = \"mqtt://b\"\n" + std::string(kLine) +
             "[[meter]]\nname = \"a b\"\nline = \"bus\"\nslave = 1\n[[meter]]\nname = \"a/b\"\nline = \"bus\"\nslave = 2\n",
         " meters 'a b' and 'a/b' would publish to one MQTT topic level 'a_b'"},
        {"one group device", "[mqtt]\nbroker = \"mqtt://b\"\n" + std::string(kLine) +
             "[[meter]]\nname = \"m\"\nline = \"bus\"\nslave = 1\n[[group]]\nname = \"Flat 2\"\ncircuits = [\"m:1\"]\n"
             "[[group]]\nname = \"Flat_2\"\ncircuits = [\"m:2\"]\n",
         "13: groups 'Flat 2' and 'Flat_2' would be one Home Assistant device 'Flat_2'"},
    };
    // SCOPED_TRACE labels any failure inside this iteration with the case's name, since every case
    // runs through one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto errors = errors_of(c.text);
        // An ASSERT failure returns from the test body, so a text that parses cleanly ends the
        // test here. errors.front() below therefore always has an element to show.
        ASSERT_FALSE(errors.empty());
        bool found = false;
        // Matching at position 0 requires the message to begin with the path, the line number and
        // the expected text, while anything after the prefix is free. Any one of the errors may
        // match, because a single text can yield several.
        for (const std::string& line : errors) found = found || line.find(path_ + ":" + c.says) == 0;
        EXPECT_TRUE(found) << errors.front();
    }
}

TEST_F(SiteConfigTest, CircuitsAreNamedAsGivenAndNumberedElseAndWrittenBack) {
    const SiteConfig config = read(std::string(kLine) + "[[meter]]\nname = \"m\"\nline = \"bus\"\n"
                                                        "circuits = [\"Kitchen\", \"\", \"Flat 2 \u00e9\"]\n");
    // The names come back as 18 entries, one per circuit. A given name is kept, and an empty or
    // absent one becomes "circuit N" with N counted from 1.
    const std::vector<std::string> names = circuit_names_of(config.meters.at(0));
    ASSERT_EQ(names.size(), 18u);
    EXPECT_EQ(names[0], "Kitchen");
    EXPECT_EQ(names[1], "circuit 2");
    EXPECT_EQ(names[2], "Flat 2 \xC3\xA9");
    EXPECT_EQ(names[17], "circuit 18");
    // What --check prints reads back the same.
    const SiteConfig again = read(site_config_toml(config));
    // Compares circuit_names as stored, the field the file sets, rather than the filled-in list of
    // 18.
    EXPECT_EQ(again.meters.at(0).circuit_names, config.meters.at(0).circuit_names);
}

// With both limits unset the result is unset, so minutes are kept as long as the rows. Rows kept 7
// days raise the minutes to the floor of 35. Rows kept 90 days, above that floor, carry over as
// 90. An explicit keep_minutes_days of 400 is used as given.
TEST(MinutesDays, KeptAsGivenElseAtLeast35DaysElseAsLongAsTheRows) {
    const struct {
        std::optional<long> keep_days, keep_minutes_days, expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt}, {7, std::nullopt, 35}, {90, std::nullopt, 90}, {7, 400, 400},
    };
    for (const auto& c : cases) {
        // A default SiteConfig with only the two history fields set, so minutes_days is judged
        // from them alone.
        SiteConfig config;
        config.keep_days = c.keep_days;
        config.keep_minutes_days = c.keep_minutes_days;
        EXPECT_EQ(minutes_days(config), c.expected);
    }
}

TEST(StaleAfter, OneRuleFromTheIntervalOrTheLinesCycleAndItsTimeoutUnlessGiven) {
    // An unpaced line (a gateway's) and a serial one at 9600 baud, 8N1: a
    // round 300 characters, 0.3125 s on the wire.
    LineConfig gateway;
    gateway.settings.transport = Transport::Tcp;
    gateway.settings.timeout_ms = 500;
    // The serial line's transport is left at its default, which the expected values treat as a
    // paced serial line of 0.3125 s per meter.
    LineConfig serial;
    serial.settings.timeout_ms = 500;
    serial.settings.baud = 9600;
    // Every row fits 2 × max(interval, cycle) + 3 × timeout, where the cycle is meters × 0.3125 s
    // on the serial line and nothing on the gateway. Eight serial meters at interval 10 give 2 ×
    // 10 + 1.5 = 21.5. At interval 1 their 2.5 s cycle wins and gives 2 × 2.5 + 1.5 = 6.5. A given
    // value is used as it stands, as with 30 and 2.
    const struct {
        // A reference member binding to the two locals above, which outlive the loop because they
        // are declared in the same scope.
        const LineConfig& line;
        std::size_t meters_on_line;
        double interval_s;
        std::optional<double> given;
        double stale_after_s;
    } cases[] = {{gateway, 1, 1, std::nullopt, 3.5},     {gateway, 1, 90, std::nullopt, 181.5},
                 {gateway, 8, 0, std::nullopt, 1.5},     {gateway, 1, 90, 30.0, 30},
                 {serial, 1, 1, std::nullopt, 3.5},      {serial, 8, 0, std::nullopt, 6.5},
                 {serial, 8, 1, std::nullopt, 6.5},      {serial, 8, 10, std::nullopt, 21.5},
                 {serial, 8, 0, 2.0, 2}};
    for (const auto& c : cases) {
        MeterConfig meter;
        meter.interval_s = c.interval_s;
        meter.stale_after_s = c.given;
        const double after = stale_after_s(meter, c.line, c.meters_on_line);
        EXPECT_DOUBLE_EQ(after, c.stale_after_s) << c.interval_s << " s, " << c.meters_on_line << " meters";
        // Judged the same wherever it is judged.
        const MeterIdentity identity{"m", "bus", 1, 1, "m", after};
        const auto just = std::chrono::duration<double>(c.stale_after_s);
        // An age of exactly the limit is not stale, and one millisecond more is, so the comparison
        // is strictly greater-than at the boundary.
        EXPECT_FALSE(is_stale(identity, std::chrono::duration_cast<std::chrono::steady_clock::duration>(just)));
        EXPECT_TRUE(is_stale(identity, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           just + std::chrono::milliseconds(1))));
    }
}

TEST(WebListen, TheHostDefaultsToLoopback) {
    const struct {
        const char* given;
        const char* listen;
    } cases[] = {{"8080", "127.0.0.1:8080"}, {":8080", "127.0.0.1:8080"}, {"0.0.0.0:80", "0.0.0.0:80"},
                 {"[::1]:8080", "[::1]:8080"}, {"site.example:8080", "site.example:8080"}};
    // A bare port or ":PORT" gets the loopback host. A given host, including a bracketed IPv6 one
    // or a name, is kept with its port unchanged.
    for (const auto& c : cases) EXPECT_EQ(web_listen(c.given), c.listen) << c.given;
    // Each bad form throws std::invalid_argument: empty text, a lone colon, a host without a port,
    // port 0, an unclosed IPv6 bracket and a port that is not a number.
    for (const char* bad : {"", ":", "host", ":0", "[::1", "a:b"}) EXPECT_THROW(web_listen(bad), std::invalid_argument) << bad;
}

TEST_F(SiteConfigTest, ReadsTheMonitoringSectionsWithTheirDefaults) {
    // Only the first line of the password file becomes the password, without its newline. The
    // second line is there to show that the rest of the file is ignored.
    std::ofstream(dir_ + "/password") << "s3cret\nignored\n";
    const SiteConfig config = read("[prometheus]\nlisten = \"0.0.0.0:9100\"\n[mqtt]\nbroker = \"mqtts://[fd00::1]\"\n"
                                   "username = \"pondrel\"\npassword_file = \"" + dir_ + "/password\"\n" + kLine +
                                   "[[meter]]\nname = \"m\"\nline = \"bus\"\n");
    // output<T>() gives something testable as a boolean and dereferenceable. Both sections must be
    // present before they are dereferenced below.
    ASSERT_TRUE(config.output<PrometheusConfig>() && config.output<MqttConfig>());
    EXPECT_EQ(config.output<PrometheusConfig>()->listen, "0.0.0.0:9100");
    const MqttConfig& m = *config.output<MqttConfig>();
    EXPECT_TRUE(m.tls);
    EXPECT_EQ(m.host, "fd00::1");
    EXPECT_EQ(m.port, 8883);
    EXPECT_EQ(m.password, "s3cret");
    EXPECT_EQ(m.topic_prefix, "pondrel");
    EXPECT_EQ(m.discovery_prefix, "homeassistant");
    EXPECT_EQ(m.qos, 1);
    // rfind from position 0 tests for a prefix only: the client id starts with "pondrel-" and its
    // tail is not fixed here.
    EXPECT_EQ(m.client_id.rfind("pondrel-", 0), 0u);
    // Printed back: the password file, never the password.
    const std::string printed = site_config_toml(config);
    EXPECT_EQ(printed.find("s3cret"), std::string::npos);
    // Written straight to the file and read with read_file. The password file still exists, so the
    // password comes back through it and the whole MqttConfig compares equal.
    std::ofstream(path_, std::ios::trunc) << printed;
    EXPECT_EQ(*read_file(path_).output<MqttConfig>(), m);
    // Discovery off; the default port of plain MQTT.
    const SiteConfig plain = read("[mqtt]\nbroker = \"mqtt://broker\"\ndiscovery_prefix = \"\"\n" + std::string(kLine) +
                                  "[[meter]]\nname = \"m\"\nline = \"bus\"\n");
    EXPECT_EQ(plain.output<MqttConfig>()->port, 1883);
    EXPECT_EQ(plain.output<MqttConfig>()->discovery_prefix, "");
}

TEST_F(SiteConfigTest, AReaderOfTheMetersAloneSkipsTheOutputsSectionsThatOthersRefuse) {
    const std::string text = "[prometheus]\nlisten = \"127.0.0.1:9100\"\n[mqtt]\nbroker = \"tcp://b\"\n[web]\nport = 1\n" +
                             std::string(kLine) + "[[meter]]\nname = \"m\"\nline = \"bus\"\n";
    std::ofstream(path_, std::ios::trunc) << text;
    // With no section readers and other sections skipped, the meters are still read and no outputs
    // are recorded. The bad sections' contents are never checked, so no error arises.
    const SiteConfig meters = read_site_config(path_, {}, OtherSections::Skipped);
    EXPECT_EQ(meters.meters.size(), 1u);
    EXPECT_TRUE(meters.outputs.empty());
    try {
        read_site_config(path_, {});
        ADD_FAILURE() << "the outputs' sections were taken by a reader that knows none";
    } catch (const ConfigErrors& errors) {
        ASSERT_EQ(errors.lines.size(), 3u);
        EXPECT_NE(errors.lines[1].find(":3: unknown section [mqtt]"), std::string::npos) << errors.lines[1];
    }
    // Read with the outputs, each section's own errors.
    const auto errors = errors_of(text);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find(":4: 'broker' must be mqtt://"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find(":5: [web] has no 'listen'"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find(":6: unknown key 'port' in [web]"), std::string::npos) << errors[2];
}

TEST_F(SiteConfigTest, EveryErrorOfAFileIsReportedInFileOrder) {
    const auto errors = errors_of(std::string(kLine) + "baud = 1\n[[meter]]\nname = \"m\"\nline = \"nowhere\"\n"
                                                      "slave = 0\ncolour = 1\n");
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].find(path_ + ":4: 'baud'"), 0u) << errors[0];
    EXPECT_EQ(errors[1].find(path_ + ":7: meter 'm' names line 'nowhere'"), 0u) << errors[1];
    EXPECT_EQ(errors[2].find(path_ + ":8: 'slave'"), 0u) << errors[2];
    EXPECT_EQ(errors[3].find(path_ + ":9: unknown key 'colour'"), 0u) << errors[3];
}

TEST_F(SiteConfigTest, AFileThatIsNotARegularFileIsRefusedWithoutReading) {
    // Opening a FIFO for reading blocks until a writer opens it, so reading it would hang the
    // test. The reader has to refuse it by its file type first.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    // A FIFO, a directory and a missing file. Each must fail with a message starting with the path
    // and ": ", with no line number.
    for (const std::string& path : {dir_ + "/fifo", dir_, dir_ + "/missing.toml"}) {
        try {
            read_file(path);
            ADD_FAILURE() << path;
        } catch (const ConfigErrors& errors) {
            EXPECT_EQ(errors.lines.front().find(path + ": "), 0u) << errors.lines.front();
        }
    }
}

// Reads the configuration the service ships with, from the path the macro gives. Any edit to that
// file that breaks parsing or changes these counts fails here.
TEST_F(SiteConfigTest, TheServicesConfigurationIsSound) {
    const SiteConfig config = read_file(PONDREL_SERVICE_CONFIG);
    EXPECT_EQ(config.lines.size(), 1u);
    EXPECT_EQ(config.meters.size(), 2u);
    EXPECT_EQ(config.history_file, "/var/lib/pondrel/history.db");
}

// The same check for the example in the user's guide, by the counts of its lines and meters.
TEST_F(SiteConfigTest, TheUsersGuidesExampleIsSound) {
    const SiteConfig config = read_file(PONDREL_SITE_EXAMPLE);
    EXPECT_EQ(config.lines.size(), 2u);
    EXPECT_EQ(config.meters.size(), 3u);
}

// What --check prints gives each number as written where that reads back
// the same (a price of 0.3, not 0.29999999999999999), and reads back exactly.
TEST_F(SiteConfigTest, NumbersAreWrittenBackShortestAndReadBackExactly) {
    // The setting holds a tiny and a huge double, the double just above 0.3, a string that looks
    // like a number followed by a comment, and a key that looks like a number.
    const SiteConfig config = read(std::string(kLine) +
                                   "[[meter]]\nname = \"m1\"\nline = \"bus\"\ninterval = 0.2\n"
                                   "setting = { data_id = 1, gain = 1e-7, big = 1.5e300, odd = 0.30000000000000004, "
                                   "note = \"0.29999999999999999 # not a comment\", 1e5 = 2.5 }\n"
                                   "[[tariff]]\nname = \"home\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3\n"
                                   "demand_price_per_kW = 12.34\n");
    const std::string printed = site_config_toml(config);
    // Exponents are expected with a sign and at least two digits, "1e-07" and "1.5e+300".
    // 0.30000000000000004 stays long because 0.3 reads as a different double. The string is
    // written in single quotes, a literal string whose '#' is not a comment. The key "1e5" is
    // written bare.
    for (const char* written : {"interval = 0.2\n", "price_per_kWh = 0.3\n", "demand_price_per_kW = 12.34\n",
                                "gain = 1e-07", "big = 1.5e+300", "odd = 0.30000000000000004",
                                "'0.29999999999999999 # not a comment'", "1e5 = 2.5"}) {
        EXPECT_NE(printed.find(written), std::string::npos) << written << " in\n" << printed;
    }
    const SiteConfig again = read(printed);
    EXPECT_EQ(again.meters.at(0).interval_s, 0.2);
    EXPECT_EQ(again.tariffs.at(0).price_per_kwh, 0.3);
    EXPECT_EQ(again.tariffs.at(0).demand_price_per_kw, 12.34);
    // The whole setting value must compare equal after the round trip, so its doubles come back
    // exactly as first read.
    EXPECT_EQ(again.meters.at(0).setting, config.meters.at(0).setting);
    EXPECT_EQ(site_config_toml(again), printed);
}

TEST_F(SiteConfigTest, GroupsTariffsAndTheTimeZoneAreReadAndWrittenBack) {
    const SiteConfig config = read(std::string(kLine) +
                                   "[site]\nname = \"Flats & shop\"\ntime_zone = \"Europe/Berlin\"\n"
                                   "[[meter]]\nname = \"m1\"\nline = \"bus\"\nslave = 1\ntariff = \"home\"\n"
                                   "[[meter]]\nname = \"m2\"\nline = \"bus\"\nslave = 2\n"
                                   "[[group]]\nname = \"Flat 2\"\ncircuits = [\"m1:1-3,5\", \"m2:18\"]\n"
                                   "[[tariff]]\nname = \"home\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3\n"
                                   "demand_price_per_kW = 12\n"
                                   "[[tariff.window]]\ndays = \"Sat,Sun\"\nfrom = \"22:00\"\nto = \"06:00\"\n"
                                   "price_per_kWh = 0.2\n");
    EXPECT_EQ(config.time_zone, "Europe/Berlin");
    ASSERT_EQ(config.groups.size(), 1u);
    // "m1:1-3,5" expands to circuits 1, 2, 3 and 5 in that order, each as a pair of meter name and
    // circuit number, followed by m2's 18.
    const std::vector<std::pair<std::string, int>> circuits = {{"m1", 1}, {"m1", 2}, {"m1", 3}, {"m1", 5}, {"m2", 18}};
    EXPECT_EQ(config.groups[0].circuits, circuits);
    ASSERT_EQ(config.tariffs.size(), 1u);
    ASSERT_EQ(config.tariffs[0].windows.size(), 1u);
    // The days form a bit mask; 0x60 has bits 5 and 6 set, one for each of the two days listed.
    EXPECT_EQ(config.tariffs[0].windows[0].days, 0x60u);
    // Minutes from midnight: 22 × 60 = 1320 and 6 × 60 = 360. A from above its to marks a window
    // that runs past midnight.
    EXPECT_EQ(config.tariffs[0].windows[0].from_minute, 22 * 60);
    EXPECT_EQ(config.tariffs[0].windows[0].to_minute, 6 * 60);
    EXPECT_EQ(config.tariffs[0].windows[0].label, "Sat,Sun 22:00-06:00");  // as a bill names the band
    const SiteConfig again = read(site_config_toml(config));
    EXPECT_EQ(again.name, "Flats & shop");
    EXPECT_EQ(again.time_zone, config.time_zone);
    EXPECT_EQ(again.groups.at(0).circuits, circuits);
    EXPECT_EQ(again.meters.at(0).tariff, "home");
    EXPECT_EQ(again.tariffs.at(0).windows.at(0).days, 0x60u);
    EXPECT_EQ(again.tariffs.at(0).demand_price_per_kw, 12.0);
    // No circuit is shared and no windows overlap, so the read leaves no warnings.
    EXPECT_TRUE(config.warnings.empty());
}

TEST_F(SiteConfigTest, ACircuitInTwoGroupsIsAllowedAndSaidAWholeDayWindowIsNoOverlap) {
    const SiteConfig config = read(std::string(kLine) +
                                   "[[meter]]\nname = \"m1\"\nline = \"bus\"\nslave = 1\n"
                                   "[[group]]\nname = \"Flat 1\"\ncircuits = [\"m1:1-4\"]\n"
                                   "[[group]]\nname = \"Stairs\"\ncircuits = [\"m1:4-6\"]\n"
                                   "[[group]]\nname = \"Flat 2\"\ncircuits = [\"m1:7-9\"]\n"
                                   "[[tariff]]\nname = \"home\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3\n"
                                   "[[tariff.window]]\ndays = \"Sat,Sun\"\nfrom = \"00:00\"\nto = \"24:00\"\n"
                                   "price_per_kWh = 0.2\n"
                                   "[[tariff.window]]\ndays = \"Mon\"\nfrom = \"00:00\"\nto = \"07:00\"\n"
                                   "price_per_kWh = 0.2\n");
    ASSERT_EQ(config.groups.size(), 3u);
    // Flat 1 (1-4) and Stairs (4-6) share circuit 4. That is a warning, not an error, so the read
    // succeeds. The Sat,Sun window ending at 24:00 stops exactly where Monday's window from 00:00
    // begins, so the windows add no second warning.
    ASSERT_EQ(config.warnings.size(), 1u);
    // A group's later circuits share nothing with its earlier ones, nor with
    // a group of other days; with one of the same days they do.
    const SiteConfig later = read(std::string(kLine) +
                                  "[[meter]]\nname = \"m1\"\nline = \"bus\"\nslave = 1\n"
                                  "[[group]]\nname = \"Flat 1\"\ncircuits = [\"m1:1-4\"]\n"
                                  "[[group]]\nname = \"Flat 1\"\ncircuits = [\"m1:1-6\"]\nfrom = \"2026-11-01\"\n"
                                  "[[group]]\nname = \"Shop\"\ncircuits = [\"m1:5-6\"]\nfrom = \"2026-01-01\"\n"
                                  "[[group]]\nname = \"Shop\"\ncircuits = [\"m1:7\"]\nfrom = \"2026-10-15\"\n");
    // The streamed message is evaluated only when the assertion fails, and then at least one
    // warning exists, so index 0 is in range.
    ASSERT_EQ(later.warnings.size(), 0u) << later.warnings[0];
    // With Shop's move to circuit 7 removed, its 5-6 and Flat 1's 1-6 are both in force from Flat
    // 1's day on, which gives one warning.
    const SiteConfig overlapping = read(std::string(kLine) +
                                        "[[meter]]\nname = \"m1\"\nline = \"bus\"\nslave = 1\n"
                                        "[[group]]\nname = \"Flat 1\"\ncircuits = [\"m1:1-6\"]\nfrom = \"2026-11-01\"\n"
                                        "[[group]]\nname = \"Shop\"\ncircuits = [\"m1:5-6\"]\nfrom = \"2026-01-01\"\n");
    ASSERT_EQ(overlapping.warnings.size(), 1u);
    // The circuits in force on a day: the latest version from it or before, else the first.
    const struct {
        const char* day;
        std::size_t flat_circuits;
        int shop_first;
    } days[] = {{"2025-12-31", 4, 5}, {"2026-01-01", 4, 5}, {"2026-10-15", 4, 7}, {"2026-11-01", 6, 7}};
    for (const auto& d : days) {
        const std::vector<GroupConfig> in_force = groups_in_force(later.groups, d.day);
        // One entry per group name, not per section, with Flat 1 first and Shop second.
        ASSERT_EQ(in_force.size(), 2u) << d.day;
        EXPECT_EQ(in_force[0].circuits.size(), d.flat_circuits) << d.day;
        EXPECT_EQ(in_force[1].circuits.at(0).second, d.shop_first) << d.day;
    }
    EXPECT_NE(config.warnings[0].find(":11: group 'Stairs' shares circuits m1:4 with group 'Flat 1' (line 8): their "
                                      "energy counts in both"),
              std::string::npos)
        << config.warnings[0];
}

TEST_F(SiteConfigTest, ATariffsSpotPricesAreReadWithTheFileEachTimeAndTheirFaultsNamed) {
    const std::string prices = dir_ + "/prices.csv";
    // A CSV with a header row and two hourly prices.
    std::ofstream(prices) << "start,price\n2026-03-29T01:00Z,0.25\n2026-03-29T02:00Z,0.30\n";
    const std::string site = std::string(kLine) + "[[meter]]\nname = \"m1\"\nline = \"bus\"\nslave = 1\n" +
                             "[[tariff]]\nname = \"spot\"\ncurrency = \"EUR\"\nprices_file = \"" + prices + "\"\n";
    const SiteConfig config = read(site);
    ASSERT_EQ(config.tariffs.size(), 1u);
    ASSERT_NE(config.tariffs[0].spot, nullptr);
    EXPECT_EQ(config.tariffs[0].spot->prices.size(), 2u);
    EXPECT_EQ(config.tariffs[0].price_per_kwh, 0.0);  // no fee unless given
    // The round trip writes back the prices file's path, not the prices read from it.
    EXPECT_EQ(read(site_config_toml(config)).tariffs.at(0).prices_file, prices);

    // Read again (as a reload does), the file's present prices count.
    std::ofstream(prices, std::ios::trunc) << "2026-03-29T01:00Z,0.25\n2026-03-29T01:15Z,0.5\n2026-03-29T01:30Z,0.1\n";
    EXPECT_EQ(read(site).tariffs.at(0).spot->prices.size(), 3u);

    // Two rows with the same start. Starts must strictly increase, so this file is now refused.
    std::ofstream(prices, std::ios::trunc) << "2026-03-29T01:00Z,0.25\n2026-03-29T01:00Z,0.5\n";
    const struct {
        std::string text;
        std::string said;
    } cases[] = {
        {site, ":11: prices_file: " + prices + ":2: the start 2026-03-29T01:00Z is not after the line before's"},
        {site + "[[tariff.window]]\nfrom = \"07:00\"\nto = \"21:00\"\nprice_per_kWh = 0.2\n",
         ":12: a tariff with a 'prices_file' has no windows"},
        {std::string(kLine) + "[[meter]]\nname = \"m1\"\nline = \"bus\"\nslave = 1\n" +
             "[[tariff]]\nname = \"spot\"\ncurrency = \"EUR\"\nprices_file = \"" + dir_ + "/none.csv\"\n",
         ":11: cannot read 'prices_file' " + dir_ + "/none.csv: No such file or directory"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> errors = errors_of(c.text);
        std::string all;
        for (const std::string& e : errors) all += e + "\n";
        EXPECT_NE(all.find(c.said), std::string::npos) << all;
    }
}
