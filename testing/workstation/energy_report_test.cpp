// Reports from hourly statistics that a test writes for the dates it needs:
// local days across a daylight-saving change adding up to the counters'
// rise, groups summing their circuits, tariffs changing on a day and by
// window with a demand price, coverage with a gap, and the output formats.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "energy/bill.h"
#include "energy/booked_totals.h"
#include "energy/energy_report.h"
#include "energy/present_periods.h"
#include "energy/report_request.h"
#include "history/history.h"
#include "pondrel_data.h"
#include "temp_folder.h"

using namespace pondrel;

namespace {

// 2026-03-28T00:00:00+01:00: three days of Europe/Berlin around its change to summer time.
constexpr std::int64_t kStart = 1774652400;
// A round every 300 s gives 288 rounds a day, so three days are 864 rounds, numbered from 0.
constexpr std::int64_t kStep = 300;
constexpr int kRounds = 3 * 288;
// Rounds missing: five hours on the 30th from 10:00 local (+02:00).
constexpr std::int64_t kGapFrom = 1774857600;
// Rounds whose time falls in [kGapFrom, kGapTo) are not stored: 5 x 3600 / 300 = 60 rounds of each
// meter.
constexpr std::int64_t kGapTo = kGapFrom + 5 * 3600;

// Circuit c of meter m rises by this much a round.
double step_of(int meter, int circuit) { return 0.001 * (meter * 20 + circuit + 1); }

// Builds the round numbered n of meter `meter`. Each circuit's counter holds step_of x n as a
// float, so n rises have accumulated since round 0. Each circuit draws 100 W x (meter + 1): m1
// draws 1.8 kW over 18 circuits and m2 3.6 kW. data_id and the meter name are both meter + 1, and
// the UTC offset is zero.
JournalEntry round_at(int meter, std::int64_t unix_s, int n) {
    Pondrel_Data_t data{};
    data.voltage = 230.0f;
    for (int c = 0; c < kPondrelCircuits; ++c) {
        data.power[c] = 100.0f * static_cast<float>(meter + 1);
        // The counter is rounded to float here. The expectations repeat the same cast so that they
        // match what the history holds.
        data.energy[c] = static_cast<float>(step_of(meter, c) * n);
    }
    JournalEntry entry;
    entry.data_id = static_cast<std::uint32_t>(meter + 1);
    entry.type_code = 1;
    entry.saved_at = boost::posix_time::from_time_t(unix_s);
    entry.utc_offset_s = 0;
    entry.meter = "m" + std::to_string(meter + 1);
    entry.record.resize(sizeof data);
    std::memcpy(entry.record.data(), &data, sizeof data);
    return entry;
}

// The fixture stores two meters over three days with the gap, and keeps meter 0's (time, round
// number) pairs for used(). It sets up both meters with 18 named circuits and one group.
class EnergyReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The writable history lives only inside SetUp, so it is closed before each report opens
        // its own read-only history.
        History history(path_);
        for (int meter = 0; meter < 2; ++meter) {
            for (int n = 0; n < kRounds; ++n) {
                const std::int64_t at = kStart + kStep * n;
                if (at >= kGapFrom && at < kGapTo) continue;
                history.append_row(round_at(meter, at, n));
                // The counter as it stood at each stored round, for the expectations.
                if (meter == 0) stored_.push_back({at, n});
            }
        }
        for (int meter = 0; meter < 2; ++meter) {
            // The last field is the meter's tariff name (empty here, so no costs); the circuit
            // names are filled in below.
            ReportMeter m{"m" + std::to_string(meter + 1), meter + 1, "m" + std::to_string(meter + 1), {}, ""};
            for (int c = 1; c <= 18; ++c) m.circuit_names.push_back("circuit " + std::to_string(c));
            setup_.meters.push_back(m);
        }
        // Members are (meter index, circuit index) from zero: m1's circuits 1 and 2 and m2's
        // circuit 3. The test below checks that the group's first energy figure equals their sum.
        setup_.groups.push_back({"Flat 2", {{0, 0}, {0, 1}, {1, 2}}, "", "", {}});
    }
    // Each call opens the history read-only and asks for `period` over [since, until) with no
    // comparison, using the fixture's setup and Berlin zone.
    std::vector<ReportRow> report(Period period, std::int64_t since, std::int64_t until) {
        History history(path_, History::Access::ReadOnly);
        ReportAsk ask;
        ask.period = period;
        ask.since = since;
        ask.until = until;
        return make_report(history, setup_, zone_, ask);
    }
    // What circuit c of meter 0 used in [from, to): each rise at the later round's time.
    double used(int c, std::int64_t from, std::int64_t to) const {
        double sum = 0;
        for (std::size_t i = 1; i < stored_.size(); ++i) {
            const auto [at, n] = stored_[i];
            // The rise is taken between float-rounded counters, as stored, and not as step_of x 1,
            // so float steps do not pile up error.
            const double rise = static_cast<double>(static_cast<float>(step_of(0, c) * n)) -
                                static_cast<double>(static_cast<float>(step_of(0, c) * stored_[i - 1].second));
            // A rise across the gap is spread over its hours by time.
            const std::int64_t before = stored_[i - 1].first;
            // Only the pair around the gap is more than an hour apart; every other pair is kStep
            // apart.
            if (at - before > 3600) {
                const std::int64_t lo = std::max(before, from), hi = std::min(at, to);
                if (hi > lo) sum += rise * static_cast<double>(hi - lo) / static_cast<double>(at - before);
            } else if (at >= from && at < to) {
                sum += rise;
            }
        }
        return sum;
    }

    const testing_support::TempFolder folder_{"report-test"};
    const std::string path_ = folder_ / "history.db";
    // Meter 0's stored rounds in time order, without those in the gap.
    std::vector<std::pair<std::int64_t, int>> stored_;
    ReportSetup setup_;
    const SiteZone zone_{"Europe/Berlin"};
};

}  // namespace

