// What is published to MQTT: the state of a round and Home Assistant's
// discovery, as JSON its consumers read.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "monitoring/mqtt_messages.h"

using namespace pondrel;

namespace {

// Parses text with jsoncpp, where strictRoot makes the root have to be an object or an array; a
// failed parse is reported with the errors and the text, and the test goes on with whatever value
// was left.
Json::Value parsed(const std::string& text) {
    Json::Value value;
    std::string errors;
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

}  // namespace

// Builds a round with known values for every circuit and checks the state payload: for example,
// circuit 17's current is 17 + 0.25 = 17.25 and circuit 3's energy is 3 + 1000.5 = 1003.5, while
// one NaN reading and one refused circuit must come out as JSON null rather than as numbers.
TEST(MqttMessages, StateCarriesTheRoundWithNullForWhatIsNotANumberOrRefused) {
    RoundValues values;
    values.voltage = 230.5f;
    for (int n = 0; n < pondrel_meter::kCircuits; ++n) {
        values.current[n] = static_cast<float>(n) + 0.25f;
        values.power[n] = static_cast<float>(n * 100);
        values.energy[n] = static_cast<float>(n) + 1000.5f;
    }
    // JSON has no NaN, so circuit 4's power must be written as null (checked below) for the strict
    // parse to succeed.
    values.power[4] = std::nanf("");
    std::array<bool, pondrel_meter::kCircuits> taken;
    taken.fill(true);
    // Circuit 2 is marked as not taken, and only its energy is checked: it must be null while
    // circuit 3's energy keeps its number.
    taken[2] = false;
    const Json::Value state = parsed(state_payload(42, 7, "2026-12-10T16:05:00+01:00", values, taken));
    EXPECT_EQ(state["round_id"].asInt64(), 42);
    EXPECT_EQ(state["data_id"].asUInt(), 7u);
    EXPECT_EQ(state["time"].asString(), "2026-12-10T16:05:00+01:00");
    EXPECT_EQ(state["voltage_V"].asFloat(), 230.5f);
    for (const char* key : {"current_A", "power_W", "energy_kWh"}) {
        // ASSERT, so that indexing entry 17 below never runs on a short array; each of the three
        // arrays holds one entry per circuit.
        ASSERT_EQ(state[key].size(), 18u) << key;
    }
    EXPECT_EQ(state["current_A"][17].asFloat(), 17.25f);
    EXPECT_TRUE(state["power_W"][4].isNull());
    EXPECT_TRUE(state["energy_kWh"][2].isNull());
    EXPECT_EQ(state["energy_kWh"][3].asFloat(), 1003.5f);
}

// One device with 56 retained sensors: voltage at 0, then a triple for each circuit n (0-based) at
// 1+3n (current), 2+3n (power) and 3+3n (energy), so circuit 18's energy sits at 54 and the sum of
// all circuits' power at 55.
TEST(MqttMessages, DiscoveryDescribesOneDeviceWithASensorPerReading) {
    // The space, '#' and '/' in the name each become '_' in topics and ids, so "Kitchen #2/A"
    // becomes "Kitchen__2_A", and the prefix "site/one" becomes "site_one".
    const MeterIdentity meter{"Kitchen #2/A", "bus", 3, 9, "Kitchen #2/A"};
    const auto messages = discovery_messages("homeassistant", "site/one", meter);
    ASSERT_EQ(messages.size(), 1u + 3u * 18u + 1u);
    std::set<std::string> unique_ids;
    for (const MqttMessage& m : messages) {
        SCOPED_TRACE(m.topic);
        EXPECT_TRUE(m.retain);
        // rfind with position 0 can only match at the start, so this is a prefix check.
        EXPECT_EQ(m.topic.rfind("homeassistant/sensor/site_one_Kitchen__2_A/", 0), 0u);
        const Json::Value config = parsed(m.payload);
        unique_ids.insert(config["unique_id"].asString());
        EXPECT_EQ(config["state_topic"].asString(), "site/one/Kitchen__2_A/state");
        EXPECT_EQ(config["availability"][1]["topic"].asString(), "site/one/Kitchen__2_A/availability");
        // The site-wide status topic comes first in the availability list and the meter's own
        // topic second.
        EXPECT_EQ(config["availability"][0]["topic"].asString(), "site/one/status");
        EXPECT_EQ(config["device"]["identifiers"][0].asString(), "site_one_Kitchen__2_A");
        EXPECT_EQ(config["device"]["name"].asString(), "Kitchen #2/A");
        EXPECT_EQ(config["device"]["model"].asString(), "18-circuit meter");
    }
    // The set has as many entries as there are messages only if no two sensors share a unique_id.
    EXPECT_EQ(unique_ids.size(), messages.size());
    // Index into the first discovery list, with the device class, unit and state class that sensor
    // must carry.
    const struct {
        std::size_t at;
        const char* device_class;
        const char* unit;
        const char* state_class;
    } sensors[] = {
        {0, "voltage", "V", "measurement"},
        {1, "current", "A", "measurement"},
        {2, "power", "W", "measurement"},
        {54, "energy", "kWh", "total_increasing"},
        {55, "power", "W", "measurement"},  // the circuits together
    };
    // Named after the circuits where the site names them; ids stay the numbers.
    std::vector<std::string> names(18);
    names[0] = "Kitchen";
    MeterIdentity named = meter;
    // This gives 18 names with only the first set; the loop below fills in the other 17.
    named.circuit_names = names;
    for (int n = 1; n < 18; ++n) named.circuit_names[n] = "circuit " + std::to_string(n + 1);
    const auto renamed = discovery_messages("homeassistant", "site/one", named);
    // Entry 2 is circuit 1's power, so its name comes from the site's name for that circuit.
    EXPECT_EQ(parsed(renamed[2].payload)["name"].asString(), "Kitchen power");
    // The id keeps the circuit's number ("power_1") even when the circuit has a name.
    EXPECT_EQ(parsed(renamed[2].payload)["unique_id"].asString(), "site_one_Kitchen__2_A_power_1");
    // The given name is "circuit 2", yet the expected name starts with a capital letter.
    EXPECT_EQ(parsed(renamed[5].payload)["name"].asString(), "Circuit 2 power");
    // A meter without circuit names gets "Circuit N" names.
    EXPECT_EQ(parsed(messages[2].payload)["name"].asString(), "Circuit 1 power");
    for (const auto& s : sensors) {
        const Json::Value config = parsed(messages[s.at].payload);
        EXPECT_EQ(config["device_class"].asString(), s.device_class);
        EXPECT_EQ(config["unit_of_measurement"].asString(), s.unit);
        EXPECT_EQ(config["state_class"].asString(), s.state_class);
        EXPECT_EQ(config["origin"]["name"].asString(), "pondrel-host");
        EXPECT_FALSE(config["origin"]["sw_version"].asString().empty());
        // support_url is left out unless a support URL is passed, as the next call does.
        EXPECT_FALSE(config["origin"].isMember("support_url"));
    }
    // The arguments after the meter are: not a removal, an empty site name, then the support URL.
    EXPECT_EQ(parsed(discovery_messages("homeassistant", "p", meter, false, "", "https://example.org/guide")[0].payload)
                  ["origin"]["support_url"].asString(),
              "https://example.org/guide");
    // Ids carry the topic prefix: another site's meter of the same name is
    // another entity; with the default prefix, ids read as they always have.
    const auto other_site = discovery_messages("homeassistant", "site/two", meter);
    EXPECT_NE(other_site[54].topic, messages[54].topic);
    // Because the topic prefix is part of the id, the same meter under "site/two" gets an id that
    // differs from every id of "site/one".
    EXPECT_EQ(unique_ids.count(parsed(other_site[54].payload)["unique_id"].asString()), 0u);
    const auto plain = discovery_messages("homeassistant", "pondrel", meter);
    // With the prefix "pondrel" the id segment is just "pondrel_", with no '/' to replace.
    EXPECT_EQ(plain[0].topic, "homeassistant/sensor/pondrel_Kitchen__2_A/voltage/config");
    EXPECT_EQ(parsed(plain[0].payload)["unique_id"].asString(), "pondrel_Kitchen__2_A_voltage");
    // The site's name tells two sites' devices apart by name too; their ids stay.
    const Json::Value of_site = parsed(discovery_messages("homeassistant", "pondrel", meter, false, "north")[0].payload);
    // The site name is put in front of the device name with a space, while the unique_id stays as
    // it was.
    EXPECT_EQ(of_site["device"]["name"].asString(), "north " + meter.name);
    EXPECT_EQ(of_site["unique_id"].asString(), "pondrel_Kitchen__2_A_voltage");
    // A meter removed: the same topics, emptied.
    const auto removal = discovery_messages("homeassistant", "site/one", meter, true);
    ASSERT_EQ(removal.size(), messages.size());
    EXPECT_EQ(removal[54].topic, messages[54].topic);
    EXPECT_TRUE(removal[54].payload.empty());
}

namespace {

// What Home Assistant makes of each discovery's templates for `state`:
// unique id (".last_reset" for its reset time) to the number, "kept" or
// "error: ...", rendered as it renders them (Jinja, sandboxed).
std::map<std::string, std::string> rendered(const std::vector<MqttMessage>& discovery, const std::string& state) {
    // Packs the state and every discovery config into one JSON input for the script, which answers
    // one "key verdict" line per template.
    Json::Value given;
    given["state"] = state;
    for (const MqttMessage& m : discovery) given["configs"].append(parsed(m.payload));
    // Each test process its own file: the tests run side by side.
    const std::string input = testing::TempDir() + "/ha_templates_" + std::to_string(getpid()) + ".json";
    // The temporary ofstream is flushed and closed at the end of this statement, before the script
    // is started to read the file.
    std::ofstream(input) << given.toStyledString();
    // PONDREL_HA_TEMPLATES has to be a string literal, because it is joined to the command at
    // compile time.
    FILE* run = popen(("/usr/bin/python3 " PONDREL_HA_TEMPLATES " < " + input).c_str(), "r");
    std::map<std::string, std::string> verdicts;
    // If the script cannot be started the map is empty, so later .at() lookups throw and the test
    // fails.
    if (run == nullptr) return verdicts;
    char line[512];
    while (std::fgets(line, sizeof line, run) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // The line is split at its first space: "pondrel_m1_energy_day 9.0" gives the key
        // "pondrel_m1_energy_day" and the verdict "9.0".
        const auto space = text.find(' ');
        verdicts[text.substr(0, space)] = text.substr(space + 1);
    }
    // A non-zero exit of the script fails the test, but the verdicts read so far are still
    // returned.
    EXPECT_EQ(pclose(run), 0);
    std::remove(input.c_str());
    return verdicts;
}

}  // namespace

// Each of four periods holds the same meter row (18 circuits at 0.5 kWh) and group row (2.25 kWh),
// so the meter's day renders as 18 × 0.5 = 9.0; all-time totals come from a separate map.
TEST(MqttMessages, ThePeriodsEnergyIsAMetersAndAGroupsSensorsResetAtThePeriodsStart) {
    // The quotes in Hall's name each become '_', which gives "Hall__A_" and the ids
    // "pondrel_Hall__A__energy_year".
    const MeterIdentity m1{"m1", "bus", 1, 1, "m1"}, hall{"Hall \"A\"", "bus", 2, 2, "Hall \"A\""};
    const SiteZone zone("Europe/Berlin");
    std::vector<PresentPeriod> periods;
    for (const Period period : {Period::Day, Period::Week, Period::Month, Period::Year}) {
        PresentPeriod present{period, zone.period_start(period, 1797160000), {}};
        ReportRow meter;
        meter.name = "m1";
        meter.energy_kwh.assign(18, 0.5);
        ReportRow group;
        group.group = true;
        group.name = "Flat 2";
        group.energy_kwh = {2.25};
        present.rows = {meter, group};
        periods.push_back(present);
    }
    // Totals are keyed by (is group, name); Hall has no entry, so its total sensor keeps its
    // state.
    const std::map<std::pair<bool, std::string>, double> totals{{{false, "m1"}, 1234.5}, {{true, "Flat 2"}, 56.25}};
    const std::string state = periods_payload(periods, zone, &totals);
    EXPECT_EQ(parsed(state)["day"]["start"].asString(), "2026-12-13T00:00:00+01:00");
    // Four periods and the total, on each meter's device and the group's.
    const auto discovery =
        period_discovery_messages("homeassistant", "pondrel", {m1, hall}, {"Flat 2"}, false, "north", {}, true);
    // 16 = (2 meters + 1 group) × (4 periods + total) + 1 group power: m1 at 0–4, Hall at 5–9, the
    // group at 10–14, and the group's power at 15.
    ASSERT_EQ(discovery.size(), 16u);
    const Json::Value group = parsed(discovery[10].payload);
    EXPECT_EQ(discovery[10].topic, "homeassistant/sensor/pondrel_group_Flat_2/energy_day/config");
    const Json::Value total = parsed(discovery[4].payload);
    EXPECT_EQ(discovery[4].topic, "homeassistant/sensor/pondrel_m1/energy_total/config");
    EXPECT_EQ(total["state_class"].asString(), "total_increasing");
    EXPECT_EQ(total["device_class"].asString(), "energy");
    EXPECT_EQ(total["unit_of_measurement"].asString(), "kWh");
    EXPECT_FALSE(total.isMember("last_reset_value_template"));
    EXPECT_EQ(group["device"]["name"].asString(), "north Flat 2");
    // The period sensors use "total" together with a last_reset, while the all-time total uses
    // "total_increasing" with no reset template.
    EXPECT_EQ(group["state_class"].asString(), "total");
    EXPECT_EQ(parsed(discovery[0].payload)["device"]["identifiers"][0].asString(), "pondrel_m1");  // the meter's device
    const auto verdicts = rendered(discovery, state);
    EXPECT_EQ(verdicts.at("pondrel_m1_energy_day"), "9.0");
    EXPECT_EQ(verdicts.at("pondrel_m1_energy_day.last_reset"), "2026-12-13T00:00:00+01:00");
    // In Europe/Berlin the week starts on Monday the 7th, even though the day starts on the 13th.
    EXPECT_EQ(verdicts.at("pondrel_m1_energy_week.last_reset"), "2026-12-07T00:00:00+01:00");
    EXPECT_EQ(verdicts.at("pondrel_group_Flat_2_energy_month"), "2.25");
    EXPECT_EQ(verdicts.at("pondrel_Hall__A__energy_year"), "kept");  // no figure for it: its state stays
    EXPECT_EQ(verdicts.at("pondrel_m1_energy_total"), "1234.5");
    EXPECT_EQ(verdicts.at("pondrel_group_Flat_2_energy_total"), "56.25");
    EXPECT_EQ(verdicts.at("pondrel_Hall__A__energy_total"), "kept");
    // Removed, or without totals (statistics not kept for ever): the same topics, emptied.
    const auto removal = period_discovery_messages("homeassistant", "pondrel", {m1, hall}, {"Flat 2"}, true);
    ASSERT_EQ(removal.size(), 16u);
    EXPECT_EQ(removal[10].topic, discovery[10].topic);
    EXPECT_TRUE(removal[10].payload.empty());
    // The group's power now, unavailable while one of its meters is.
    EXPECT_EQ(discovery[15].topic, "homeassistant/sensor/pondrel_group_Flat_2/power_total/config");
    const Json::Value power = parsed(discovery[15].payload);
    EXPECT_EQ(power["state_topic"].asString(), "pondrel/groups/state");
    EXPECT_EQ(power["device_class"].asString(), "power");
    EXPECT_EQ(power["state_class"].asString(), "measurement");
    EXPECT_EQ(power["device"]["name"].asString(), "north Flat 2");
    // "Shop" has no discovery entry, so only Flat 2's verdict is checked.
    auto live =
        rendered(discovery, groups_payload("2026-12-13T10:00:00.250+01:00", {{"Flat 2", 1234.5}, {"Shop", 7.0}}));
    EXPECT_EQ(live.at("pondrel_group_Flat_2_power_total"), "1234.5");
    EXPECT_EQ(live.at("pondrel_group_Flat_2_power_total.available"), "online");
    // A group with no figure (nullopt) keeps its last state and reports offline.
    live = rendered(discovery, groups_payload("2026-12-13T10:00:01.250+01:00", {{"Flat 2", std::nullopt}}));
    EXPECT_EQ(live.at("pondrel_group_Flat_2_power_total"), "kept");
    EXPECT_EQ(live.at("pondrel_group_Flat_2_power_total.available"), "offline");
    // Both NaN and an empty time are written as JSON null.
    const Json::Value before = parsed(groups_payload("", {{"Flat 2", NAN}}));  // no state yet
    EXPECT_TRUE(before["power_W"]["Flat 2"].isNull());
    EXPECT_TRUE(before["time"].isNull());
    // Without the final flag the total topic is still published, but emptied, which clears a total
    // that was announced before; the year sensor at 3 stays.
    const auto untotalled = period_discovery_messages("homeassistant", "pondrel", {m1}, {}, false);
    EXPECT_EQ(untotalled[4].topic, "homeassistant/sensor/pondrel_m1/energy_total/config");
    EXPECT_TRUE(untotalled[4].payload.empty());
    EXPECT_FALSE(untotalled[3].payload.empty());
}

TEST(MqttMessages, HomeAssistantTakesEveryNumberAndKeepsItsStateForARefusedValueWithoutAWarning) {
    // Rendered as Home Assistant renders them (Jinja, sandboxed), against a
    // state with a refused energy and readings that are not numbers.
    const MeterIdentity meter{"m1", "bus", 1, 1, "m1"};
    // Value-initialized, so every field starts at zero before the loop fills in the circuits.
    RoundValues values{};
    values.voltage = 231.5f;
    for (int n = 0; n < 18; ++n) {
        values.current[n] = 0.5f * static_cast<float>(n);
        values.power[n] = 100.0f + static_cast<float>(n);
        values.energy[n] = 1000.25f + static_cast<float>(n);
    }
    // A NaN current (circuit 5), an infinite power (circuit 6) and a refused energy (circuit 3)
    // must each leave their sensor's state as it was.
    values.current[4] = std::nanf("");
    values.power[5] = INFINITY;
    std::array<bool, 18> taken{};
    taken.fill(true);
    taken[2] = false;
    auto verdicts = rendered(discovery_messages("homeassistant", "pondrel", meter),
                             state_payload(7, 1, "2026-12-10T16:05:00+01:00", values, taken));
    // 56 = 1 voltage + 18 × 3 circuit sensors + 1 total power.
    ASSERT_EQ(verdicts.size(), 56u);
    // A single infinite circuit power keeps the whole sum's state.
    EXPECT_EQ(verdicts["pondrel_m1_power_total"], "kept");  // a circuit's power is no number
    values.power[5] = 105.0f;
    EXPECT_EQ(std::stod(rendered(discovery_messages("homeassistant", "pondrel", meter),
                                 state_payload(8, 1, "2026-12-10T16:05:01+01:00", values, taken))["pondrel_m1_power_total"]),
              18 * 100.0 + 153);
    // Restored so that the loop below still sees circuit 6's power as not a number.
    values.power[5] = INFINITY;
    EXPECT_EQ(std::stod(verdicts["pondrel_m1_voltage"]), 231.5);
    for (int n = 0; n < 18; ++n) {
        const std::string c = std::to_string(n + 1);
        SCOPED_TRACE("circuit " + c);
        const std::string current = verdicts["pondrel_m1_current_" + c];
        const std::string power = verdicts["pondrel_m1_power_" + c];
        const std::string energy = verdicts["pondrel_m1_energy_" + c];
        if (n == 4) {
            EXPECT_EQ(current, "kept");
        } else {
            // Currents are small, so 1e-6 is enough; powers and energies near 1000 in float
            // precision need 1e-3.
            EXPECT_NEAR(std::stod(current), values.current[n], 1e-6) << current;
        }
        if (n == 5) {
            EXPECT_EQ(power, "kept");
        } else {
            EXPECT_NEAR(std::stod(power), values.power[n], 1e-3) << power;
        }
        if (n == 2) {
            EXPECT_EQ(energy, "kept");
        } else {
            EXPECT_NEAR(std::stod(energy), values.energy[n], 1e-3) << energy;
        }
    }
}
