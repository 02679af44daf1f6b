/*
 * Writes what pondrel-history prints of a history to standard output, every write going through
 * put. export_rows first refuses a --meter or --data-id that matches no series (check_selection),
 * then prints a CSV header unless the output is JSON lines. It walks the rows through
 * History::for_each, skips those outside since and until, and warns about bad times, ids or
 * records through check_row. Each record is decoded into values in column_names order and written
 * as one line. Rows stored without a UTC offset are counted and reported once at the end;
 * list_devices prints one CSV line per series.
 */
#include "programs/pondrel-history/history_output.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "energy/figures_text.h"
#include "readings/json_text.h"
#include "readings/local_time.h"
#include "readings/channels.h"
#include "readings/csv_text.h"
#include "readings/round_values.h"
#include "programs/common/program_main.h"

namespace pondrel {

// A short write ends the program: a reader that closed the pipe gives EPIPE (main ignores SIGPIPE,
// so the write fails instead of killing the process) and exit 0; any other error throws
// kExitBadOutput with the errno text.
void put(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        if (errno == EPIPE) std::exit(kExitOk);
        throw Failure(kExitBadOutput, std::string("cannot write to standard output: ") + std::strerror(errno));
    }
}

namespace {

// A stored text that is data (a time, a figure) as one CSV field.
std::string export_field(const std::string& text) { return csv_text::value(text); }

// A stored name as one CSV field, never one a spreadsheet runs.
std::string name_field(const std::string& text) { return csv_text::text(text); }

// A stored text as a JSON string, escaped.
std::string export_string(const std::string& text) {
    std::string out;
    json_text::string(out, text);
    return out;
}

// What is wrong with a row's stored time or id, said on standard error once
// a row: the row is still exported, its stored text as it is.
void check_row(const History::Row& row, bool time_ok) {
    if (!time_ok) {
        report("pondrel-history", "row " + std::to_string(row.id) + ": its stored time " + export_string(row.saved_at) +
                    " is not a time (YYYY-MM-DDTHH:MM:SS); exported as stored",
               Severity::Warning);
    }
    // The accepted range is that of an unsigned 32-bit id, the same range --data-id is checked
    // against.
    if (row.data_id < 0 || row.data_id > 0xFFFFFFFFLL) {
        report("pondrel-history", "row " + std::to_string(row.id) + ": its data id " + std::to_string(row.data_id) +
                    " is out of range (0 to 4294967295)", Severity::Warning);
    }
    // A record that is not the one its row says: exported as stored, named.
    boost::posix_time::ptime saved_at;
    // A stored time that does not parse becomes not_a_date_time instead of ending the export; the
    // row has already been named above for that.
    try {
        saved_at = boost::posix_time::from_iso_extended_string(row.saved_at);
    } catch (const std::exception&) {
        saved_at = boost::posix_time::not_a_date_time;
    }
    // An empty text means the record agrees with its row.
    const std::string disagreement = record_disagreement(row.record, row.data_id, saved_at);
    if (!disagreement.empty()) {
        report("pondrel-history", "row " + std::to_string(row.id) + ": " + disagreement + "; exported as stored",
               Severity::Warning);
    }
}

}  // namespace

// JSON has no literal for NaN or infinity, so those become null there; CSV keeps the text that
// reading_text_or_special gives.
std::string shortest(float value, bool json) {
    return json && !std::isfinite(value) ? "null" : reading_text_or_special(value);
}

// The order must match the order in which export_rows pushes values: a per_circuit channel gives
// kCircuits columns numbered from 1, any other channel one column, and meter comes last.
std::vector<std::string> column_names() {
    std::vector<std::string> names = {"data_id", "saved_at"};
    for (const Channel& channel : kChannels) {
        for (int n = 1; n <= (channel.per_circuit ? pondrel_meter::kCircuits : 1); ++n) {
            names.push_back(circuit_field_name(channel, n));
        }
    }
    names.push_back("meter");
    return names;
}