// days holds the local midnights. The first day is 24 h. The second is 82800 s, the 23-hour day of
// the change to summer time. The third is 24 h again and ends at days[3].
TEST_F(EnergyReportTest, LocalDaysAddUpToTheCountersRiseAndGroupsSumTheirCircuits) {
    const std::int64_t days[] = {kStart, kStart + 86400, kStart + 86400 + 82800, kStart + 3 * 86400 - 3600};
    const auto rows = report(Period::Day, kStart, days[3]);
    // Rows come period by period, and within a period as m1, m2, then the group, so day d's m1 row
    // is rows[3 * d].
    ASSERT_EQ(rows.size(), 3u * 3u);  // three days of m1, m2 and the group
    double total = 0;
    for (int d = 0; d < 3; ++d) {
        SCOPED_TRACE(d);
        const ReportRow& m1 = rows[3 * d];
        const ReportRow& m2 = rows[3 * d + 1];
        const ReportRow& group = rows[3 * d + 2];
        EXPECT_EQ(m1.name, "m1");
        EXPECT_EQ(m1.start, days[d]);
        EXPECT_EQ(m1.end, days[d + 1]);
        EXPECT_NEAR(m1.energy_kwh[4], used(4, days[d], days[d + 1]), 1e-6);
        total += m1.energy_kwh[4];
        ASSERT_TRUE(group.group);
        EXPECT_EQ(group.name, "Flat 2");
        EXPECT_NEAR(group.energy_kwh[0], m1.energy_kwh[0] + m1.energy_kwh[1] + m2.energy_kwh[2], 1e-9);
        // Every circuit draws 100 W (m1) or 200 W (m2) all the time, so each meter's peak is 18
        // times that.
        EXPECT_NEAR(m1.peak_demand_kw, 18 * 0.1, 1e-9);
        EXPECT_NEAR(m2.peak_demand_kw, 18 * 0.2, 1e-9);
        // setup_ has no tariffs, so no row carries a cost.
        EXPECT_FALSE(m1.cost.has_value());
    }
    // The day of the change has 23 hours, all of them covered; the gap's day five hours less.
    EXPECT_NEAR(rows[3].coverage, 1.0, 1e-9);
    // For the third day: (86400 - 18000 - 300) / 86400 = 68100 / 86400, about 0.788. This is the
    // five gap hours and one more step.
    EXPECT_NEAR(rows[6].coverage, (86400.0 - 5 * 3600 - kStep) / 86400.0, 1e-9);
    // With the last hour's rounds (on the 31st), the days hold the counter's whole rise.
    const auto last = report(Period::Day, days[3], days[3] + 1);
    total += last[0].energy_kwh[4];
    // The counter starts at 0 at round 0, so the whole rise is its float value at the last round,
    // kRounds - 1 = 863.
    EXPECT_NEAR(total, static_cast<double>(static_cast<float>(step_of(0, 4) * (kRounds - 1))), 1e-5);
    // Hours add up to the same.
    double hours = 0;
    // Hour rows over the same span must sum to the day total, so the two period kinds book energy
    // the same way, including across the gap.
    for (const ReportRow& r : report(Period::Hour, kStart, kStart + kStep * kRounds)) {
        if (r.name == "m1") hours += r.energy_kwh[4];
    }
    EXPECT_NEAR(hours, total, 1e-6);
}

namespace {

// Every figure of a report's rows, each number to the last bit.
std::string every_figure(const std::vector<ReportRow>& rows) {
    std::string out;
    const auto number = [&](double v) {
        char text[40];
        // %.17g prints enough significant digits for any double to round-trip, so a difference in
        // the last bit shows.
        std::snprintf(text, sizeof text, " %.17g", v);
        out += text;
    };
    const auto maybe = [&](const std::optional<double>& v) {
        if (v) {
            number(*v);
        } else {
            out += " -";
        }
    };
    for (const ReportRow& r : rows) {
        out += "\n" + r.name + (r.group ? " (group)" : "");
        number(static_cast<double>(r.start));
        number(static_cast<double>(r.end));
        for (const double v : r.energy_kwh) number(v);
        for (const double v : r.circuit_peak_kw) number(v);
        for (const auto& v : r.circuit_cost) maybe(v);
        maybe(r.cost);
        maybe(r.energy_cost);
        maybe(r.demand_cost);
        out += " " + r.currency;
        number(r.peak_demand_kw);
        maybe(r.peak_at ? std::optional<double>(static_cast<double>(*r.peak_at)) : std::nullopt);
        number(r.coverage);
        maybe(r.price_coverage);
        for (const std::string& note : r.notes) out += " [" + note + "]";
        for (const std::string& note : r.circuit_notes) out += " {" + note + "}";
        for (const ReportRow::Band& b : r.bands) {
            out += " band " + b.tariff + "/" + b.label;
            number(b.price_per_kwh);
            number(b.kwh);
            maybe(b.cost);
        }
        for (const ReportRow::Demand& d : r.demands) {
            number(static_cast<double>(d.month));
            number(d.peak_kw);
            number(static_cast<double>(d.at));
        }
        for (const auto& v : r.reading_start) maybe(v);
        for (const auto& v : r.reading_end) maybe(v);
        if (r.compared) {
            out += " compared";
            for (const double v : r.compared->energy_kwh) number(v);
            maybe(r.compared->cost);
            number(r.compared->coverage);
        }
    }
    return out;
}

// The handle is closed before the assertion. A failing statement therefore leaves nothing open,
// and gtest's ASSERT returns only from this helper, not from the calling test.
void run_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string why = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(done, SQLITE_OK) << why;
}

// How many days' rows the history at `path` holds.
int days_held(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    int count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM days", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

}  // namespace

