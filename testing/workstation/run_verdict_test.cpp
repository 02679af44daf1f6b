// Every way a run of pondrel-host ends, as its exit code, its one line and
// what it says of each meter first: a table of what happened.
#include <gtest/gtest.h>

#include "programs/common/exit_codes.h"
#include "programs/pondrel-host/run_verdict.h"

using namespace pondrel;

TEST(RunVerdict, EachEndingGivesItsCodeAndLineInOrderOfPrecedence) {
    // An outcome is a meter's name, how it ended and its text. m3 and m4 end on the same line with
    // the same text.
    const MeterOutcome ok{"m1", MeterEnd::Done, ""};
    const MeterOutcome silent{"m2", MeterEnd::NoAnswer, "no answer from slave 2"};
    const MeterOutcome unordered{"m2", MeterEnd::NoWordOrder, "no single word order fits"};
    const MeterOutcome closed{"m3", MeterEnd::LineClosed, "line bus: cannot open /dev/ttyUSB9"};
    const MeterOutcome closed_too{"m4", MeterEnd::LineClosed, "line bus: cannot open /dev/ttyUSB9"};
    // Read by position against the cases, the first flag marks a run of one meter, the second a
    // listing of each meter, and the third an interruption. Then come the meters expected, the
    // outcomes, a pair of round counts (the second being the lost ones), the history and journal
    // paths, and the standard output error.
    const struct {
        const char* what;
        RunEnd end;
        int code;
        std::string message;
        std::vector<std::string> lines;
    } cases[] = {
        {"all answered", {false, false, false, 1, {ok}, {}, "h.db", "", ""}, kExitOk, "", {}},
        {"a site's --once says each meter", {false, true, false, 2, {ok, silent}, {}, "", "", ""}, kExitMeterFailed,
         "1 of 2 meters did not answer as they should", {"meter m1: ok", "meter m2: no answer from slave 2"}},
        {"interrupted before every meter answered once", {false, true, true, 2, {ok}, {}, "", "", ""},
         kExitInterrupted, "interrupted: 1 of 2 meters answered once", {}},
        {"interrupted after they all did", {false, true, true, 1, {ok}, {}, "", "", ""}, kExitOk, "",
         {"meter m1: ok"}},
        {"the one meter's own failure", {true, true, false, 1, {silent}, {}, "", "", ""}, kExitMeterFailed,
         "no answer from slave 2", {}},
        {"the one meter's word order", {true, false, false, 1, {unordered}, {}, "", "", ""}, kExitNoWordOrder,
         "no single word order fits", {}},
        {"a line that could not be opened, said once for its meters",
         {false, true, false, 3, {ok, closed, closed_too}, {}, "", "", ""}, kExitBadLine,
         "line bus: cannot open /dev/ttyUSB9",
         {"meter m1: ok", "meter m3: line bus: cannot open /dev/ttyUSB9", "meter m4: line bus: cannot open /dev/ttyUSB9"}},
        {"rounds lost before rounds waiting", {false, false, false, 1, {ok}, {2, 3}, "h.db", "h.db.journal", ""},
         kExitBadHistory, "3 completed rounds could not be stored in history h.db and are lost", {}},
        {"rounds waiting in the journal", {false, false, false, 1, {ok}, {4, 0}, "h.db", "h.db.journal", ""},
         kExitBadHistory,
         "4 completed rounds wait in journal h.db.journal for history h.db; they are stored at the next start", {}},
        {"standard output last", {false, false, false, 1, {ok}, {}, "", "", "Broken pipe"}, kExitBadOutput,
         "cannot write to standard output: Broken pipe", {}},
        {"a meter's failure before standard output's", {false, false, false, 2, {ok, silent}, {}, "", "", "Broken pipe"},
         kExitMeterFailed, "1 of 2 meters did not answer as they should", {"meter m2: no answer from slave 2"}},
    };
    // The cases fix the precedence. An interruption before every meter answered comes first, while
    // one after all answered is ok. Meter failures come before standard output. Lost rounds come
    // before rounds waiting. A closed line's text is said once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunVerdict verdict = run_verdict(c.end);
        EXPECT_EQ(verdict.code, c.code);
        EXPECT_EQ(verdict.message, c.message);
        std::vector<std::string> lines;
        // Only each line's text is compared, and severity is ignored. With the listing flag off,
        // only failing meters get a line, as the last case shows.
        for (const auto& [severity, line] : verdict.lines) lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
    }
}
