// Spot prices: the file's forms a market or a spreadsheet writes, how long
// each price holds (never across a gap), each malformed line refused with
// its file and line; and what a day of a meter costs at them: by the hour,
// by the quarter in proportion to each quarter's power, a missing hour
// leaving no cost, fees added, on the 23-hour day of a change to summer time.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "energy/bill.h"
#include "energy/energy_report.h"
#include "energy/spot_prices.h"
#include "history/history.h"
#include "pondrel_data.h"
#include "temp_folder.h"

using namespace pondrel;

// Every form in the table must give the same instant and price. The forms cover Z or z, an offset
// with or without a colon or as bare hours, a space in place of T, quoted fields with spaces and a
// trailing carriage return, ';' between fields when the price has a decimal comma, and data after
// a comment line, a header and a blank line.
TEST(SpotPricesTest, LinesAreReadInTheFormsWrittenAndEachPriceHoldsUntilItsNeighbourOrAGap) {
    // 2026-03-29T01:00Z in the forms a file may give it.
    constexpr std::int64_t kOne = 1774746000;
    const struct {
        const char* line;
        double price;
    } forms[] = {
        {"2026-03-29T01:00Z,0.25", 0.25},
        {"2026-03-29T03:00+02:00,0.25", 0.25},
        {"2026-03-29T03:00:00+0200,-0.031", -0.031},
        {"2026-03-29 02:00:00.000+01,+1.5", 1.5},
        {"\"2026-03-29T01:00:00z\" , \"0.25\"\r", 0.25},
        {"2026-03-29T03:00+02:00;0,125", 0.125},
        {"\xEF\xBB\xBF# from the market\nstart,price_per_kWh\n\n2026-03-29T01:00Z,0.25", 0.25},
    };
    // A file of one line has no neighbour to end its price, so the price must hold exactly 3600 s
    // from its start.
    for (const auto& form : forms) {
        const SpotPrices spot = spot_prices_of(form.line, "prices.csv");
        ASSERT_EQ(spot.prices.size(), 1u) << form.line;
        EXPECT_EQ(spot.prices[0].start, kOne) << form.line;
        EXPECT_EQ(spot.prices[0].end, kOne + 3600) << form.line;
        EXPECT_EQ(spot.prices[0].per_kwh, form.price) << form.line;
    }

    // Hours, a missing hour, then quarters with one missing: the price before
    // a gap holds as long as its other neighbour's step, not into the gap.
    const std::int64_t h = 3600, q = 900;
    std::string text;
    // The starts are hourly at 0 and h, skip the hour at 2h, step hourly again, then go to
    // quarters with the quarter at 4h+2q absent; line n's price is n.
    const std::vector<std::int64_t> starts = {0, h, 3 * h, 4 * h, 4 * h + q, 4 * h + 3 * q, 5 * h};
    for (std::size_t n = 0; n < starts.size(); ++n) {
        const SiteZone utc{"UTC"};
        text += utc.iso(kOne + starts[n]) + "," + std::to_string(n) + "\n";
    }
    const SpotPrices spot = spot_prices_of(text, "prices.csv");
    const struct {
        std::int64_t at;
        std::optional<double> price;
    } times[] = {{-1, std::nullopt}, {0, 0.0},        {h - 1, 0.0},   {h, 1.0},          {2 * h - 1, 1.0},
                 {2 * h, std::nullopt}, {3 * h - 1, std::nullopt}, {3 * h, 2.0}, {4 * h - 1, 2.0}, {4 * h, 3.0},
                 {4 * h + q, 4.0},   {4 * h + 2 * q, std::nullopt}, {4 * h + 3 * q, 5.0}, {5 * h, 6.0},
                 {5 * h + q - 1, 6.0}, {5 * h + q, std::nullopt}};
    // These cases trace the rule. Price 1 at h holds until 2h, its previous step, and not into the
    // gap up to 3h. Price 4 at 4h+q faces a next start two quarters away, so it holds one quarter,
    // and 4h+2q has no price. The last price, 6, takes its predecessor's quarter step and ends at
    // 5h+q. Nothing is priced before the first start.
    for (const auto& t : times) EXPECT_EQ(spot.at(kOne + t.at), t.price) << "at +" << t.at << " s";
}