// A closed day read from its row of the days table gives a report exactly
// what its hours give: every kind of period, windows, spot prices with an
// hour unpriced, a demand price, a group's coincident quarters, a counter
// taken as new, a zone whose offset is not whole hours; with a meter
// stored in two runs split in the middle of a day, days built for an older
// history, a damaged row, and statistics pruned in the middle of a day.
TEST_F(EnergyReportTest, ClosedDaysReadFromTheirRowsGiveWhatTheirHoursGive) {
    // A third meter stored in two runs; its counters go back in the second.
    for (const auto& [from, to] : {std::make_pair(0, kRounds / 2), std::make_pair(kRounds / 2, kRounds)}) {
        // Each run opens its own history, so m3 is stored in two writer sessions. They split at
        // round 432, 36 hours in, which is the middle of a local day.
        History history(path_);
        // From round 432 on, m3's counters read as round n - 200, so every circuit's counter falls
        // by 200 steps between the two runs.
        for (int n = from; n < to; ++n) history.append_row(round_at(2, kStart + kStep * n, n < kRounds / 2 ? n : n - 200));
    }
    ReportSetup setup = setup_;
    // m3 has 18 circuits and the spot tariff. m2 switches to spot too. The group gains m3's
    // circuit 18 (index 17), so it spans three meters.
    setup.meters.push_back({"m3", 3, "m3", std::vector<std::string>(18, "c"), "spot"});
    setup.meters[1].tariff = "spot";
    setup.groups[0].circuits.push_back({2, 17});
    auto spot = std::make_shared<SpotPrices>();
    // Quarter-hour spot prices run from a day before kStart to four days after it. Each price is
    // 0.05 plus 0.001 times the quarter's index modulo 37, so neighbouring quarters differ.
    for (std::int64_t at = kStart - 86400; at < kStart + 4 * 86400; at += 900) {
        // Skipping these four quarters leaves one hour unpriced, which the report's "no price for
        // 1 of the" note must mention.
        if (at >= kStart + 40 * 3600 && at < kStart + 41 * 3600) continue;  // an hour without a price
        spot->prices.push_back({at, at + 900, 0.05 + 0.001 * static_cast<double>((at / 900) % 37)});
    }
    // The fields are name, currency, base price, first day in force (empty: from the beginning),
    // windows, demand price per kW, and spot prices. This tariff has one window at 0.4 from minute
    // 420 to minute 1260 and a demand price of 10.0.
    setup.tariffs.push_back({"home", "EUR", 0.3, "", {{0x1f, 7 * 60, 21 * 60, 0.4, "Mon-Fri 07:00-21:00"}}, 10.0, nullptr});
    setup.tariffs.push_back({"spot", "EUR", 0.02, "", {}, std::nullopt, spot});
    EXPECT_EQ(days_held(path_), 9) << "three closed UTC days of each meter";

    // Covers both zones; the second has an offset that is not whole hours. Every period kind is
    // asked over a range one day wider than the data on each side, and days are compared with the
    // previous day. A free span is added whose ends, 1234 s and 777 s past the hour, cut hours in
    // two.
    const auto reports = [&](const std::string& path) {
        History history(path, History::Access::ReadOnly);
        std::string all;
        for (const char* zone_name : {"Europe/Berlin", "Asia/Kolkata"}) {
            const SiteZone zone(zone_name);
            for (const Period period : {Period::Hour, Period::Day, Period::Week, Period::Month, Period::Year}) {
                ReportAsk ask;
                ask.period = period;
                ask.since = kStart - 86400;
                ask.until = kStart + 4 * 86400;
                ask.compare = period == Period::Day ? Compare::Previous : Compare::None;
                all += every_figure(make_report(history, setup, zone, ask));
            }
            ReportAsk span;
            span.span = true;
            span.since = kStart + 1234;
            span.until = kStart + 2 * 86400 + 777;
            all += every_figure(make_report(history, setup, zone, span));
        }
        return all;
    };
    // The same history with no day's row: every hour read from the hours.
    const auto from_hours = [&] {
        const std::string copy = folder_ / "hours-only.db";
        std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
        run_sql(copy, "DELETE FROM days");
        return reports(copy);
    };

    const std::string stored = reports(path_);
    EXPECT_NE(stored.find("started again near zero"), std::string::npos);
    EXPECT_NE(stored.find("no price for 1 of the"), std::string::npos);
    EXPECT_EQ(stored, from_hours());

    // A history from before the days table gets its closed days at its writer's first start.
    run_sql(path_, "DROP TABLE days; PRAGMA user_version=4");
    {
        History writer(path_);
        EXPECT_TRUE(writer.repairs().empty());
    }
    EXPECT_EQ(days_held(path_), 9);
    EXPECT_EQ(reports(path_), stored) << "days built from an older history's hours";
    // One whose days cannot be written (as on a full disk) starts all the
    // same, says so, and builds them at a later start.
    run_sql(path_, "DELETE FROM days;"
                   " CREATE TABLE days_catch_up (data_id INTEGER NOT NULL, meter TEXT NOT NULL,"
                   " next_day INTEGER NOT NULL, PRIMARY KEY (data_id, meter));"
                   " INSERT INTO days_catch_up SELECT data_id, meter, min(hour) / 24 FROM hours GROUP BY data_id, meter;"
                   " CREATE TRIGGER no_room BEFORE INSERT ON days BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    {
        History writer(path_);
        // The opening still succeeds; the failure appears only as one repair line. The line quotes
        // the history path and the message raised by the trigger.
        ASSERT_EQ(writer.repairs().size(), 1u);
        EXPECT_NE(writer.repairs()[0].find("not every closed day is kept for reports yet (cannot store a record in "
                                           "history " + path_ + ": database or disk is full)"),
                  std::string::npos)
            << writer.repairs()[0];
    }
    EXPECT_EQ(days_held(path_), 0);
    EXPECT_EQ(reports(path_), stored) << "every day read from its hours";
    // With the trigger gone, the next writer's opening catches up and writes all nine days again.
    run_sql(path_, "DROP TRIGGER no_room");
    { History writer(path_); }
    EXPECT_EQ(days_held(path_), 9);

    // Replaces the first day row's hours blob with a single byte. The report must still match,
    // which it can only do by reading that day from its hours.
    run_sql(path_, "UPDATE days SET hours = x'01' WHERE rowid = (SELECT min(rowid) FROM days)");
    EXPECT_EQ(reports(path_), stored) << "a damaged day's row";

    // The process's TZ is set to UTC before the writer prunes; the cutoff is given as a UTC time
    // and the day boundaries come from the Berlin zone.
    setenv("TZ", "UTC", 1);
    tzset();
    {
        History writer(path_);
        for (std::uint32_t id = 1; id <= 3; ++id) {
            // Prunes statistics older than kStart + 9 h for each of the three meters. The lambda
            // gives the local day's start for any instant, so pruning can tell which day the
            // cutoff splits.
            writer.prune_statistics(id, boost::posix_time::from_time_t(kStart + 9 * 3600),
                                    [&](std::int64_t t) { return zone_.period_start(Period::Day, t); });
        }
    }
    EXPECT_EQ(days_held(path_), 3) << "the day pruned in its middle goes with its hours";
    // from_hours copies the pruned history, so both sides lack the same hours and differ only in
    // whether closed days come from their rows.
    EXPECT_EQ(reports(path_), from_hours()) << "after statistics pruned in the middle of a day";
}

