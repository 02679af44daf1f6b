// Hourly statistics: the energy rule (rises to the later round's hour, gaps
// spread, resets from zero, dips refused), the hours adding up to the
// counter's rise, quarter-hour peaks, coverage, and the history writing them
// with its rows, across restarts and for an older history at its first start.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "history/history.h"
#include "rollups/hour_statistics.h"
#include "pondrel_data.h"
#include "temp_folder.h"

using namespace pondrel;

namespace {

constexpr std::int64_t kDay = 1796860800;  // 2026-12-10T00:00:00Z
constexpr std::int64_t kHour = kDay / 3600;

class MapStore : public HourStore {
public:
    std::optional<HourStatistics> read_hour(std::int64_t hour) override {
        const auto found = hours.find(hour);
        if (found == hours.end()) return std::nullopt;
        return found->second;
    }
    void write_hour(const HourStatistics& statistics) override { hours[statistics.hour] = statistics; }
    std::map<std::int64_t, HourStatistics> hours;
};

RoundValues round_of(float energy, float power = 100, float voltage = 230) {
    RoundValues v;
    v.voltage = voltage;
    v.power.fill(power);
    v.energy.fill(energy);
    return v;
}

// Circuit 1's energy per hour (from the day's first hour).
std::map<std::int64_t, double> energy_by_hour(const MapStore& store) {
    std::map<std::int64_t, double> used;
    for (const auto& [hour, h] : store.hours) {
        if (h.circuits[0].energy_used != 0) used[hour - kHour] = h.circuits[0].energy_used;
    }
    return used;
}

}  // namespace

