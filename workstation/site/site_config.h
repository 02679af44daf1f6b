// A site's configuration: the lines (serial, Modbus TCP, RTU over TCP) and
// the meters on them, the plug-in and the history, read from a TOML file.
// Every error of the file is found before anything starts and reported as a
// whole; the single-meter command line is the same configuration with one
// line and one meter. Pure but for reading the file; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "energy/energy_sections.h"
#include "history/round_journal.h"
#include "modbus/endpoint.h"
#include "modbus/modbus_master.h"
#include "modbus/word_order.h"
#include "config/config_errors.h"

namespace pondrel {

class ConfigTable;
struct OutputSection;

struct LineConfig {
    std::string name;
    SerialSettings settings;  // settings.slave is unused: the slave is each meter's
    bool operator==(const LineConfig& other) const;
};

struct MeterConfig {
    std::string name;
    std::string line;                    // a line's name
    int slave = 1;
    std::uint32_t data_id = 1;
    WordOrder word_order = WordOrder::ABCD;
    bool word_order_auto = false;
    double interval_s = 1.0;             // 0: as often as the line allows
    double retry_max_s = 30.0;           // the longest wait between tries of a failing meter
    std::optional<double> stale_after_s;  // given: when it counts as stale (see stale_after_s())
    Json::Value setting{Json::objectValue};  // handed to the driver's InitSetting
    std::string setting_source;          // where the setting came from, for messages
    std::string series;                  // what its history rows name it by; empty: its name
    // Its circuits' names as given: at most 18, "" where none is given. Not
    // part of ==: a rename reaches the outputs without restarting the meter.
    std::vector<std::string> circuit_names;
    std::string tariff;  // its tariff's name; "": the first [[tariff]]. Not part of == either.
    // The unit id another system reads it by from [modbus_server] (1-247);
    // none: its slave address. Not part of == either.
    std::optional<int> unit_id;
    std::size_t file_line = 0;  // of its [[meter]] in the file, for messages
    int served_unit() const { return unit_id ? *unit_id : slave; }
    bool operator==(const MeterConfig& other) const;
};

// What a site holds: names of at most kMaxNameBytes (config_errors.h); at
// most this many meters (each a device of the host services, which hold
// 4096: the rest is room for the meters a reload starts); a meter's setting
// nested at most this deep (a JSON reader reads it back).
constexpr std::size_t kMaxMeters = 2048;
constexpr std::size_t kMaxSettingNesting = 64;

struct SiteConfig {
    std::optional<std::string> log_level;  // error, warning, info or debug
    std::optional<std::string> plugin;
    std::optional<std::string> history_file;
    std::optional<long> keep_days;
    // How long minute totals are kept: given, or the larger of keep_days and
    // 35 (kMinutesDaysAtLeast); for ever while the rows are.
    std::optional<long> keep_minutes_days;
    // How long hourly statistics are kept; 0: for ever.
    long keep_statistics_days = 0;
    long journal_reserve_mb = 4;  // space the journal holds ready for rounds on a full disk
    std::vector<LineConfig> lines;
    std::vector<MeterConfig> meters;
    // The outputs' sections read, by name ("mqtt"): each output's folder
    // defines its section (an OutputSection of config_reading.h).
    std::map<std::string, std::shared_ptr<const OutputSection>> outputs;
    std::string time_zone;  // [site] time_zone: an IANA name; "": the machine's
    std::string name;       // [site] name, else the file's name without folder and extension
    bool name_given = false;
    std::vector<GroupConfig> groups;
    std::vector<Tariff> tariffs;
    // What the file allows but a reader should know ("FILE:LINE: text"), said
    // at each reading: a circuit in two groups (its energy counts in both).
    std::vector<std::string> warnings;

    const LineConfig* line(const std::string& wanted) const;
    // Its output section `Section` (MqttConfig), or none.
    template <class Section>
    const Section* output() const {
        const auto it = outputs.find(Section::kSection);
        return it == outputs.end() ? nullptr : dynamic_cast<const Section*>(it->second.get());
    }
};

// The one rule of when a meter counts as stale: no round completed within
// twice its period plus its line's response timeout plus a second, unless
// its [[meter]] says `stale_after` (seconds). Its period is its interval, or
// the time a cycle of the `meters_on_line` meters of its line takes on the
// wire when that is longer (a serial line's speed: 300 characters a round;
// and the line's pauses before requests).
double stale_after_s(const MeterConfig& meter, const LineConfig& line, std::size_t meters_on_line = 1);

constexpr long kMinutesDaysAtLeast = 35;
// The days minute totals are kept (see SiteConfig::keep_minutes_days), or none: for ever.
std::optional<long> minutes_days(const SiteConfig& config);

// The 18 names of a meter's circuits: each as given, else "circuit N".
std::vector<std::string> circuit_names_of(const MeterConfig& meter);

// How an output's section is read: its folder's reader, listed by the
// program's registry of outputs.
struct SectionReader {
    const char* section;  // "mqtt": the file's [mqtt]
    // Reads its keys through `table` (each error said through it); `site`
    // holds the site's own sections, read already. Nothing when in error.
    std::shared_ptr<const OutputSection> (*read)(ConfigTable& table, const SiteConfig& site);
};

// What becomes of a section that is neither the site's nor an output's given.
enum class OtherSections { Refused, Skipped };

// Reads and checks `path`, the outputs' sections with `outputs`. Throws
// ConfigErrors listing every error: a file that cannot be read or parsed, an
// unknown key or section (a section of no output given is skipped when
// `others` says so: a reader of the meters alone), a wrong type, a missing
// required key, a value out of range, a name or data id used twice, a meter
// naming a missing line, two meters with one slave address on one line, a
// line with no transport or two, a setting whose data_id disagrees, no meter
// at all, what a site cannot hold (the limits above; names with control
// characters), and each output's own.
SiteConfig read_site_config(const std::string& path, const std::vector<SectionReader>& outputs,
                            OtherSections others = OtherSections::Refused);

// The configuration as TOML with every default filled in.
std::string site_config_toml(const SiteConfig& config);

}  // namespace pondrel