// The first tariff has no start day, so it applies until the second takes over on Monday. The
// second has a higher base price, a weekday window and a demand price.
TEST_F(EnergyReportTest, CostsFollowTheTariffInForceAndItsWindowsAndAMonthsPeakIsPriced) {
    Tariff before{"home", "EUR", 0.30, "", {}, std::nullopt, nullptr};
    Tariff after{"home", "EUR", 0.40, "2026-03-30", {}, 10.0, nullptr};
    after.windows.push_back({0x1f, 7 * 60, 21 * 60, 0.50, "Mon-Fri 07:00-21:00"});  // Mon-Fri 07:00-21:00
    setup_.tariffs = {before, after};
    const auto rows = report(Period::Day, kStart, kStart + kStep * kRounds);
    // Equal to days[2] of the earlier test: the local midnight after the 23-hour day.
    const std::int64_t monday = kStart + 86400 + 82800;  // 2026-03-30T00:00+02:00
    double expected = 0;
    for (int c = 0; c < 18; ++c) {
        // Monday has no clock change, so (h - monday) / 3600 is the local hour, and hours 7 to 20
        // fall in the window.
        for (std::int64_t h = monday; h < monday + 86400; h += 3600) {
            const int local_hour = static_cast<int>((h - monday) / 3600);
            expected += used(c, h, h + 3600) * (local_hour >= 7 && local_hour < 21 ? 0.50 : 0.40);
        }
    }
    // rows[6] is m1's row for the third day, Monday (day index 2 x 3 rows).
    ASSERT_TRUE(rows[6].cost.has_value());
    EXPECT_NEAR(*rows[6].cost, expected, 1e-6);
    EXPECT_EQ(rows[6].currency, "EUR");
    double saturday = 0;
    // Saturday falls under the first tariff, so every hour is priced at 0.30 with no window.
    for (int c = 0; c < 18; ++c) saturday += used(c, kStart, kStart + 86400) * 0.30;
    EXPECT_NEAR(*rows[0].cost, saturday, 1e-6);

    // A month's report adds the month's peak at the demand price in force.
    const auto month = report(Period::Month, kStart, kStart + 1);
    ASSERT_EQ(month.size(), 3u);
    double energy_cost = 0;
    // The four day rows of m1 (indexes 0, 3, 6 and 9) hold all of the month's stored energy.
    for (int d = 0; d < 4; ++d) energy_cost += *rows[3 * d].cost;
    // The peak is 1.8 kW priced at 10.0, the demand price of the tariff in force later in the
    // month. The first tariff has no demand price.
    EXPECT_NEAR(*month[0].cost, energy_cost + 1.8 * 10.0, 1e-6);
}

TEST_F(EnergyReportTest, FormatsGiveLocalTimesWithOffsetsAndPlainNumbers) {
    // Asks for the 23-hour day, so its start and end carry different UTC offsets.
    const auto rows = report(Period::Day, kStart + 86400, kStart + 86400 + 1);
    const std::string json = report_json(rows, zone_);
    EXPECT_NE(json.find("{\"period_start\":\"2026-03-29T00:00:00+01:00\",\"period_end\":\"2026-03-30T00:00:00+02:00\","
                        "\"meter\":\"m1\",\"energy_kWh\":["),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"group\":\"Flat 2\",\"energy_kWh\":"), std::string::npos);
    // With no tariff, every money field and the currency are null rather than 0, and the peak is
    // written as 1.8.
    EXPECT_NE(json.find("\"cost\":null,\"energy_cost\":null,\"demand_cost\":null,\"currency\":null,\"peak_demand_kW\":1.8,\"peak_at\":\"2026-03-29T"),
              std::string::npos);
    // Small figures must be written in plain decimal, never with an exponent.
    EXPECT_EQ(json.find("e-"), std::string::npos) << "no exponents";
    const std::string csv = report_csv(rows, zone_);
    // CSV lines end in CRLF. The first line is the header, which is compared in full.
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
              "start_date,start_time,end_date,end_time,utc_offset,kind,name,circuit,circuit_name,energy_kWh,cost,"
              "currency,peak_demand_kW,peak_date,peak_time,coverage,notes");
    EXPECT_NE(csv.find("\r\n2026-03-29,00:00,2026-03-30,00:00,+01:00,meter,\"m1\",1,\"circuit 1\","), std::string::npos);
    // A group row leaves the circuit number and circuit name empty.
    EXPECT_NE(csv.find(",group,\"Flat 2\",,,"), std::string::npos);
}

TEST(EnergyReportCompare, EachPeriodFindsThePeriodItIsComparedWith) {
    const SiteZone berlin("Europe/Berlin");
    // Turns local text into an instant; value() throws if the zone has no such local time.
    const auto at = [&](const char* local) { return berlin.instant_of(local).value(); };
    const struct {
        const char* what;
        Period period;
        Compare compare;
        const char* start;
        // A date-only string stands for that day's local midnight. The check below appends T00:00
        // before comparing.
        const char* compared;  // nullptr: none
    } cases[] = {
        {"the day before", Period::Day, Compare::Previous, "2026-03-30", "2026-03-29"},
        {"the day before, 23 hours long", Period::Day, Compare::Previous, "2026-03-30", "2026-03-29T00:00"},
        {"the hour before a summer-time change", Period::Hour, Compare::Previous, "2026-03-29T03:00", "2026-03-29T01:00"},
        {"the month before", Period::Month, Compare::Previous, "2026-03-01", "2026-02-01"},
        {"the week before", Period::Week, Compare::Previous, "2026-03-30", "2026-03-23"},
        {"the year before", Period::Year, Compare::Previous, "2026-01-01", "2025-01-01"},
        {"a day a year earlier", Period::Day, Compare::Year, "2026-03-29", "2025-03-29"},
        {"29 February a year earlier", Period::Day, Compare::Year, "2024-02-29", "2023-02-28"},
        {"a summer hour a year earlier, in winter then", Period::Hour, Compare::Year, "2026-03-29T03:00",
         "2025-03-29T03:00"},
        {"a month a year earlier", Period::Month, Compare::Year, "2026-03-01", "2025-03-01"},
        {"a week 52 weeks earlier, a Monday again", Period::Week, Compare::Year, "2026-03-30", "2025-03-31"},
        {"nothing before 1970", Period::Day, Compare::Year, "1970-06-01", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = compared_start(berlin, c.period, c.compare, at(c.start));
        if (c.compared == nullptr) {
            EXPECT_FALSE(found.has_value());
        } else {
            ASSERT_TRUE(found.has_value());
            // The found start is rendered as local date and clock. For example, the hour before
            // local 03:00 on the day of the change is 01:00, because local 02:00 does not exist
            // that day.
            EXPECT_EQ(berlin.local_date(*found) + "T" + berlin.local_clock(*found), std::string(c.compared).size() == 10
                                                                                          ? std::string(c.compared) + "T00:00"
                                                                                          : std::string(c.compared));
        }
    }
    // Only the two names are recognised; any other returns an empty optional.
    EXPECT_EQ(compare_named("previous"), Compare::Previous);
    EXPECT_EQ(compare_named("year"), Compare::Year);
    EXPECT_FALSE(compare_named("last").has_value());
}

TEST_F(EnergyReportTest, EachPeriodCarriesTheFiguresOfThePeriodItIsComparedWith) {
    // The same four local midnights as in the first report test.
    const std::int64_t days[] = {kStart, kStart + 86400, kStart + 86400 + 82800, kStart + 3 * 86400 - 3600};
    const auto plain = report(Period::Day, days[0], days[3]);
    History history(path_, History::Access::ReadOnly);
    ReportAsk ask;
    ask.period = Period::Day;
    // Starts a day later than the plain report, so row i here is the day after row i of the plain
    // one, with the same meter or group order.
    ask.since = days[1];
    ask.until = days[3];
    ask.compare = Compare::Previous;
    const auto rows = make_report(history, setup_, zone_, ask);
    ASSERT_EQ(rows.size(), 2u * 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Day d compared with day d - 1 of the plain report, each meter and the group with its own.
        const ReportRow& before = plain[i];
        ASSERT_TRUE(rows[i].compared.has_value());
        EXPECT_EQ(rows[i].compared->start, before.start);
        // A compared period ends exactly where its own period starts.
        EXPECT_EQ(rows[i].compared->end, rows[i].start);
        EXPECT_EQ(rows[i].compared->energy_kwh, before.energy_kwh);
        EXPECT_EQ(rows[i].compared->coverage, before.coverage);
        EXPECT_EQ(rows[i].name, before.name);
    }
    const std::string json = report_json(rows, zone_);
    // The compared day is the first one, 24 hours long, so both of its ends are at +01:00.
    EXPECT_NE(json.find(",\"compared\":{\"period_start\":\"2026-03-28T00:00:00+01:00\",\"period_end\":"
                        "\"2026-03-29T00:00:00+01:00\",\"energy_kWh\":["),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"difference_kWh\":["), std::string::npos);
    // With no tariff there is no cost to subtract, so the cost difference is null.
    EXPECT_NE(json.find("\"difference_cost\":null}"), std::string::npos);
    // Passing true adds the comparison columns after notes, in both the header and the rows.
    const std::string csv = report_csv_header(true) + report_csv_rows(rows, zone_, true);
    EXPECT_NE(csv.find(",notes,compared_start_date,compared_start_time,compared_energy_kWh,compared_cost,difference_kWh\r\n"),
              std::string::npos);
    EXPECT_NE(csv.find(",group,\"Flat 2\",,,"), std::string::npos);
    // A year earlier the history holds nothing: compared, with nothing booked and nothing covered.
    ask.compare = Compare::Year;
    for (const ReportRow& row : make_report(history, setup_, zone_, ask)) {
        ASSERT_TRUE(row.compared.has_value());
        EXPECT_EQ(zone_.local_date(row.compared->start).substr(0, 4), "2025");
        EXPECT_EQ(row.compared->coverage, 0);
        for (double e : row.compared->energy_kwh) EXPECT_EQ(e, 0);
    }
    // The plain-text table also names the comparison.
    EXPECT_NE(report_table(rows, zone_).find("compared with"), std::string::npos);
}

