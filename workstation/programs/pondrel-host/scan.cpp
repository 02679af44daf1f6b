/*
 * Scans a range of Modbus slave addresses for meters that answer, either on the command line's one
 * line or on every line of a site configuration file. scan_addresses probes each address with
 * find_word_order and retries silent ones. It writes one line per answering address to the output
 * and shows its progress on standard error. scan_line opens the lines and adds up what answered. A
 * stop signal, a lost line or a failed write ends the scan with a Failure, while a reader of the
 * output that has gone ends it quietly.
 */
#include "programs/pondrel-host/modes.h"

#include <unistd.h>

#include <cstdio>

#include "programs/common/program_main.h"
#include "programs/common/stop_signal.h"
#include "programs/pondrel-host/meter_line.h"
#include "programs/pondrel-host/site_setup.h"
#include "programs/pondrel-host/status_line.h"
#include "site/commissioning.h"

namespace pondrel {

namespace {

// Ends a scan that a signal stopped, saying how far it came.
[[noreturn]] void interrupted(const std::string& prefix, std::pair<int, int> range, int at, int answered) {
    // `at - range.first` is how many addresses were passed: a range of 1 to 247 stopped at 10 says
    // "9 of 247 addresses tried".
    throw Failure(kExitInterrupted, prefix + "scan interrupted at slave " + std::to_string(at) + " (" +
                                        std::to_string(at - range.first) + " of " +
                                        std::to_string(range.second - range.first + 1) + " addresses tried, " +
                                        std::to_string(answered) + " answered)");
}

// Tries each address of `range` on `line`; one line on `output` for each that
// answers, after `prefix`. How many answered; -1 when the reader of the
// output has gone. Throws Failure when the output cannot be written or a
// signal stops the scan.
int scan_addresses(ModbusMaster& line, const SerialSettings& settings, std::pair<int, int> range,
                   const std::string& prefix, int retries, JsonOutput& output) {
    int answered = 0;
    // In-place progress, drawn with a carriage return and an erase-to-end escape, is shown only
    // when standard error is a terminal.
    const bool progress = isatty(STDERR_FILENO) == 1;
    const auto clear_progress = [&] {
        // The carriage return goes back to the start of the line and ESC[K erases it, so the next
        // status line starts clean.
        if (progress) std::fputs("\r\x1b[K", stderr);
    };
    // The range is inclusive at both ends.
    const int total = range.second - range.first + 1;
    // Elsewhere than on a terminal, where the progress shows it, the scan says it begins.
    if (!progress) {
        status_line(prefix + "scanning " + std::to_string(range.first) + " to " + std::to_string(range.second) +
                    " on " + line.device());
    }
    for (int slave = range.first; slave <= range.second; ++slave) {
        if (progress) {
            // On a terminal, one line that counts the addresses up in place.
            std::fprintf(stderr, "\r%sscanning slave %d (%d of %d, %d answered)\x1b[K", prefix.c_str(), slave,
                         slave - range.first + 1, total, answered);
        }
        // Checked before each address, so a signal stops the scan between addresses and names the
        // address not yet tried.
        if (stop_requested()) {
            clear_progress();
            interrupted(prefix, range, slave, answered);
        }
        line.set_slave(slave);
        OrderFinding found = find_word_order(line);
        // Only silent addresses are tried again. An exception reply means something answered, and
        // a lost line or a stop makes further tries pointless. With retries 2, an address gets at
        // most 3 probes.
        for (int again = 0; again < retries && !found.answered && found.fault != LineFault::Exception &&
                            !line.lost() && !stop_requested();
             ++again) {
            found = find_word_order(line);
        }
        // A lost line ends the whole scan with kExitBadLine, since no later address on it could
        // answer.
        if (line.lost()) {
            clear_progress();
            throw Failure(kExitBadLine, likely_causes(line.fault(), found.error, settings));
        }
        // Addresses that stayed silent get no output line and are not counted.
        if (!found.answered && found.fault != LineFault::Exception) continue;
        clear_progress();
        ++answered;
        std::string text = prefix + "slave " + std::to_string(slave) + ": ";
        // An exception reply counts as answered, but the register map it serves is not this
        // meter's.
        if (!found.answered) {
            text += "answers with an exception (" + found.error + "); not this meter's register map";
        } else if (found.plausible.size() == 1) {
            // The one plausible order is used as an index into the voltages read for each order.
            const auto index = static_cast<std::size_t>(found.plausible[0]);
            text += "word order " + std::string(word_order_name(found.plausible[0])) + ", voltage " +
                    format_voltage(found.voltage[index]);
        } else {
            text += "answers; word order unknown (" + std::to_string(found.plausible.size()) +
                    " orders give a plausible voltage)";
        }
        switch (output.write(text + "\n")) {
        case JsonOutput::Result::Written: break;
        // -1 tells the caller the reader has gone, so no further lines are scanned.
        case JsonOutput::Result::Closed: return -1;
        case JsonOutput::Result::Failed:
            throw Failure(kExitBadOutput, "cannot write to standard output: " + output.error());
        }
    }
    clear_progress();
    // When no address answered, the line's settings are named as the likely cause.
    if (answered == 0) {
        status_line(prefix + "no slave from " + std::to_string(range.first) + " to " + std::to_string(range.second) +
                    " answered on " + line.device() + " (" + std::to_string(settings.baud) + " baud " +
                    frame_format(settings) + "): check the baud rate, parity and wiring");
    } else {
        status_line(prefix + "scanned " + std::to_string(range.first) + " to " + std::to_string(range.second) + " on " +
                    line.device() + ": " + std::to_string(total) + " addresses tried, " + std::to_string(answered) +
                    " answered");
    }
    return answered;
}

}  // namespace

// With no --config, only the command line's own line is scanned.
int scan_line(const HostOptions& options, JsonOutput& output) {
    if (options.config.empty()) {
        const MeterLine meter_line = open_meter_line(options);
        const int answered = scan_addresses(*meter_line.master, options.line, *options.scan, "", options.retries, output);
        // A scan in which nothing answered exits as a failed meter.
        return answered == 0 ? kExitMeterFailed : kExitOk;
    }
    // Every line of the site, each with the scan's short timeout (100 ms
    // unless --timeout gives another).
    const SiteConfig site = site_from_file(options);
    int answered = 0;
    for (const LineConfig& line : site.lines) {
        // Checked between lines. It passes the range's first address as where the scan stopped,
        // and the count answered on the lines so far.
        if (stop_requested()) interrupted("line " + line.name + ": ", *options.scan, options.scan->first, answered);
        SerialSettings settings = line.settings;
        // The scan's timeout replaces each line's own timeout.
        settings.timeout_ms = options.line.timeout_ms;
        std::unique_ptr<ModbusMaster> master;
        try {
            // A line that cannot be opened is reported and skipped, and the other lines are still
            // scanned.
            master = open_line(settings);
        } catch (const std::exception& e) {
            status_line("line " + line.name + ": " + e.what());
            continue;
        }
        const int found =
            scan_addresses(*master, settings, *options.scan, "line " + line.name + ": ", options.retries, output);
        // When the reader has gone, the remaining lines are not scanned and the exit is a success.
        if (found < 0) return kExitOk;
        answered += found;
    }
    return answered == 0 ? kExitMeterFailed : kExitOk;
}

}  // namespace pondrel