TEST(StatisticsBook, BooksEachRiseToTheHourOfTheLaterRoundAndSpreadsLongGaps) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, float>> rounds;  // seconds after midnight UTC, counter
        std::map<std::int64_t, double> expected;             // hour -> kWh
    };
    const std::vector<Case> cases = {
        {"within an hour", {{0, 1.0f}, {10, 1.5f}, {3599, 2.0f}}, {{0, 1.0}}},
        {"across an hour's end", {{3000, 1.0f}, {4200, 2.0f}}, {{1, 1.0}}},
        {"a gap of three hours is spread over them", {{0, 0.0f}, {3 * 3600, 3.0f}}, {{0, 1.0}, {1, 1.0}, {2, 1.0}}},
        {"a gap from half past", {{1800, 0.0f}, {3 * 3600 + 1800, 6.0f}},
         {{0, 1.0}, {1, 2.0}, {2, 2.0}, {3, 1.0}}},
        {"a dip is refused, its return books nothing twice", {{0, 5.0f}, {10, 4.0f}, {20, 5.5f}}, {{0, 0.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapStore store;
        StatisticsBook book;
        std::int64_t row = 0;
        for (const auto& [at, kwh] : c.rounds) ASSERT_TRUE(book.add(store, kDay + at, round_of(kwh), ++row));
        const auto used = energy_by_hour(store);
        ASSERT_EQ(used.size(), c.expected.size());
        for (const auto& [hour, kwh] : c.expected) EXPECT_NEAR(used.at(hour), kwh, 1e-9) << "hour " << hour;
    }
}

TEST(StatisticsBook, ACounterTakenAsNewBooksItsReadingOnlyWhenItStartedNearZero) {
    const struct {
        const char* what;
        float from;  // the new counter's first reading, rising 0.05 kWh a round
        double used;
        bool restarted;
    } cases[] = {
        // 1 kWh before, 0.7 kWh (0 to 0.7) up to its taking, 0.3 after.
        {"restarted near zero", 0.25f, 1.0 + 0.7 + 0.3, true},
        // A meter swapped for one at 30 kWh: 1 kWh before, nothing for the change, 0.05 kWh after it.
        {"swapped", 30.0f, 1.0 + 0.05, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MapStore store;
        StatisticsBook book;
        ASSERT_TRUE(book.add(store, kDay, round_of(50.0f), 1));
        ASSERT_TRUE(book.add(store, kDay + 10, round_of(51.0f), 2));
        // Taken after EnergyGuard::kResetRounds lower readings.
        float kwh = c.from;
        for (int n = 0; n < EnergyGuard::kResetRounds; ++n) {
            ASSERT_TRUE(book.add(store, kDay + 20 + 10 * n, round_of(kwh), 3 + n));
            kwh += 0.05f;
        }
        ASSERT_TRUE(book.add(store, kDay + 200, round_of(c.restarted ? 1.0f : kwh), 20));
        const HourStatistics& h = store.hours.at(kHour);
        EXPECT_NEAR(h.circuits[0].energy_used, c.used, 1e-5);
        EXPECT_EQ(h.circuits[0].energy_first, 50.0f);
        const std::uint64_t all = (std::uint64_t{1} << HourStatistics::kCircuits) - 1;
        EXPECT_EQ(h.counters_restarted, c.restarted ? all : 0);
        EXPECT_EQ(h.counters_replaced, c.restarted ? 0 : all);
    }
}

TEST(StatisticsBook, HoursAddUpToTheCountersRiseWhateverTheGapsAndRestarts) {
    std::mt19937 random(7);
    MapStore store;
    auto book = std::make_unique<StatisticsBook>();
    std::int64_t at = kDay + 17;
    float kwh = 1234.5f;
    float first = 0;
    for (int row = 1; row <= 5000; ++row) {
        // Mostly seconds apart, sometimes minutes, now and then hours or days.
        const int pick = static_cast<int>(random() % 1000);
        at += pick < 900 ? 1 + pick % 10 : pick < 990 ? 60 + pick * 7 : 3600 + pick * 600;
        kwh += static_cast<float>(random() % 100) * 0.001f;
        if (row % 997 == 0) {
            // A restart: a new book goes on from the newest stored hour.
            const HourStatistics& newest = store.hours.rbegin()->second;
            book = std::make_unique<StatisticsBook>();
            std::array<float, HourStatistics::kCircuits> booked{};
            for (std::size_t n = 0; n < booked.size(); ++n) booked[n] = newest.circuits[n].energy_last;
            book->resume(newest.last_s, booked);
        }
        ASSERT_TRUE(book->add(store, at, round_of(kwh), row));
        if (row == 1) first = kwh;
    }
    double sum = 0;
    for (const auto& [hour, h] : store.hours) sum += h.circuits[5].energy_used;
    EXPECT_NEAR(sum, static_cast<double>(kwh) - static_cast<double>(first), 1e-6);
}

TEST(StatisticsBook, PeaksAreQuarterHourMeansAndCoverageTheTimeBetweenCloseRounds) {
    MapStore store;
    StatisticsBook book;
    // A round a minute; the second quarter draws 400 W a circuit, the others 100 W.
    for (int minute = 0; minute < 60; ++minute) {
        const float power = minute >= 15 && minute < 30 ? 400.0f : 100.0f;
        ASSERT_TRUE(book.add(store, kDay + 60 * minute, round_of(1.0f, power, 220.0f + static_cast<float>(minute % 3)),
                             minute + 1));
    }
    // Rounds ten minutes apart leave the time between them uncovered.
    ASSERT_TRUE(book.add(store, kDay + 3600 + 600, round_of(1.0f), 61));
    const HourStatistics& h = store.hours.at(kHour);
    EXPECT_EQ(h.rounds, 60);
    EXPECT_EQ(h.covered_ms, 59 * 60 * 1000);
    EXPECT_DOUBLE_EQ(h.meter_peak(), 18 * 400.0);
    EXPECT_EQ(h.meter_peak_at_quarter(), 1);
    EXPECT_DOUBLE_EQ(h.circuit_peak_w(17), 400.0);
    EXPECT_EQ(h.circuits[0].power_max, 400.0f);
    EXPECT_DOUBLE_EQ(h.voltage_min, 220.0);
    EXPECT_DOUBLE_EQ(h.voltage_max, 222.0);
    EXPECT_EQ(store.hours.at(kHour + 1).covered_ms, 0);

    // The open quarter counts: a last quarter higher than all before is the peak.
    MapStore open;
    StatisticsBook late;
    for (int minute = 0; minute < 50; ++minute) {
        ASSERT_TRUE(late.add(open, kDay + 60 * minute, round_of(1.0f, minute >= 45 ? 900.0f : 100.0f), minute + 1));
    }
    EXPECT_DOUBLE_EQ(open.hours.at(kHour).meter_peak(), 18 * 900.0);
    EXPECT_EQ(open.hours.at(kHour).meter_peak_at_quarter(), 3);

    // Each quarter's mean is kept, the open one's so far; an hour stored
    // before they were kept reads back without them and is stored so again.
    EXPECT_DOUBLE_EQ(h.circuit_quarter_w(4, 0), 100.0);
    EXPECT_DOUBLE_EQ(h.circuit_quarter_w(4, 1), 400.0);
    EXPECT_DOUBLE_EQ(open.hours.at(kHour).circuit_quarter_w(4, 3), 900.0);
    HourStatistics older;
    const std::vector<unsigned char> stored = h.stored_circuits();
    ASSERT_FALSE(older.set_circuits(stored.data(), stored.size() - 1));
    // Each circuit as it was stored: its first 28 bytes, then peak_w and quarter_sum.
    std::vector<unsigned char> before;
    for (std::size_t n = 0; n < 18; ++n) {
        const unsigned char* circuit = stored.data() + n * stored.size() / 18;
        before.insert(before.end(), circuit, circuit + 28);
        const float peak = h.circuits[n].peak_w;
        const double sum = h.circuits[n].quarter_sum;
        before.insert(before.end(), reinterpret_cast<const unsigned char*>(&peak),
                      reinterpret_cast<const unsigned char*>(&peak) + 4);
        before.insert(before.end(), reinterpret_cast<const unsigned char*>(&sum),
                      reinterpret_cast<const unsigned char*>(&sum) + 8);
    }
    ASSERT_TRUE(older.set_circuits(before.data(), before.size()));
    EXPECT_FALSE(older.quarters_kept);
    EXPECT_TRUE(std::isnan(older.circuit_quarter_w(4, 1)));
    EXPECT_EQ(older.stored_circuits(), before);
    EXPECT_EQ(older.circuits[4].peak_w, 400.0f);
    // The quarters stored as they are read back: the highest and the open one follow from them.
    HourStatistics again;
    again.quarter = open.hours.at(kHour).quarter;
    again.quarter_rounds = open.hours.at(kHour).quarter_rounds;
    const std::vector<unsigned char> late_stored = open.hours.at(kHour).stored_circuits();
    ASSERT_TRUE(again.set_circuits(late_stored.data(), late_stored.size()));
    EXPECT_EQ(again.stored_circuits(), late_stored);
    EXPECT_DOUBLE_EQ(again.circuit_peak_w(4), 900.0);
    EXPECT_EQ(again.circuits[4].peak_w, 100.0f) << "the completed quarters' highest";
}

namespace {

JournalEntry entry_at(std::int64_t unix_s, float kwh, const std::string& meter = "m1") {
    Pondrel_Data_t data{};
    data.voltage = 230.0f;
    for (int c = 0; c < kPondrelCircuits; ++c) {
        data.power[c] = 50.0f * static_cast<float>(c);
        data.energy[c] = kwh + static_cast<float>(c);
    }
    JournalEntry entry;
    entry.data_id = 3;
    entry.type_code = 1;
    entry.saved_at = boost::posix_time::from_time_t(unix_s);
    entry.utc_offset_s = 0;
    entry.meter = meter;
    entry.record.resize(sizeof data);
    std::memcpy(entry.record.data(), &data, sizeof data);
    return entry;
}

// Each table's rows of a history, as text: to compare two histories.
std::string table_text(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, sql,
            [](void* out, int columns, char** values, char**) {
                for (int c = 0; c < columns; ++c) *static_cast<std::string*>(out) += std::string(values[c] ? values[c] : "-") + ",";
                *static_cast<std::string*>(out) += "\n";
                return 0;
            },
            &text, nullptr);
    }
    sqlite3_close(db);
    return text;
}

// A series' hours as a reader reads them.
std::vector<std::vector<unsigned char>> stored_hours(const std::string& path, const std::string& meter = "m1") {
    std::vector<std::vector<unsigned char>> found;
    History history(path, History::Access::ReadOnly);
    history.for_each_hour(3, meter, 0, INT64_MAX, [&](const HourStatistics& h) {
        std::vector<unsigned char> bytes = h.stored_circuits();
        const std::int64_t head[] = {h.hour, h.rounds, h.first_row, h.last_row, h.last_s, h.covered_ms};
        bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(head),
                     reinterpret_cast<const unsigned char*>(head) + sizeof head);
        found.push_back(bytes);
    });
    return found;
}

}  // namespace