TEST(ReportRequests, AreBoundedOnceForTheCommandLineAndTheApi) {
    ReportSetup setup;
    setup.meters.push_back({"m1", 1, "m1", {}, ""});
    setup.groups.push_back({"Flat 2", {{0, 0}}, "", "", {}});
    const SiteZone zone("Europe/Berlin");
    // The current time is 12:30 local on the day of the change, so the present day starts at that
    // local midnight.
    const std::int64_t now = zone.instant_of("2026-03-29T12:30").value();
    // The history's first and last hour numbers (seconds / 3600), 72 hours apart. The
    // whole-history default therefore ends at the end of hour 71, kStart + 72 x 3600.
    const std::pair<std::int64_t, std::int64_t> hours{kStart / 3600, kStart / 3600 + 71};
    using Kind = ReportRefusal::Kind;
    const auto whole = ReportDefault::WholeHistory;
    const auto present = ReportDefault::PresentPeriod;
    const struct {
        const char* what;
        ReportRequest request;
        ReportDefault by_default;
        // When set, the request must be refused with this kind and naming `field`; otherwise since
        // and until must match.
        std::optional<Kind> refused;  // else: the span asked
        const char* field;
        // For a present period the default span is its start plus one second: a range that selects
        // just the period containing it.
        std::int64_t since, until;
    } cases[] = {
        {"the whole history by default", {}, whole, {}, "", kStart, kStart + 72 * 3600},
        {"the present day by default", {}, present, {}, "", zone.instant_of("2026-03-29").value(),
         zone.instant_of("2026-03-29").value() + 1},
        {"the present month", {std::string("month"), {}, {}, {}, {}, {}}, present, {}, "",
         zone.instant_of("2026-03-01").value(), zone.instant_of("2026-03-01").value() + 1},
        {"a day in the site's zone", {{}, std::string("2026-03-30"), std::string("2026-03-31"), {}, {}, {}}, whole, {}, "",
         zone.instant_of("2026-03-30").value(), zone.instant_of("2026-03-31").value()},
        {"a period it does not know", {std::string("fortnight"), {}, {}, {}, {}, {}}, whole, Kind::BadValue, "period", 0, 0},
        {"a comparison it does not know", {{}, {}, {}, {}, {}, std::string("last")}, present, Kind::BadValue, "compare", 0, 0},
        {"a time it cannot read", {{}, std::string("soon"), {}, {}, {}, {}}, present, Kind::BadValue, "since", 0, 0},
        {"a meter the site does not have", {{}, {}, {}, {"m9"}, {}, {}}, present, Kind::NoSuchMeter, "meter", 0, 0},
        {"a group the site does not have", {{}, {}, {}, {}, {"Flat 9"}, {}}, whole, Kind::NoSuchGroup, "group", 0, 0},
        {"an end before the start", {{}, std::string("2026-03-30"), std::string("2026-03-29"), {}, {}, {}}, whole,
         Kind::EmptyRange, "until", 0, 0},
        {"an end before the default start", {{}, {}, std::string("2026-01-01"), {}, {}, {}}, present, Kind::EmptyRange,
         "until", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same bounding serves both callers. It takes the default, the history's hour span and
        // the current time, and returns either a ReportAsk or a ReportRefusal.
        const auto asked = report_ask(c.request, setup, zone, c.by_default, hours, now);
        if (c.refused) {
            ASSERT_TRUE(std::holds_alternative<ReportRefusal>(asked));
            EXPECT_EQ(std::get<ReportRefusal>(asked).kind, *c.refused);
            EXPECT_EQ(std::get<ReportRefusal>(asked).field, c.field);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ReportAsk>(asked)) << std::get<ReportRefusal>(asked).field;
        EXPECT_EQ(std::get<ReportAsk>(asked).since, c.since);
        EXPECT_EQ(std::get<ReportAsk>(asked).until, c.until);
    }
    // What the site has, named with a refusal.
    const auto unknown = report_ask({{}, {}, {}, {"m9"}, {}, {}}, setup, zone, present, hours, now);
    // A refusal for an unknown meter also lists the meters the site does have.
    EXPECT_EQ(std::get<ReportRefusal>(unknown).known, std::vector<std::string>{"m1"});
}

TEST(BookedTotalsTest, AMetersTotalIsItsCountersWholeRiseAcrossTheNewYear) {
    const testing_support::TempFolder folder{"booked-totals-test"};
    const std::string path = folder / "history.db";
    // One meter every five minutes from 2025-12-31T20:00Z to 2026-01-01T04:00Z,
    // across Berlin's new year (23:00Z).
    const std::int64_t first = 1767211200;
    // 97 rounds five minutes apart cover eight hours, with a round at both ends.
    const int rounds = 8 * 12 + 1;
    {
        History history(path);
        for (int n = 0; n < rounds; ++n) history.append_row(round_at(0, first + 300 * n, n));
    }
    ReportSetup setup;
    // The meter has no tariff. The second group below starts on the new year's day and so only
    // counts from then.
    setup.meters.push_back({"m1", 1, "m1", std::vector<std::string>(18, "c"), ""});
    setup.groups.push_back({"Flat 2", {{0, 0}, {0, 1}}, "", "", {}});
    setup.groups.push_back({"From the new year", {{0, 2}}, "", "2026-01-01", {}});
    const SiteZone zone("Europe/Berlin");
    // Held in an optional so it can be closed before a writer opens the same file to prune it.
    std::optional<History> opened(std::in_place, path, History::Access::ReadOnly);
    History& history = *opened;
    // One minute after the last round, so the present year has just begun locally.
    const std::int64_t now = first + 300 * (rounds - 1) + 60;
    const auto periods = present_periods(history, setup, zone, now);
    ASSERT_EQ(periods.back().period, Period::Year);
    EXPECT_EQ(zone.local_date(periods.back().start), "2026-01-01");
    BookedTotals booked;
    // Totals are keyed by (is a group, name).
    const auto totals = booked.totals(history, setup, zone, periods.back());
    double rise = 0;
    // The counters start at 0 at round 0, so the meter's total is the sum of every circuit's float
    // reading at the last round.
    for (int c = 0; c < 18; ++c) {
        rise += static_cast<double>(static_cast<float>(step_of(0, c) * (rounds - 1)));
    }
    EXPECT_NEAR(totals.at({false, "m1"}), rise, 1e-5);
    EXPECT_NEAR(totals.at({true, "Flat 2"}),
                static_cast<double>(static_cast<float>(step_of(0, 0) * (rounds - 1))) +
                    static_cast<double>(static_cast<float>(step_of(0, 1) * (rounds - 1))),
                1e-6);
    // The year so far is part of it; the years before are held, the same when asked again.
    double year = 0;
    for (const double kwh : periods.back().rows.at(0).energy_kwh) year += kwh;
    EXPECT_GT(year, 0);
    // The year's own rows hold less than the total, so the total also carries what was booked
    // before the new year.
    EXPECT_LT(year, totals.at({false, "m1"}));
    EXPECT_EQ(booked.totals(history, setup, zone, periods.back()), totals);
    booked.forget();
    // A second call, and a call after forget(), give exactly the same map, so whatever it keeps
    // between calls does not change the answer.
    EXPECT_EQ(booked.totals(history, setup, zone, periods.back()), totals);

    // Hours pruned on both sides of the new year: their energy, carried by
    // local day, keeps every total where it was (a group's by the circuits
    // it had on each day), asked of the same totals and of new ones.
    opened.reset();
    setenv("TZ", "UTC", 1);
    tzset();
    {
        History writer(path);
        // The cutoff lies a few hours after the local new year, so the pruned hours fall on both
        // sides of the year boundary.
        writer.prune_statistics(1, boost::posix_time::from_time_t(1767232800),  // 2026-01-01T02:00Z
                                [&](std::int64_t t) { return zone.period_start(Period::Day, t); });
    }
    const auto same_totals = [&](BookedTotals& asked) {
        History pruned(path, History::Access::ReadOnly);
        const History::Snapshot snapshot(pruned);
        // After pruning, the statistics start exactly at the cutoff hour.
        ASSERT_EQ(statistics_span(pruned, setup)->first, 1767232800 / 3600);
        const auto after = asked.totals(pruned, setup, zone, present_periods(pruned, setup, zone, now).back());
        ASSERT_EQ(after.size(), totals.size());
        for (const auto& [key, kwh] : totals) EXPECT_NEAR(after.at(key), kwh, 1e-9) << key.second;
    };
    // Run once with the object that cached totals before the pruning and once with a new one. Both
    // must reproduce the original totals to 1e-9.
    same_totals(booked);
    BookedTotals fresh;
    same_totals(fresh);
}

TEST(EnergyReportNotes, AMeterSwappedBooksNothingForTheChangeAndItsPeriodSaysSo) {
    const testing_support::TempFolder folder{"report-swap-test"};
    const std::string path = folder / "history.db";
    // 2026-10-01T00:00:00Z, a round a minute for two hours; at 00:40 the meter
    // is swapped for one whose circuits read 300 kWh, circuit 2's 0 (a new one).
    constexpr std::int64_t kFrom = 1790812800;
    {
        History history(path);
        for (int n = 0; n < 120; ++n) {
            JournalEntry entry = round_at(0, kFrom + 60 * n, n);
            Pondrel_Data_t data;
            std::memcpy(&data, entry.record.data(), sizeof data);
            for (int c = 0; c < kPondrelCircuits; ++c) {
                // From round 40 the readings are 300 + 0.01n - 0.4, which is 300.0 at round 40,
                // down from 1000.4; circuit 2 reads 0.0 there. Every circuit falls at once.
                const float rise = 0.01f * static_cast<float>(n);
                data.energy[c] = n < 40 ? 1000.0f + rise : (c == 1 ? 0.0f : 300.0f) + rise - 0.4f;
            }
            std::memcpy(entry.record.data(), &data, sizeof data);
            history.append_row(entry);
        }
    }
    ReportSetup setup;
    setup.meters.push_back({"m1", 1, "m1", std::vector<std::string>(18, "c"), ""});
    setup.groups.push_back({"Flat 1", {{0, 0}, {0, 1}}, "", "", {}});
    const SiteZone zone{"UTC"};
    History history(path, History::Access::ReadOnly);
    ReportAsk ask;
    ask.period = Period::Hour;
    ask.since = kFrom;
    ask.until = kFrom + 7200;
    const auto rows = make_report(history, setup, zone, ask);
    // Two hour rows of m1 and two of the group, alternating.
    ASSERT_EQ(rows.size(), 4u);
    // Hour 0: 39 rises of 0.01 kWh before the swap; 40 to 49 refused, the
    // tenth taken as the new counter; 50 to 59 rise 0.01 each.
    EXPECT_NEAR(rows[0].energy_kwh[0], 0.39 + 0.10, 1e-3);
    // Circuit 2 restarts near zero, so its tenth low reading, 0.09 at round 49, is booked in full.
    // Circuit 1's counter, taken as new, books nothing for the change.
    EXPECT_NEAR(rows[0].energy_kwh[1], 0.39 + 0.09 + 0.10, 1e-3) << "circuit 2 started near zero: its reading booked";
    // The second hour holds only normal rises: 60 rises of 0.01 kWh, counting the one into round
    // 60.
    EXPECT_NEAR(rows[2].energy_kwh[0], 0.60, 1e-3);
    ASSERT_EQ(rows[0].notes.size(), 2u);
    EXPECT_EQ(rows[0].notes[0], "in the hour from 2026-10-01 00:00, the counters of circuits 1, 3-18 went back or "
                                "jumped: nothing booked for the change");
    EXPECT_EQ(rows[0].notes[1], "in the hour from 2026-10-01 00:00, the counter of circuit 2 started again near "
                                "zero: the new reading booked");
    // circuit_notes is indexed by circuit, so index 2 carries circuit 3's own note.
    EXPECT_EQ(rows[0].circuit_notes[2], "in the hour from 2026-10-01 00:00, the counter went back or jumped: nothing "
                                        "booked for the change");
    EXPECT_TRUE(rows[2].notes.empty());
    // The group's members, circuits 1 and 2, each fall under one of the two meter notes, so the
    // group row has both.
    EXPECT_EQ(rows[1].notes.size(), 2u) << "the group says it too";
    const std::string csv = report_csv(rows, zone);
    // In header order this is energy 0.490021 kWh (float noise included), empty cost and currency,
    // a peak of 0.1 kW, empty peak date and time, coverage 1, then the circuit's note.
    EXPECT_NE(csv.find(",meter,\"m1\",3,\"c\",0.490021,,,0.1,,,1,\"in the hour from 2026-10-01 00:00, the counter went "
                       "back or jumped: nothing booked for the change\"\r\n"),
              std::string::npos)
        << csv;
    EXPECT_NE(report_json(rows, zone).find("\"notes\":[\"in the hour from"), std::string::npos);
}

TEST(EnergyReportGroups, AGroupsDemandIsItsHighestQuarterAcrossCircuitsAndMeters) {
    const testing_support::TempFolder folder{"report-group-peak-test"};
    const std::string path = folder / "history.db";
    constexpr std::int64_t kFrom = 1790812800;  // 2026-10-01T00:00:00Z
    // Mean power (W) of (meter, circuit) in quarter q: each peaks in a quarter of its own.
    const auto power = [](int meter, int circuit, int q) -> float {
        if (meter == 0 && circuit == 0) return q == 0 ? 1000.0f : 0.0f;
        if (meter == 0 && circuit == 1) return q == 2 ? 2000.0f : 500.0f;
        if (meter == 1 && circuit == 0) return q == 1 ? 1800.0f : 100.0f;
        return 10.0f;
    };
    {
        History history(path);
        for (int meter = 0; meter < 2; ++meter) {
            for (int n = 0; n < 60; ++n) {
                // m2's rounds come 7 s after m1's, so the meters never share a timestamp and a
                // quarter must still combine them.
                JournalEntry entry = round_at(meter, kFrom + 60 * n + 7 * meter, n);
                Pondrel_Data_t data;
                std::memcpy(&data, entry.record.data(), sizeof data);
                // With a round a minute, n / 15 is the quarter of the hour.
                for (int c = 0; c < kPondrelCircuits; ++c) data.power[c] = power(meter, c, n / 15);
                std::memcpy(entry.record.data(), &data, sizeof data);
                history.append_row(entry);
            }
        }
    }
    ReportSetup setup;
    setup.meters.push_back({"m1", 1, "m1", std::vector<std::string>(18, "c"), ""});
    setup.meters.push_back({"m2", 2, "m2", std::vector<std::string>(18, "c"), ""});
    const std::vector<std::pair<std::size_t, int>> members = {{0, 0}, {0, 1}, {1, 0}};
    setup.groups.push_back({"Flat 1", members, "", "", {}});
    // Independently: the group's mean power in each quarter, the highest.
    double expected = 0;
    int expected_quarter = -1;
    for (int q = 0; q < 4; ++q) {
        double sum = 0;
        for (const auto& [meter, circuit] : members) sum += power(static_cast<int>(meter), circuit, q);
        if (sum > expected) {
            expected = sum;
            expected_quarter = q;
        }
    }
    ASSERT_EQ(expected_quarter, 1);
    const SiteZone zone{"UTC"};
    History history(path, History::Access::ReadOnly);
    ReportAsk ask;
    ask.period = Period::Day;
    ask.since = kFrom;
    ask.until = kFrom + 1;
    ask.groups = {"Flat 1"};
    const auto rows = make_report(history, setup, zone, ask);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(rows[0].peak_demand_kw, expected / 1000.0, 1e-6) << "not the sum of each circuit's own peak (4.8 kW)";
    // The peak is stamped at its quarter's start: kFrom + 900 for quarter 1.
    EXPECT_EQ(rows[0].peak_at, kFrom + 900 * expected_quarter);
}

TEST(BillCents, AmountsRoundHalfACentAwayFromZeroOnceTheirNoiseIsGone) {
    const struct {
        double amount;
        std::int64_t cents;
    } cases[] = {{0.005, 1}, {0.015, 2}, {2.675, 268}, {12.345, 1235}, {1.0049999, 100}, {0.0049995, 0}, {-0.005, -1},
                 {-2.675, -268}, {0.0, 0}, {119.0 * 0.25, 2975}, {0.1 + 0.2, 30}, {1234567.891, 123456789}};
    for (const auto& c : cases) EXPECT_EQ(commercial_cents(c.amount), c.cents) << c.amount;
}

TEST_F(EnergyReportTest, ABillsLinesAreItsFiguresInCentsAndEveryTotalTheirSum) {
    // The price changes on Monday the 30th: from then a window and a demand price.
    Tariff before{"home", "EUR", 0.3157, "", {}, std::nullopt, nullptr};
    Tariff after{"home", "EUR", 0.4013, "2026-03-30", {}, 11.5, nullptr};
    after.windows.push_back({0x1f, 7 * 60, 21 * 60, 0.5271, "Mon-Fri 07:00-21:00"});
    setup_.tariffs = {before, after};
    const std::int64_t monday = kStart + 86400 + 82800;  // 2026-03-30T00:00+02:00
    const std::int64_t end = monday + 86400;
    History history(path_, History::Access::ReadOnly);
    // The bill's accounts list the group first, then m1 and m2. Its file name joins the given
    // prefix and the two day strings.
    const Bill bill = make_bill(history, setup_, zone_, bill_days(zone_, "2026-03-28", "2026-03-31"), "flats");
    EXPECT_EQ(bill_file_name(bill, "csv"), "flats-2026-03-28_2026-03-31.csv");
    ASSERT_EQ(bill.accounts.size(), 3u);
    EXPECT_TRUE(bill.accounts[0].group);
    const BillAccount& m1 = bill.accounts[1];
    ASSERT_EQ(m1.name, "m1");

    // Each band's energy, summed independently from the counters.
    double all_before = 0, other = 0, window = 0;
    for (int c = 0; c < 18; ++c) {
        all_before += used(c, kStart, monday);
        for (std::int64_t h = monday; h < end; h += 3600) {
            const int local_hour = static_cast<int>((h - monday) / 3600);
            (local_hour >= 7 && local_hour < 21 ? window : other) += used(c, h, h + 3600);
        }
    }
    // Bills carry energy rounded to whole Wh, hence the 0.0015 tolerance against the unrounded
    // sums.
    const auto kwh = [](double v) { return std::round(v * 1000) / 1000; };
    ASSERT_EQ(m1.bands.size(), 3u);
    const struct {
        const char* label;
        double price, energy;
    } bands[] = {{"all times", 0.3157, all_before}, {"other times", 0.4013, other}, {"Mon-Fri 07:00-21:00", 0.5271, window}};
    std::int64_t energy_cents = 0;
    for (std::size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(bands[n].label);
        EXPECT_EQ(m1.bands[n].label, bands[n].label);
        EXPECT_EQ(m1.bands[n].price_per_kwh, bands[n].price);
        EXPECT_NEAR(m1.bands[n].energy_kwh, kwh(bands[n].energy), 0.0015);
        // Each band's cents come from its rounded kWh times its price, so the printed lines
        // multiply out exactly and the totals add up cent for cent.
        EXPECT_EQ(m1.bands[n].cents, commercial_cents(m1.bands[n].energy_kwh * bands[n].price));
        energy_cents += m1.bands[n].cents;
    }
    EXPECT_EQ(m1.energy_cents, energy_cents);
    // March's highest quarter (every quarter draws 1.8 kW) at the price of the 30th on.
    ASSERT_EQ(m1.demands.size(), 1u);
    EXPECT_EQ(m1.demands[0].peak_kw, 1.8);
    EXPECT_EQ(m1.demands[0].at, monday);
    // 1.8 kW x 11.5 = 20.70, so 2070 cents. The peak is dated at Monday's midnight, the first
    // quarter under the price that applies.
    EXPECT_EQ(m1.demand_cents, 2070);
    EXPECT_EQ(m1.total_cents, energy_cents + 2070);
    // The counters' readings at the span's first and last rounds (the 31st's are after it).
    EXPECT_EQ(m1.circuits[4].reading_start_kwh, 0.0);
    // stored_.back() is round 863. The 12 rounds from 852 fall on the day after the span, so the
    // span's last reading is round 851.
    EXPECT_NEAR(*m1.circuits[4].reading_end_kwh, kwh(static_cast<float>(step_of(0, 4) * stored_.back().second) -
                                                     step_of(0, 4) * 12),
                0.0015);
    // The group's circuits carry their meters' readings; the totals add up.
    const BillAccount& flat = bill.accounts[0];
    ASSERT_EQ(flat.circuits.size(), 3u);
    EXPECT_EQ(flat.circuits[2].meter, "m2");
    EXPECT_EQ(flat.circuits[2].reading_end_kwh, bill.accounts[2].circuits[2].reading_end_kwh);
    // There is one group, so the groups' total is its total; the meters' total is m1 plus m2.
    EXPECT_EQ(*bill.groups_cents, *flat.total_cents);
    EXPECT_EQ(*bill.meters_cents, *m1.total_cents + *bill.accounts[2].total_cents);
}

TEST_F(EnergyReportTest, AGroupsLaterCircuitsTakeOverFromTheirDayAndPastDaysKeepTheirOwn) {
    // Flat 2 from the 29th: m1's circuits 1 and 2; from Monday the 30th m2's circuit 6 instead.
    setup_.groups[0] = {"Flat 2", {{0, 0}, {0, 1}}, "", "2026-03-29", {{"2026-03-30", {{1, 5}}}}};
    const std::int64_t days[] = {kStart, kStart + 86400, kStart + 86400 + 82800, kStart + 3 * 86400 - 3600};
    const auto rows = report(Period::Day, kStart, days[3]);
    ASSERT_EQ(rows.size(), 9u);
    // Before its first day the group covers nothing and books nothing.
    EXPECT_EQ(rows[2].energy_kwh[0], 0.0) << "before its first day it had no circuits";
    EXPECT_EQ(rows[2].coverage, 0.0);
    EXPECT_NEAR(rows[5].energy_kwh[0], rows[3].energy_kwh[0] + rows[3].energy_kwh[1], 1e-9);
    EXPECT_NEAR(rows[5].coverage, 1.0, 1e-9);
    // From Monday the group's only member is m2's circuit 6 (index 5), so its figure equals m2's
    // for that circuit.
    EXPECT_NEAR(rows[8].energy_kwh[0], rows[7].energy_kwh[5], 1e-9);

    // A bill over the three days lists every circuit the group had in them, once.
    History history(path_, History::Access::ReadOnly);
    const Bill bill = make_bill(history, setup_, zone_, bill_days(zone_, "2026-03-28", "2026-03-31"), "flats");
    // Across the three days the group had three distinct circuits, listed once each: m1's two,
    // then m2's, numbered from 1.
    ASSERT_EQ(bill.accounts.at(0).circuits.size(), 3u);
    EXPECT_EQ(bill.accounts[0].circuits[2].meter, "m2");
    EXPECT_EQ(bill.accounts[0].circuits[2].number, 6);
    EXPECT_NEAR(bill.accounts[0].energy_kwh,
                std::round((rows[5].energy_kwh[0] + rows[8].energy_kwh[0]) * 1000) / 1000, 0.0015);
    // A day's bill before the change lists only the circuits of that day.
    EXPECT_EQ(make_bill(history, setup_, zone_, bill_days(zone_, "2026-03-29", "2026-03-30"), "flats")
                  .accounts.at(0).circuits.size(), 2u);
}
