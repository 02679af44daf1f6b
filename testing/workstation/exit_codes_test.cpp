// The exit codes stated in code are the ones the user's guide lists.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs/common/exit_codes.h"

using namespace pondrel;

// Every numbered row under the exit codes heading must match kExitCodes by position, so the guide
// has to list the codes in the same order as the code does.
TEST(ExitCodes, TheUsersGuideListsEveryCodeWithItsMeaning) {
    std::ifstream guide(PONDREL_USERS_GUIDE);
    ASSERT_TRUE(guide.good()) << PONDREL_USERS_GUIDE;
    // The guide's table: "| CODE | MEANING | ..." rows under "### Exit codes".
    std::string line;
    bool in_section = false;
    std::vector<std::pair<int, std::string>> rows;
    while (std::getline(guide, line)) {
        // Any heading resets in_section, and only the exact "### Exit codes" turns it on, so the
        // next heading ends the table.
        if (line.rfind("#", 0) == 0) in_section = line == "### Exit codes";
        // Requiring "| " and then a digit skips the table's header and separator rows.
        if (!in_section || line.size() < 3 || line.compare(0, 2, "| ") != 0 || line[2] < '0' || line[2] > '9') continue;
        // "| 2 | bad option | ..."
        const std::size_t second = line.find(" | ", 2);
        // For "| 2 | bad option | ...": second is 3 and third is 16, so the code is substr(2, 1) =
        // "2" and the meaning is substr(6, 10) = "bad option".
        const std::size_t third = line.find(" |", second + 3);
        if (second == std::string::npos || third == std::string::npos) continue;
        rows.emplace_back(std::stoi(line.substr(2, second - 2)), line.substr(second + 3, third - second - 3));
    }
    ASSERT_EQ(rows.size(), std::size(kExitCodes));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first, kExitCodes[i].code);
        EXPECT_EQ(rows[i].second, kExitCodes[i].meaning);
    }
}
