// What a site's history keeps: each table (rows, minute totals, hours) by
// its own days, each meter's newest row and any round an output has not
// sent always; and a site without a history, whose null history stores,
// restores and deletes nothing.
#include <cstring>
#include <filesystem>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "pondrel_data.h"
#include "site/history_output.h"
#include "sqlite_value.h"
#include "temp_folder.h"

using namespace pondrel;

namespace {

constexpr std::int64_t kStart = 1767225600;  // 2026-01-01T00:00Z
constexpr std::int64_t kDay = 86400;
constexpr int kDays = 60;

JournalEntry round_of(std::uint32_t data_id, std::int64_t at, int n) {
    Pondrel_Data_t data{};
    data.voltage = 230.0f;
    for (int c = 0; c < kPondrelCircuits; ++c) data.energy[c] = 0.5f * static_cast<float>(n);
    JournalEntry entry;
    entry.data_id = data_id;
    entry.type_code = 1;
    entry.saved_at = boost::posix_time::from_time_t(at);
    entry.meter = "m" + std::to_string(data_id);
    entry.record.resize(sizeof data);
    std::memcpy(entry.record.data(), &data, sizeof data);
    return entry;
}

// How many of `table`'s entries of `data_id` there are.
long long count(const std::string& path, const char* table, int data_id) {
    return testing_support::sqlite_value(
        path, std::string("SELECT count(*) FROM ") + table + " WHERE data_id = " + std::to_string(data_id));
}

}  // namespace

TEST(HistoryRetainTest, EachTableKeepsItsOwnDaysAndNeverANewestOrUnsentRound) {
    // Two meters, a round every 6 hours for 60 days: a row and a minute each, and
    // every hour from the first round to the last (1,435) booked.
    const struct {
        const char* name;
        RetainPolicy policy;
        std::optional<std::int64_t> keep_after;  // the oldest unsent round's row id
        long rows, minutes, hours;               // of each meter, left
        int now_day = kDays;                     // days after the first round
    } cases[] = {
        {"nothing deleted", {}, std::nullopt, 240, 240, 1435},
        {"rows of 30 days", {30, std::nullopt, std::nullopt, "UTC"}, std::nullopt, 120, 240, 1435},
        {"rows of 30 days, minutes of 40, hours of 50", {30, 40, 50, "UTC"}, std::nullopt, 120, 160, 1195},
        {"hours alone", {std::nullopt, std::nullopt, 10, "UTC"}, std::nullopt, 240, 240, 235},
        {"rows of a day", {1, std::nullopt, std::nullopt, "UTC"}, std::nullopt, 4, 240, 1435},
        {"every row but the newest", {1, std::nullopt, std::nullopt, "UTC"}, std::nullopt, 1, 240, 1435, 1000},
        // Rows after 200 (each meter's from its 101st round) wait for an output.
        {"unsent rounds stay", {1, std::nullopt, std::nullopt, "UTC"}, 200, 140, 240, 1435},
    };
    const testing_support::TempFolder folder{"retain-test"};
    const std::string full = folder / "full.db";
    {
        History history(full);
        for (int n = 0; n < kDays * 4; ++n) {
            for (std::uint32_t id : {1u, 2u}) history.append_row(round_of(id, kStart + n * kDay / 4, n));
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = boost::posix_time::from_time_t(kStart + c.now_day * kDay);
        const std::string path = folder / (std::to_string(&c - cases) + ".db");
        std::filesystem::copy_file(full, path);
        std::vector<std::string> said;
        {
            History history(path);
            HistoryOutput output(history, [&](Severity, const std::string& line) { said.push_back(line); });
            output.retain(c.policy, {{1, "meter m1: "}, {2, "meter m2: "}}, c.keep_after, now);
            EXPECT_EQ(output.finish().lost, 0u);
        }
        for (int id : {1, 2}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(count(path, "history", id), c.rows);
            EXPECT_EQ(count(path, "minutes", id), c.minutes);
            EXPECT_EQ(count(path, "hours", id) + count(path, "open_hours", id), c.hours);
        }
        if (c.rows < 240) {
            ASSERT_FALSE(said.empty());
            EXPECT_EQ(said[0].rfind("meter m1: deleted " + std::to_string(240 - c.rows) + " rows older than", 0), 0u)
                << said[0];
        }
    }

    // No history: nothing stored, restored, deleted or told.
    HistoryOutput none;
    EXPECT_FALSE(none.kept());
    EXPECT_FALSE(none.newest(1, "m1").has_value());
    none.retain({1, 1, 1, "UTC"}, {{1, ""}}, std::nullopt, boost::posix_time::from_time_t(kStart));
    none.when_stored([] { ADD_FAILURE() << "told of rounds stored without a history"; });
    EXPECT_EQ(none.waiting(), 0u);
    EXPECT_EQ(none.finish().lost, 0u);
}
