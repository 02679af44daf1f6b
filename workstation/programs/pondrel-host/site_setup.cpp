/*
 * Builds the SiteConfig pondrel-host polls. site_from_file reads --config and lays the command
 * line over it. site_from_options makes a site of one line and one meter from the command line and
 * an optional setting file. apply_command_line is also used by the service's reload, so a reload
 * applies the same overrides as the start.
 */
#include "programs/pondrel-host/site_setup.h"

#include <iostream>

#include "programs/common/program_main.h"
#include "programs/pondrel-host/output_registry.h"
#include "programs/pondrel-host/setting_file.h"
#include "programs/pondrel-host/status_line.h"

namespace pondrel {

SiteConfig site_from_file(const HostOptions& options) {
    SiteConfig config;
    try {
        config = read_site_config(options.config, section_readers(output_kinds()));
    } catch (const ConfigErrors& errors) {
        // Each error is printed as it is, then one summary follows: two errors give "2 errors in"
        // followed by the path.
        for (const std::string& line : errors.lines) std::cerr << line << "\n";
        throw Failure(kExitBadOption, std::to_string(errors.lines.size()) + " error" +
                                          (errors.lines.size() == 1 ? "" : "s") + " in " + options.config);
    }
    for (const std::string& warning : config.warnings) status_line(warning, Severity::Warning);
    apply_command_line(config, options);
    return config;
}

namespace {

// Each output's own option given, over its section of the file (if any).
void apply_output_flags(SiteConfig& config, const HostOptions& options) {
    // Output kinds with no command-line flag, or whose flag was not given, keep the file's
    // section.
    for (const OutputKind& kind : output_kinds()) {
        const auto given = options.output_flags.find(kind.section);
        if (kind.flag == nullptr || given == options.output_flags.end()) continue;
        const auto file = config.outputs.find(kind.section);
        // The flag's section is built from the given value and the file's section (null when the
        // file has none), and replaces it.
        config.outputs[kind.section] =
            kind.flag->section(given->second, file != config.outputs.end() ? file->second.get() : nullptr);
    }
}

}  // namespace

void apply_command_line(SiteConfig& config, const HostOptions& options) {
    // An explicit --plugin wins; otherwise the file's value is kept, and the option's default is
    // used only when the file has none. --history works the same way.
    if (options.plugin_given || !config.plugin) config.plugin = options.plugin;
    if (options.history_given || !config.history_file) config.history_file = options.history;
    // --keep-days overrides only when it is set.
    if (options.keep_days) config.keep_days = options.keep_days;
    apply_output_flags(config, options);
    if (options.log_level) config.log_level = options.log_level;
}

SiteConfig site_from_options(const HostOptions& options) {
    DeviceSetting setting;
    try {
        // A setting file that cannot be used ends the run with kExitBadSetting.
        setting = read_setting(options.setting);
    } catch (const SettingError& e) {
        throw Failure(kExitBadSetting, e.what());
    }
    SiteConfig config;
    config.plugin = options.plugin;
    config.history_file = options.history;
    config.keep_days = options.keep_days;
    apply_output_flags(config, options);
    config.log_level = options.log_level;
    LineConfig line;
    line.name = "line";
    line.settings = options.line;
    config.lines.push_back(line);
    MeterConfig meter;
    meter.name = "meter";
    meter.line = line.name;
    meter.slave = options.line.slave;
    meter.data_id = setting.data_id;
    if (options.data_id) {
        // The options conflict only when a setting file is named, its JSON has a data_id member,
        // and the two values differ.
        if (!options.setting.empty() && setting.json.isMember("data_id") && setting.data_id != *options.data_id) {
            throw Failure(kExitBadOption, "--data-id " + std::to_string(*options.data_id) + " and setting file " +
                                              options.setting + "'s data_id " + std::to_string(setting.data_id) +
                                              " disagree");
        }
        meter.data_id = *options.data_id;
        // The JSON is updated too, so that the setting the meter receives agrees with
        // meter.data_id.
        setting.json["data_id"] = static_cast<Json::UInt>(*options.data_id);
    }
    meter.word_order = options.word_order;
    meter.word_order_auto = options.word_order_auto;
    meter.interval_s = options.interval_s;
    meter.retry_max_s = options.interval_s;  // a failing meter is retried at its interval, as always
    meter.setting = setting.json;
    meter.setting_source = "setting file " + options.setting;
    // A lone meter's rows say where it was polled, so that two meters polled
    // one after the other into one history stay two series.
    meter.series = (options.line.device.empty() ? std::string("simulated meter") : options.line.device) + " slave " +
                   std::to_string(options.line.slave);
    config.meters.push_back(meter);
    return config;
}

}  // namespace pondrel