TEST(HistoryStatistics, WrittenWithTheRowsAcrossRestartsAndGivenToAnOlderHistoryAlike) {
    const testing_support::TempFolder dir("hours-test");
    const std::string path = dir / "history.db";
    // Two days of rounds a minute apart, a gap of five hours, stored over three runs.
    std::vector<JournalEntry> rounds;
    for (int n = 0; n < 2 * 24 * 60; ++n) {
        const std::int64_t at = kDay + 60 * n + (n >= 1000 ? 5 * 3600 : 0);
        rounds.push_back(entry_at(at, 10.0f + 0.01f * static_cast<float>(n)));
    }
    const std::size_t cuts[] = {0, 700, 1500, rounds.size()};
    for (int run = 0; run < 3; ++run) {
        History history(path);
        for (std::size_t n = cuts[run]; n < cuts[run + 1]; ++n) history.append_row(rounds[n]);
    }
    const auto live = stored_hours(path);
    ASSERT_EQ(live.size(), 48u + 5u);
    // Each closed day's row for reports, as written across the restarts.
    const char* day_rows = "SELECT day, hex(hours) FROM days ORDER BY day";
    const std::string live_days = table_text(path, day_rows);
    EXPECT_EQ(std::count(live_days.begin(), live_days.end(), '\n'), 2) << "the two closed days of three";
    double used = 0;
    {
        History history(path, History::Access::ReadOnly);
        history.for_each_hour(3, "m1", 0, INT64_MAX, [&](const HourStatistics& h) { used += h.circuits[2].energy_used; });
    }
    EXPECT_NEAR(used, static_cast<double>(10.0f + 0.01f * 2879 + 2) - (10.0 + 2), 1e-6);

    // A history from before it had hours gains the same ones at its first start.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE hours; DROP TABLE open_hours; PRAGMA user_version=3", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    { History history(path); }
    EXPECT_EQ(stored_hours(path), live);
    EXPECT_EQ(table_text(path, day_rows), live_days);

    // Hours from before they kept the counters' changes (all in one table
    // then) are read as they are and gain them, as none, when the history
    // is next written.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO hours SELECT * FROM open_hours; DROP TABLE open_hours;"
                           " ALTER TABLE hours DROP COLUMN counters_replaced;"
                           " ALTER TABLE hours DROP COLUMN counters_restarted; PRAGMA user_version=3",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    {
        History history(path, History::Access::ReadOnly);
        double again = 0;
        history.for_each_hour(3, "m1", 0, INT64_MAX, [&](const HourStatistics& h) { again += h.circuits[2].energy_used; });
        EXPECT_EQ(again, used);
    }
    { History history(path); }
    EXPECT_EQ(stored_hours(path), live);

    // Pruning takes the hours that ended before the cutoff, their energy
    // kept by day: the hours left and the days carried add up to it all, at
    // each pruning (the second adds to a day the first began).
    setenv("TZ", "UTC", 1);
    tzset();
    const auto utc_day = [](std::int64_t unix_s) { return unix_s - unix_s % 86400; };
    for (const int hours : {10, 30}) {
        SCOPED_TRACE(hours);
        {
            History history(path);
            history.prune_statistics(3, boost::posix_time::from_time_t(kDay + hours * 3600 + 1), utc_day);
        }
        EXPECT_EQ(stored_hours(path).size(), live.size() - static_cast<std::size_t>(hours));
        History history(path, History::Access::ReadOnly);
        const History::Snapshot snapshot(history);
        double total = 0;
        std::vector<std::int64_t> days;
        history.for_each_carried_day(3, "m1", [&](std::int64_t day, const History::CarriedDay& kwh) {
            days.push_back(day);
            total += kwh[2];
        });
        history.for_each_hour(3, "m1", 0, INT64_MAX, [&](const HourStatistics& h) { total += h.circuits[2].energy_used; });
        EXPECT_NEAR(total, used, 1e-9);
        const std::vector<std::int64_t> expected =
            hours == 10 ? std::vector<std::int64_t>{kDay} : std::vector<std::int64_t>{kDay, kDay + 86400};
        EXPECT_EQ(days, expected);
    }
}