TEST(SpotPricesTest, AMalformedLineIsRefusedWithItsFileAndLine) {
    const struct {
        // The text is a std::string so that a case can carry an embedded NUL, given with an
        // explicit length.
        std::string text;
        const char* said;
    } cases[] = {
        {"2026-03-29T01:00Z,0.25\n2026-03-29T02:00,0.3\n", "prices.csv:2: the start must be a time with its UTC offset"},
        {"2026-03-29T01:00Z,0.25\n2026-03-29T02:10Z,0.3\n", "prices.csv:2: the start 2026-03-29T02:10Z is not on a quarter"},
        {"2026-03-29T01:00Z,0.25\n2026-03-29T01:00Z,0.3\n", "prices.csv:2: the start 2026-03-29T01:00Z is not after"},
        {"2026-03-29T02:00Z,0.25\n\n2026-03-29T01:00Z,0.3\n", "prices.csv:3: the start 2026-03-29T01:00Z is not after"},
        {"2026-03-29T01:00Z,0,25\n", "prices.csv:1: a line is a start and a price (\"2026-03-29T02:00+02:00,0.231\"), "
                                     "not 3 fields (a decimal comma needs ';' between the fields)"},
        {"2026-03-29T01:00Z,abc\n", "prices.csv:1: the price must be a number per kWh, not \"abc\""},
        {"2026-03-29T01:00Z,nan\n", "prices.csv:1: the price must be a number"},
        {std::string("2026-03-29T01:00Z,0.25\x01\0\xff\n", 26), "prices.csv:1: the price must be a number per kWh, "
                                                                  "not \"0.25\\x01\\x00\\xFF\""},
        {"2026-03-29T01:00Z,1e400\n", "prices.csv:1: the price must be a number"},
        {"2026-03-29T01:00Z\n", "prices.csv:1: a line is a start and a price"},
        {"start,price\n2026-02-30T01:00Z,0.25\n", "prices.csv:2: the start must be a time"},
        {"2026-03-29T24:00Z,0.25\n", "prices.csv:1: the start must be a time"},
        {"2026-03-29T01:00:00.5Z,0.25\n", "prices.csv:1: the start must be a time"},
        {"2026-03-29T01:00+25:00,0.25\n", "prices.csv:1: the start must be a time"},
        {"2026-03-29T01:00Z,0.25\nprice,start\n", "prices.csv:2: the start must be a time"},
    };
    for (const auto& c : cases) {
        try {
            spot_prices_of(c.text, "prices.csv");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const SpotPricesError& e) {
            // rfind at position 0 checks only that the message starts with the expected text, so a
            // longer explanation may follow it.
            EXPECT_EQ(std::string(e.what()).rfind(c.said, 0), 0u) << e.what();
        }
    }
    // A file that cannot be read is refused with the same exception type as bad content.
    EXPECT_THROW(read_spot_prices("/nonexistent/prices.csv"), SpotPricesError);
    try {
        // The explicit length 6 keeps the NUL bytes. The whole text must be refused with a message
        // that names the file but no line.
        spot_prices_of(std::string("\xFF\xFE" "2\0" "0\0", 6), "prices.csv");
        ADD_FAILURE() << "UTF-16 accepted";
    } catch (const SpotPricesError& e) {
        EXPECT_STREQ(e.what(), "prices.csv: UTF-16 text (a spreadsheet's \"Unicode text\"): save it as CSV");
    }
}

