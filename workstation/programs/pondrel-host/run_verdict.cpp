/*
 * Turns a RunEnd into an exit code, a one-line message and the lines said before it. The endings
 * are checked in a fixed order, and the first that holds decides. Each check reads only the
 * RunEnd, so the same input always gives the same verdict.
 */
#include "programs/pondrel-host/run_verdict.h"

#include <algorithm>
#include <set>

#include "programs/common/exit_codes.h"

namespace pondrel {

RunVerdict run_verdict(const RunEnd& end) {
    RunVerdict verdict;
    // Sets the code and message on the shared verdict and returns a copy of it, so the meter lines
    // gathered before the failure go out with it.
    const auto fail = [&](int code, std::string message) {
        verdict.code = code;
        verdict.message = std::move(message);
        return verdict;
    };
    // With --once and a stop signal, the run counts as interrupted before anything else when fewer
    // meters reached Done than are configured: 3 of 5 done gives "interrupted: 3 of 5 meters
    // answered once".
    if (end.once && end.interrupted) {
        const auto done = static_cast<std::size_t>(std::count_if(
            end.outcomes.begin(), end.outcomes.end(), [](const MeterOutcome& o) { return o.end == MeterEnd::Done; }));
        if (done < end.meters) {
            return fail(kExitInterrupted, "interrupted: " + std::to_string(done) + " of " + std::to_string(end.meters) +
                                              " meters answered once");
        }
    }
    // A set, so that meters sharing one closed line give its message once, in sorted order.
    std::set<std::string> closed_lines;  // their messages
    std::size_t failed = 0;
    const MeterOutcome* single_failure = nullptr;
    for (const MeterOutcome& outcome : end.outcomes) {
        if (outcome.end == MeterEnd::LineClosed) closed_lines.insert(outcome.message);
        if (outcome.end == MeterEnd::Done) {
            // The "ok" lines are said only on a multi-meter --once run.
            if (!end.single && end.once) verdict.lines.emplace_back(Severity::Info, "meter " + outcome.meter + ": ok");
            continue;
        }
        // LineClosed outcomes count here too, but the closed-line check below is made before the
        // count is used.
        ++failed;
        if (end.single) {
            // Only the first failure is kept; in single mode no meter lines are said.
            if (single_failure == nullptr) single_failure = &outcome;
        } else {
            verdict.lines.emplace_back(Severity::Error, "meter " + outcome.meter + ": " + outcome.message);
        }
    }
    // In single mode this decides even when the single meter's line was closed, so the closed-line
    // and count checks are never reached.
    if (single_failure != nullptr) {
        return fail(single_failure->end == MeterEnd::NoWordOrder ? kExitNoWordOrder : kExitMeterFailed,
                    single_failure->message);
    }
    if (!closed_lines.empty()) {
        // A line that cannot be opened is a fault of the line, not of its meters.
        std::string lines;
        // Joins the messages as "a; b".
        for (const std::string& line : closed_lines) lines += (lines.empty() ? "" : "; ") + line;
        return fail(kExitBadLine, lines);
    }
    if (failed > 0) {
        return fail(kExitMeterFailed, std::to_string(failed) + " of " + std::to_string(end.meters) +
                                          " meters did not answer as they should");
    }
    // Lost rounds are reported before rounds waiting in the journal, and output errors come last.
    if (end.unstored.lost > 0) {
        return fail(kExitBadHistory, std::to_string(end.unstored.lost) + " completed rounds could not be stored in history " +
                                         end.history_file + " and are lost");
    }
    if (end.unstored.in_journal > 0) {
        return fail(kExitBadHistory, std::to_string(end.unstored.in_journal) + " completed rounds wait in journal " +
                                         end.journal_path + " for history " + end.history_file +
                                         "; they are stored at the next start");
    }
    if (!end.output_error.empty()) return fail(kExitBadOutput, "cannot write to standard output: " + end.output_error);
    return verdict;
}

}  // namespace pondrel