TEST(HistoryStatistics, TheRepeatedHourStoredWithTheSummerOffsetIsPutRightOnceWhereItsOrderProvesIt) {
    // Europe/Berlin on 2026-10-25: at 01:00 UTC, 03:00 CEST became 02:00 CET.
    constexpr std::int64_t kChange = 1792890000;
    const testing_support::TempFolder dir("offsets-test");
    // Rounds five minutes apart from three hours before to `end`; `wrong`:
    // with the offset a local time gave, the summer one for both 02:00 hours.
    const auto write = [&](const std::string& path, bool wrong, std::int64_t end) {
        {
            History history(path);
            int n = 0;
            for (std::int64_t at = kChange - 3 * 3600; at < end; at += 300, ++n) {
                const int right = at < kChange ? 7200 : 3600;
                JournalEntry entry = entry_at(at + right, 10.0f + static_cast<float>(n));
                entry.utc_offset_s = wrong && at < kChange + 3600 ? 7200 : right;
                history.append_row(entry);
            }
        }
        // As a history of the pondrel-host before the repair was.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE offsets_checked", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    const std::string right = dir / "right.db", wrong = dir / "wrong.db", cut = dir / "cut.db";
    write(right, false, kChange + 3 * 3600);
    write(wrong, true, kChange + 3 * 3600);
    const char* offsets = "SELECT id, utc_offset FROM history ORDER BY id";
    const char* minutes = "SELECT minute, rounds, first_row, last_row, circuits FROM minutes ORDER BY minute";
    ASSERT_NE(table_text(wrong, offsets), table_text(right, offsets));
    ASSERT_NE(stored_hours(wrong), stored_hours(right));

    {
        History history(wrong);
        ASSERT_EQ(history.repairs().size(), 1u);
        EXPECT_NE(history.repairs()[0].find(": 12 rows of meter m1 from 2026-10-25T02:00 were stored with the UTC "
                                            "offset of the hour before the clocks went back"),
                  std::string::npos)
            << history.repairs()[0];
    }
    // Rows, hours and minutes as if they had been stored right.
    EXPECT_EQ(table_text(wrong, offsets), table_text(right, offsets));
    EXPECT_EQ(stored_hours(wrong), stored_hours(right));
    const char* hours = "SELECT hour, rounds, first_row, last_row, last_s, covered_ms, voltage_min, voltage_max,"
                        " voltage_sum, quarter, quarter_rounds, meter_peak_w, meter_peak_quarter, hex(circuits),"
                        " counters_replaced, counters_restarted"
                        " FROM (SELECT * FROM hours UNION ALL SELECT * FROM open_hours) ORDER BY hour";
    EXPECT_EQ(table_text(wrong, hours), table_text(right, hours));
    EXPECT_EQ(table_text(wrong, minutes), table_text(right, minutes));
    const char* days = "SELECT day, hex(hours) FROM days ORDER BY day";
    EXPECT_EQ(table_text(wrong, days), table_text(right, days));
    {
        History history(wrong);
        EXPECT_TRUE(history.repairs().empty()) << "once";
    }

    // A history that ends within the second 02:00 hour proves nothing: it stays.
    write(cut, true, kChange + 1800);
    const std::string before = table_text(cut, offsets);
    {
        History history(cut);
        EXPECT_TRUE(history.repairs().empty());
    }
    EXPECT_EQ(table_text(cut, offsets), before);
}

TEST(HistoryStatistics, ARefusedTransactionLeavesNothingOfItsRoundsInTheMinutesOrHours) {
    const testing_support::TempFolder dir("refused-test");
    const std::string once = dir / "once.db", refused = dir / "refused.db";
    // Batches of rounds 20 s apart, across minutes and hours; in `refused`
    // each is first refused at its commit (a trigger on the journal's count)
    // and then stored again.
    {
        History history(refused);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(refused.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON journal_stored WHEN NEW.journal = 9"
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    {
        History a(once), b(refused);
        std::int64_t stored = 0;
        for (int batch = 0; batch < 12; ++batch) {
            std::vector<JournalEntry> entries;
            for (int n = 0; n < 32; ++n, ++stored) {
                entries.push_back(entry_at(kDay + 3000 + 20 * stored, 10.0f + 0.01f * static_cast<float>(stored)));
            }
            a.append_from_journal(entries, 1, stored);
            EXPECT_THROW(b.append_from_journal(entries, 9, stored), std::runtime_error);
            b.append_from_journal(entries, 1, stored);
        }
    }
    const char* hours = "SELECT hour, rounds, first_row, last_row, last_s, covered_ms, hex(circuits)"
                        " FROM (SELECT * FROM hours UNION ALL SELECT * FROM open_hours) ORDER BY hour";
    const char* minutes = "SELECT minute, rounds, first_row, last_row, hex(circuits) FROM minutes ORDER BY minute";
    const std::string stored_hours = table_text(once, hours);
    EXPECT_EQ(std::count(stored_hours.begin(), stored_hours.end(), '\n'), 3) << stored_hours;
    EXPECT_EQ(table_text(refused, hours), stored_hours);
    EXPECT_EQ(table_text(refused, minutes), table_text(once, minutes));
}

TEST(HistoryStatistics, EachHourIsStoredOnceTheSeriesNewestBesideTheOthersAndOlderHistoriesGoOn) {
    const testing_support::TempFolder dir("open-hours-test");
    const std::string once = dir / "once.db", older = dir / "older.db";
    // Two meters in batches 10 minutes apart over five hours; the second
    // stops after the second hour, and a third sends one round only. `older`
    // is stored in three runs and, before the second, made a history from
    // before the open hours' table (all its hours in one table, schema 5).
    const auto batch = [](int n) {
        std::vector<JournalEntry> entries{entry_at(kDay + 600 * n + 5, 10.0f + 0.1f * static_cast<float>(n), "m1")};
        if (n < 12) entries.push_back(entry_at(kDay + 600 * n + 7, 20.0f + 0.2f * static_cast<float>(n), "m2"));
        if (n == 0) entries.push_back(entry_at(kDay + 9, 30.0f, "m0"));
        return entries;
    };
    {
        History history(once);
        for (int n = 0; n < 30; ++n) history.append_from_journal(batch(n), 1, n);
    }
    const char* twice = "SELECT meter, hour FROM (SELECT * FROM hours UNION ALL SELECT * FROM open_hours)"
                        " GROUP BY data_id, meter, hour HAVING count(*) > 1";
    // The second run ends within the hour the older history had open.
    for (const auto& [from, to] : {std::make_pair(0, 15), std::make_pair(15, 17), std::make_pair(17, 30)}) {
        if (from == 15) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(older.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "INSERT INTO hours SELECT * FROM open_hours; DROP TABLE open_hours;"
                                       " PRAGMA user_version=5", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        }
        {
            History history(older);
            for (int n = from; n < to; ++n) history.append_from_journal(batch(n), 1, n);
        }
        EXPECT_EQ(table_text(older, twice), "") << "after the rounds up to " << to;
    }
    const char* every = "SELECT meter, hour, rounds, first_row, last_row, last_s, covered_ms, hex(circuits)"
                        " FROM (SELECT * FROM hours UNION ALL SELECT * FROM open_hours) ORDER BY meter, hour";
    const std::string open_sql = "SELECT meter, hour - " + std::to_string(kHour) + " FROM open_hours ORDER BY meter";
    const char* open = open_sql.c_str();
    EXPECT_EQ(table_text(once, twice), "");
    EXPECT_EQ(table_text(older, every), table_text(once, every));
    EXPECT_EQ(table_text(once, open), "m0,0,\nm1,4,\nm2,1,\n") << "each series' newest hour, the stopped ones' too";
    // The older history's hours stayed where they were (the stopped
    // series' last among them); the later ones went on apart.
    EXPECT_EQ(table_text(older, open), "m1,4,\n");
    // Read back alike from either layout, a series with its open hour only among them.
    for (const std::string& path : {once, older}) {
        History reader(path, History::Access::ReadOnly);
        const std::vector<std::pair<std::int64_t, std::string>> series{{3, "m0"}, {3, "m1"}, {3, "m2"}};
        EXPECT_EQ(reader.statistics_series(), series) << path;
        const auto span = reader.hour_span(3, "m1");
        ASSERT_TRUE(span);
        EXPECT_EQ(span->first - kHour, 0);
        EXPECT_EQ(span->second - kHour, 4);
    }
    // Pruning takes a stopped series' open hour too, once it is older than the cutoff.
    setenv("TZ", "UTC", 1);
    tzset();
    {
        History history(once);
        history.prune_statistics(3, boost::posix_time::from_time_t(kDay + 3 * 3600),
                                 [](std::int64_t unix_s) { return unix_s - unix_s % 86400; });
    }
    EXPECT_EQ(table_text(once, open), "m1,4,\n");
    EXPECT_EQ(table_text(once, "SELECT count(*) FROM hours WHERE meter = 'm2'"), "0,\n");
}

TEST(HistoryStatistics, TheOpenHourIsStoredAtMostEachMinuteAndReadersAndTheNextRunBookTheRowsAfterIt) {
    const testing_support::TempFolder dir("open-hour-test");
    const std::string live = dir / "live.db", closed = dir / "closed.db", crashed = dir / "crashed.db";
    // Rounds 7 s apart across an hour's end, a transaction each; a second
    // meter stops early. `closed` is closed after every batch (its hours
    // stored whole), `live` is written by one writer throughout.
    constexpr int kSteps = 100, kCrashAt = 60;
    const auto batch = [](int n) {
        std::vector<JournalEntry> entries{entry_at(kDay + 3000 + 7 * n, 10.0f + 0.01f * static_cast<float>(n), "m1")};
        if (n < 30) entries.push_back(entry_at(kDay + 3002 + 7 * n, 20.0f + 0.02f * static_cast<float>(n), "m2"));
        return entries;
    };
    const std::string lag_sql = "SELECT meter, last_s - " + std::to_string(kDay) + " FROM open_hours ORDER BY meter";
    std::vector<std::vector<unsigned char>> at_crash;
    bool held = false;
    {
        History writer(live);
        for (int n = 0; n < kSteps; ++n) {
            writer.append_from_journal(batch(n), 1, n);
            {
                History once(closed);
                once.append_from_journal(batch(n), 1, n);
            }
            for (const char* meter : {"m1", "m2"}) {
                ASSERT_EQ(stored_hours(live, meter), stored_hours(closed, meter)) << meter << " after batch " << n;
            }
            if (n == kCrashAt - 1) at_crash = stored_hours(closed);
            // An open hour's table row holds its series' last round, or
            // one less than a minute before the newest round (of any series).
            const std::int64_t newest = 3000 + 7 * n;
            std::istringstream open(table_text(live, lag_sql.c_str()));
            for (std::string line; std::getline(open, line);) {
                const std::int64_t stored = std::stoll(line.substr(3));
                const std::int64_t last = line[1] == '1' ? newest : 3002 + 7 * std::min(n, 29);
                if (stored == last) continue;
                held = true;
                EXPECT_LT(newest - stored, HourRollUp::kOpenHourEveryS) << line << " after batch " << n;
            }
        }
    }
    EXPECT_TRUE(held) << "an open hour was held back";
    EXPECT_EQ(table_text(live, lag_sql.c_str()), table_text(closed, lag_sql.c_str())) << "stored whole at the end";

    // A writer killed with an open hour held: readers and the next run book
    // the rows stored after it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        History writer(crashed);
        for (int n = 0; n < kCrashAt; ++n) writer.append_from_journal(batch(n), 1, n);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(table_text(crashed, "SELECT last_s FROM open_hours WHERE meter = 'm1'"),
              std::to_string(kDay + 3000 + 7 * (kCrashAt - 1)) + ",\n")
        << "the killed writer held its open hour";
    EXPECT_EQ(stored_hours(crashed), at_crash);
    {
        History writer(crashed);
        for (int n = kCrashAt; n < kSteps; ++n) writer.append_from_journal(batch(n), 1, n);
    }
    for (const char* meter : {"m1", "m2"}) EXPECT_EQ(stored_hours(crashed, meter), stored_hours(closed, meter)) << meter;
    const char* every = "SELECT meter, hour, rounds, first_row, last_row, last_s, covered_ms, hex(circuits)"
                        " FROM (SELECT * FROM hours UNION ALL SELECT * FROM open_hours) ORDER BY meter, hour";
    EXPECT_EQ(table_text(crashed, every), table_text(closed, every));
}

