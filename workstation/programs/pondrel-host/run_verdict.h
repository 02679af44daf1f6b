// What a run of pondrel-host came to, as its exit code and the lines it
// says: a pure function of what happened (each meter's end, what the history
// could not store, standard output), so that every ending is tried in a
// table. Called by the site's runtime once its lines and outputs are done.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "history/history_writer.h"
#include "report/report.h"
#include "site/line_worker.h"

namespace pondrel {

struct RunEnd {
    bool single = false;       // the one meter of the command line (its failure is the run's)
    bool once = false;         // --once
    bool interrupted = false;  // a stop signal came
    std::size_t meters = 0;    // configured
    std::vector<MeterOutcome> outcomes;
    HistoryWriter::Unstored unstored;
    std::string history_file;  // for the message of rounds not stored
    std::string journal_path;
    std::string output_error;  // standard output's, when writing it failed
};

struct RunVerdict {
    int code = 0;                                         // kExitOk when all went well
    std::string message;                                  // the failure's one line, "" when none
    std::vector<std::pair<Severity, std::string>> lines;  // said before it: each meter's end on a site
};

// In order of precedence: --once interrupted before every meter answered
// (130); the single meter's failure (no word order fits: 9, else 8); a line
// that could not be opened (5); meters that failed (8); rounds lost or left
// in the journal (6); standard output that could not be written (7).
RunVerdict run_verdict(const RunEnd& end);

}  // namespace pondrel