// Refuses a --meter or --data-id that names no series of the history,
// naming those it holds: a misspelt name is not an empty export.
void check_selection(History& history, const ExportOptions& options) {
    // Without a selection there is nothing to check.
    if (!options.meter && !options.data_id) return;
    const std::vector<History::Device> devices = history.devices();
    std::set<std::string> meters;
    std::set<std::int64_t> ids;
    bool found = false;
    for (const History::Device& device : devices) {
        meters.insert(device.meter);
        ids.insert(device.data_id);
        // A device matches only when it meets both given criteria at once, so a meter and a data
        // id that exist only on different devices are still refused.
        found = found || ((!options.meter || device.meter == *options.meter) &&
                          (!options.data_id || device.data_id == static_cast<std::int64_t>(*options.data_id)));
    }
    if (found) return;
    std::string known;
    // The meters are listed when --meter was given, else the data ids; the sets give each one
    // once, sorted.
    if (options.meter) {
        for (const std::string& meter : meters) known += (known.empty() ? "" : ", ") + ("'" + meter + "'");
    } else {
        for (std::int64_t id : ids) known += (known.empty() ? "" : ", ") + std::to_string(id);
    }
    const std::string asked = options.meter && options.data_id
                                  ? "meter '" + *options.meter + "' with data id " + std::to_string(*options.data_id)
                              : options.meter ? "meter '" + *options.meter + "'"
                                              : "data id " + std::to_string(*options.data_id);
    // For example: "history h.db holds no meter 'x'; it holds meters 'a', 'b'".
    throw Failure(kExitBadOption, "history " + history.path() + " holds no " + asked +
                                      (known.empty() ? "; it holds no rows"
                                                     : std::string("; it holds ") + (options.meter ? "meters " : "data ids ") + known));
}

void export_rows(History& history, const ExportOptions& options) {
    check_selection(history, options);
    const std::vector<std::string> names = column_names();
    if (!options.jsonl) {
        std::string header;
        for (const std::string& name : names) header += (header.empty() ? "" : ",") + name;
        put(header + "\n");
    }
    std::int64_t without_offset = 0;
    std::int64_t first_without = 0;
    history.for_each(options.data_id, [&](const History::Row& row) {
        const auto instant = instant_of_stored(row.saved_at, row.utc_offset_s);
        // since is inclusive and until exclusive; a row whose time cannot be read is never
        // filtered out and is still exported, with a warning.
        if (instant && ((options.since && *instant < *options.since) || (options.until && *instant >= *options.until))) {
            return;
        }
        check_row(row, instant.has_value());
        // The first row without an offset is kept for the summary at the end.
        if (!row.utc_offset_s && ++without_offset == 1) first_without = row.id;
        std::vector<std::string> values = {
            std::to_string(row.data_id),
            iso_of_stored(row.saved_at, row.utc_offset_s)};
        if (const std::optional<RoundValues> readings = round_values(row.record)) {
            for (const Channel& channel : kChannels) {
                if (!channel.per_circuit) {
                    values.push_back(shortest((*readings).*channel.single, options.jsonl));
                    continue;
                }
                for (const float reading : (*readings).*channel.circuits) values.push_back(shortest(reading, options.jsonl));
            }
        } else {
            // Not a record of this meter: its values are unknown.
            values.resize(names.size() - 1, options.jsonl ? "null" : "");
        }
        values.push_back(row.meter);
        std::string line;
        if (options.jsonl) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                // Only saved_at (index 1) and meter (the last) are JSON strings; the data id and
                // the readings are written as bare numbers or null.
                const bool text = i == 1 || i + 1 == names.size();
                line += (i == 0 ? "{\"" : ",\"") + names[i] + "\":" + (text ? export_string(values[i]) : values[i]);
            }
            line += "}\n";
        } else {
            // Every field but the last goes through export_field; the meter name goes through
            // name_field so a spreadsheet does not run it.
            for (std::size_t i = 0; i + 1 < values.size(); ++i) line += (i == 0 ? "" : ",") + export_field(values[i]);
            line += "," + name_field(values.back());
            line += "\n";
        }
        put(line);
    }, options.meter);
    if (without_offset > 0) {
        report("pondrel-history",
               std::to_string(without_offset) + " rows (the first: row " + std::to_string(first_without) +
                   ") were stored without their UTC offset; their times are read in this machine's time zone");
    }
}

// Times are printed with the offset stored for each series' first and last row.
void list_devices(History& history) {
    put("data_id,meter,rows,first_saved_at,last_saved_at\n");
    for (const History::Device& device : history.devices()) {
        put(std::to_string(device.data_id) + "," + name_field(device.meter) + "," + std::to_string(device.rows) + "," +
            export_field(iso_of_stored(device.first_saved_at, device.first_utc_offset_s)) + "," +
            export_field(iso_of_stored(device.last_saved_at, device.last_utc_offset_s)) + "\n");
    }
}


}  // namespace pondrel