namespace {

// 2026-03-29, Europe/Berlin's change to summer time: 23 hours from 2026-03-28T23:00Z.
constexpr std::int64_t kDay = 1774738800;
// The day's end lies 23 hours after kDay because the zone's clock change shortens the local day;
// the reports use it as their upper bound.
constexpr std::int64_t kDayEnd = kDay + 23 * 3600;

// Circuit c's power in quarter q of any hour: each quarter of an hour draws
// more, so the quarters' prices weigh as 1:2:3:4.
float power_of(int circuit, std::int64_t unix_s) {
    // unix_s % 3600 / 900 is the quarter 0 to 3 within the hour; for example, 1350 s past the hour
    // is quarter 1. Circuit 0 then draws 10, 20, 30, 40, and circuit 1 draws twice that.
    const int quarter = static_cast<int>(unix_s % 3600 / 900);
    return 10.0f * static_cast<float>((quarter + 1) * (circuit + 1));
}

// SetUp writes one row a minute for meter m1 into a history file, and report reads that file back
// read-only over the day in the test's zone.
class SpotCostTest : public ::testing::Test {
protected:
    void SetUp() override {
        History history(path_);
        // Each circuit's counter adds power / 60 / 1000 per one-minute sample and is stored as a
        // running float total in the record.
        std::vector<double> counter(18, 0.0);
        // The loop runs inclusively from an hour before the day to an hour after it, so the day's
        // first and last hours have samples on both sides.
        for (std::int64_t at = kDay - 3600; at <= kDayEnd + 3600; at += 60) {
            Pondrel_Data_t data{};
            data.voltage = 230.0f;
            for (int c = 0; c < kPondrelCircuits; ++c) {
                data.power[c] = power_of(c, at);
                counter[static_cast<std::size_t>(c)] += static_cast<double>(power_of(c, at)) / 60.0 / 1000.0;
                data.energy[c] = static_cast<float>(counter[static_cast<std::size_t>(c)]);
            }
            JournalEntry entry;
            entry.data_id = 1;
            entry.type_code = 1;
            entry.saved_at = boost::posix_time::from_time_t(at);
            entry.meter = "m1";
            entry.record.resize(sizeof data);
            // The history row's record is the raw bytes of the data struct, sized to it before the
            // copy.
            std::memcpy(entry.record.data(), &data, sizeof data);
            history.append_row(entry);
        }
        setup_.meters.push_back({"m1", 1, "m1", std::vector<std::string>(18, "c"), ""});
        setup_.groups.push_back({"Flat", {{0, 0}, {0, 1}}, "", "", {}});
    }

    std::vector<ReportRow> report(Period period) {
        History history(path_, History::Access::ReadOnly);
        ReportAsk ask;
        ask.period = period;
        ask.since = kDay;
        ask.until = kDayEnd;
        return make_report(history, setup_, zone_, ask);
    }

    const testing_support::TempFolder folder_{"spot-test"};
    const std::string path_ = folder_ / "history.db";
    ReportSetup setup_;
    const SiteZone zone_{"Europe/Berlin"};
};

}  // namespace

