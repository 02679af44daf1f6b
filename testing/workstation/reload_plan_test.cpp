// What a reload starts, stops and keeps, for pairs of site files.
#include <fstream>

#include <gtest/gtest.h>

#include "site/reload_plan.h"
#include "temp_folder.h"

using namespace pondrel;

namespace {

using Names = std::vector<std::string>;
using PerLine = std::map<std::string, Names>;

std::string line(const std::string& name, const std::string& device, const std::string& more = "") {
    // Each call yields one TOML [[line]] table; `more` adds further keys after device, as in "baud
    // = 19200\n".
    return "[[line]]\nname = \"" + name + "\"\ndevice = \"" + device + "\"\n" + more;
}
// Each meter with a data id of its own, wherever it stands in the file.
std::string meter(const std::string& name, const std::string& on, int slave, const std::string& more = "") {
    // The letter's offset times ten plus the second character's digit: "a1" gets 1, "b2" gets 12
    // and "c1" gets 21. Names must therefore be a lowercase letter followed by a digit.
    const int data_id = (name[0] - 'a') * 10 + (name[1] - '0');
    return "[[meter]]\nname = \"" + name + "\"\nline = \"" + on + "\"\nslave = " + std::to_string(slave) +
           "\ndata_id = " + std::to_string(data_id) + "\n" + more;
}

}  // namespace

TEST(ReloadPlan, StartsStopsAndKeepsWhatTheFilesDifferIn) {
    const testing_support::TempFolder folder("reload-plan");
    const auto read = [&](const std::string& text) {
        // The temporary stream truncates site.toml and closes at the end of this statement, so
        // read_site_config reads the whole new text. Every call reuses the same file.
        std::ofstream(folder.path() + "/site.toml") << text;
        return read_site_config(folder.path() + "/site.toml", {});
    };
    const std::string base = line("a", "/dev/ttyA") + line("b", "/dev/ttyB") + meter("a1", "a", 1) +
                             meter("a2", "a", 2) + meter("b1", "b", 1);
    const struct {
        const char* change;
        std::string next;
        // These are the lines taken to be running now. The last case lists only a, so b is started
        // again even though both files are the same.
        Names running_lines;
        Names lines_stopped, lines_started;
        PerLine meters_stopped, meters_started;
    } cases[] = {
        {"nothing", base, {"a", "b"}, {}, {}, {}, {}},
        {"a circuit renamed",
         line("a", "/dev/ttyA") + line("b", "/dev/ttyB") + meter("a1", "a", 1, "circuits = [\"Oven\"]\n") +
             meter("a2", "a", 2) + meter("b1", "b", 1),
         {"a", "b"}, {}, {}, {}, {}},
        {"a meter's interval",
         line("a", "/dev/ttyA") + line("b", "/dev/ttyB") + meter("a1", "a", 1, "interval = 5\n") + meter("a2", "a", 2) +
             meter("b1", "b", 1),
         {"a", "b"}, {}, {}, {{"a", {"a1"}}}, {{"a", {"a1"}}}},
        {"a meter added and one removed",
         line("a", "/dev/ttyA") + line("b", "/dev/ttyB") + meter("a1", "a", 1) + meter("b1", "b", 1) +
             meter("b2", "b", 2),
         {"a", "b"}, {}, {}, {{"a", {"a2"}}}, {{"b", {"b2"}}}},
        {"a meter moved to another line",
         line("a", "/dev/ttyA") + line("b", "/dev/ttyB") + meter("a1", "a", 1) + meter("a2", "b", 2) +
             meter("b1", "b", 1),
         {"a", "b"}, {}, {}, {{"a", {"a2"}}}, {{"b", {"a2"}}}},
        {"a line's settings", line("a", "/dev/ttyA", "baud = 19200\n") + line("b", "/dev/ttyB") + meter("a1", "a", 1) +
                                  meter("a2", "a", 2) + meter("b1", "b", 1),
         {"a", "b"}, {"a"}, {"a"}, {}, {}},
        {"a line removed with its meter, one added",
         line("a", "/dev/ttyA") + line("c", "/dev/ttyC") + meter("a1", "a", 1) + meter("a2", "a", 2) +
             meter("c1", "c", 1),
         {"a", "b"}, {"b"}, {"c"}, {}, {}},
        {"a line that could not be opened is tried again", base, {"a"}, {}, {"b"}, {}, {}},
    };
    // Every case is planned against the config read from base; only the next file and the running
    // lines change between cases.
    const SiteConfig running = read(base);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // By the table, a renamed circuit changes nothing, and a meter's own setting stops and
        // starts just that meter on its line. A line's setting, or a line added or removed, stops
        // or starts the whole line without listing its meters one by one.
        const ReloadPlan plan = plan_reload(running, c.running_lines, read(c.next));
        EXPECT_EQ(plan.lines_stopped, c.lines_stopped);
        EXPECT_EQ(plan.lines_started, c.lines_started);
        EXPECT_EQ(plan.meters_stopped, c.meters_stopped);
        EXPECT_EQ(plan.meters_started, c.meters_started);
    }
}