TEST_F(SpotCostTest, EachHourAndQuarterCostsItsPriceAndAnHourWithoutOneLeavesNoCost) {
    // Hour h's price, and quarter q's: different in every hour and quarter.
    const auto hour_price = [](std::int64_t hour) { return 0.10 + 0.01 * static_cast<double>(hour % 24); };
    const auto quarter_price = [](std::int64_t quarter) { return 0.20 + 0.003 * static_cast<double>(quarter % 96); };
    const struct {
        const char* name;
        bool quarters;
        std::int64_t missing_hour;  // of the day, -1: none
        double fee;
    } cases[] = {
        {"hourly prices", false, -1, 0.0},
        {"quarter prices", true, -1, 0.0},
        {"hourly prices with a fee", false, -1, 0.05},
        {"an hour missing", false, 2, 0.0},
        {"a quarter missing", true, 7, 0.0},
    };
    // The hours' energies, by the same rule the day's report uses.
    const std::vector<ReportRow> hours = report(Period::Hour);
    // Hour rows alternate meter then group, one pair per local hour, so 23 hours give 46 rows; the
    // expected-cost loop indexes them as 2h and 2h+1.
    ASSERT_EQ(hours.size(), 23u * 2u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "start,price\n";
        for (std::int64_t t = kDay; t < kDayEnd; t += c.quarters ? 900 : 3600) {
            const std::int64_t hour = (t - kDay) / 3600;
            // An hourly file skips the whole missing hour, while a quarter file drops only the
            // quarter 30 minutes past it. For missing_hour 7, quarter index 30 of quarters 28 to
            // 31 is the one dropped.
            if (hour == c.missing_hour && (!c.quarters || t % 3600 == 1800)) continue;
            const double price = c.quarters ? quarter_price((t - kDay) / 900) : hour_price(hour);
            char line[64];
            std::snprintf(line, sizeof line, "%s,%.6f\n", zone_.iso(t).c_str(), price);
            text += line;
        }
        auto spot = std::make_shared<const SpotPrices>(spot_prices_of(text, "prices.csv"));
        // The tariff is rebuilt per case around the freshly parsed prices, carrying that case's
        // fee.
        setup_.tariffs = {{"spot", "EUR", c.fee, "", {}, std::nullopt, spot}};
        const std::vector<ReportRow> day = report(Period::Day);
        ASSERT_EQ(day.size(), 2u);

        double expected_meter = 0, expected_group = 0, kwh = 0;
        for (std::int64_t hour = 0; hour < 23; ++hour) {
            const ReportRow& m = hours[static_cast<std::size_t>(2 * hour)];
            const ReportRow& g = hours[static_cast<std::size_t>(2 * hour + 1)];
            // Each quarter's share of the hour's energy is its power's: 1:2:3:4.
            double price = 0;
            for (int q = 0; q < 4; ++q) {
                const double p = c.quarters ? quarter_price(hour * 4 + q) : hour_price(hour);
                // The weights (q+1)/10 are 0.1, 0.2, 0.3, 0.4 and sum to 1, giving the hour an
                // energy-weighted mean price. With hourly prices and a 0.05 fee, hour 0 comes to
                // (0.10 + 0.05) × 1 = 0.15.
                price += (p + c.fee) * (q + 1) / 10.0;
            }
            expected_meter += energy_sum(m.energy_kwh) * price;
            expected_group += g.energy_kwh.at(0) * price;
            kwh += energy_sum(m.energy_kwh);
        }
        const ReportRow& meter = day[0];
        const ReportRow& group = day[1];
        // One unpriced hour of 23 removes the meter's, group's and circuit's cost entirely, leaves
        // coverage at 22/23 and adds one note, while the energy stays whole.
        if (c.missing_hour >= 0) {
            EXPECT_FALSE(meter.cost.has_value());
            EXPECT_FALSE(group.cost.has_value());
            EXPECT_FALSE(meter.circuit_cost.at(0).has_value());
            ASSERT_TRUE(meter.price_coverage.has_value());
            EXPECT_NEAR(*meter.price_coverage, 22.0 / 23.0, 1e-12);
            ASSERT_EQ(meter.notes.size(), 1u);
            const std::string from = c.missing_hour == 2 ? "2026-03-29 03:00" : "2026-03-29 08:30";
            EXPECT_NE(meter.notes[0].find("no price for 1 of the 23 hours held at spot prices (the first from " + from +
                                          "): no cost"),
                      std::string::npos)
                << meter.notes[0];
            EXPECT_NEAR(energy_sum(meter.energy_kwh), kwh, 1e-9);  // the energy is still all there
            continue;
        }
        ASSERT_TRUE(meter.cost.has_value());
        // The tolerance is relative, one part in a billion of the expected cost.
        EXPECT_NEAR(*meter.cost, expected_meter, 1e-9 * expected_meter);
        ASSERT_TRUE(group.cost.has_value());
        EXPECT_NEAR(*group.cost, expected_group, 1e-9 * expected_group);
        EXPECT_EQ(meter.price_coverage, 1.0);
        ASSERT_EQ(meter.bands.size(), 1u);
        EXPECT_EQ(meter.bands[0].label, "spot prices");
        EXPECT_NEAR(meter.bands[0].kwh, kwh, 1e-9);
        // The single band's price per kWh is the day's average, so multiplied by the day's energy
        // it must give back the cost.
        EXPECT_NEAR(meter.bands[0].price_per_kwh * kwh, expected_meter, 1e-9 * expected_meter);

        // A bill's line is what the quarters cost, rounded once.
        History history(path_, History::Access::ReadOnly);
        const Bill bill = make_bill(history, setup_, zone_, bill_days(zone_, "2026-03-29", "2026-03-30"), "site");
        ASSERT_EQ(bill.accounts.size(), 2u);
        // Accounts list groups first and then meters, so index 1 is meter m1.
        const BillAccount& billed = bill.accounts[1];  // groups first, then meters
        ASSERT_EQ(billed.bands.size(), 1u);
        // The billed cents must equal the unrounded report cost rounded once, not a sum of
        // per-quarter roundings.
        EXPECT_EQ(billed.bands[0].cents, commercial_cents(*meter.cost));
        EXPECT_EQ(billed.total_cents, commercial_cents(*meter.cost));
    }
}
