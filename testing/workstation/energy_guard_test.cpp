// The energy rule: what a counter's readings book, a meter's counters taken
// as new ones said once for the meter.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readings/energy_guard.h"

using pondrel::EnergyGuard;
using pondrel::MeterEnergyGuard;
using Verdict = EnergyGuard::Verdict;

namespace {

// T and R shorten the two common verdicts so each case row of the table below fits on one line;
// Replaced and Restarted are written out in full where they occur.
constexpr auto T = Verdict::Taken;
constexpr auto R = Verdict::Refused;

}  // namespace

TEST(EnergyGuard, BooksRisesAndNothingForACounterThatWentBackUnlessItStartedNearZero) {
    // Both NaN and INFINITY are refused in "not a number", so the counter stays at 5 and the later
    // 6 books exactly 1.
    const float nan = std::nanf("");
    // A reading every 10 s: a circuit draws at most 500 kW x 10 s = 1.389 kWh between two.
    const struct {
        const char* name;
        std::vector<float> readings;
        std::vector<Verdict> verdicts;
        // The sum of every reading's booked_kwh. A Replaced reading adds nothing to it. A
        // Restarted reading adds its own value, which is why "restarted near zero" books 1.0 in
        // all.
        double booked;  // kWh, all readings together
        // The value last() must hold after the last reading. In "nine lower then back", the return
        // to 100 is taken, so the final refused 1 leaves it at 100.
        float last;
    } cases[] = {
        {"rising and equal", {1, 2, 2, 3}, {T, T, T, T}, 2, 3},
        {"not a number", {5, nan, INFINITY, 6}, {T, R, R, T}, 1, 6},
        {"a dip and back", {5, 0, 5.5}, {T, R, T}, 0.5, 5.5},
        {"a swapped meter: ten lower in a row books nothing",
         {100, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50.5},
         {T, R, R, R, R, R, R, R, R, R, Verdict::Replaced, T},
         0.5, 50.5},
        {"restarted near zero: the new reading is booked",
         {100, 0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f},
         {T, R, R, R, R, R, R, R, R, R, Verdict::Restarted, T},
         1.0, 1.0},
        {"a jump no circuit can draw is refused, then taken booking nothing",
         {100, 900, 900, 900, 900, 900, 900, 900, 900, 900, 900, 901},
         {T, R, R, R, R, R, R, R, R, R, Verdict::Replaced, T},
         1, 901},
        {"a one-round spike is refused and the counter goes on", {100, 5000, 101}, {T, R, T}, 1, 101},
        {"nine lower then back is no change",
         {100, 1, 1, 1, 1, 1, 1, 1, 1, 1, 100, 1},
         {T, R, R, R, R, R, R, R, R, R, T, R},
         0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnergyGuard guard;
        std::vector<Verdict> verdicts;
        double booked = 0;
        // An arbitrary starting second; only the 10 s between readings matters to the rise bound.
        double at = 1'700'000'000;
        for (float reading : c.readings) {
            const EnergyGuard::Taking taking = guard.take(reading, at);
            verdicts.push_back(taking.verdict);
            booked += taking.booked_kwh;
            at += 10;
        }
        EXPECT_EQ(verdicts, c.verdicts);
        // The tolerance allows for float readings such as 0.1f summed into a double.
        EXPECT_NEAR(booked, c.booked, 1e-4);
        EXPECT_EQ(guard.last(), c.last);
    }
}

// seed(50, 1000) primes the guard as if 50 had been read at second 1000. 49 is refused as a fall.
// 51, 20 s later, books 1, within the 500 kW x 20 s = 2.78 kWh bound. After 86400 s the bound is
// 12000 kWh, so the 7949 kWh rise to 8000 is taken.
TEST(EnergyGuard, ASeedFromBeforeARestartHoldsBackALowerReadingAndBoundsTheRise) {
    EnergyGuard guard;
    guard.seed(50, 1000);
    EXPECT_EQ(guard.take(49, 1010).verdict, R);
    EXPECT_EQ(guard.take(51, 1020).booked_kwh, 1);
    // A day away: all a circuit could draw meanwhile is a rise.
    EXPECT_EQ(guard.take(8000, 1020 + 86400).verdict, T);
    // A clock set back bounds nothing.
    EXPECT_EQ(guard.take(8100, 500).verdict, T);
}

// Circuits 4 and 7 (indexes 3 and 6) fall to 0.05, near zero; the others fall from 100 + n to 50.
// After kResetRounds such rounds, one line covers the whole meter. It gives ranges of circuit
// numbers, quotes the first circuit's change to three decimals, and names the restarted circuits
// separately.
TEST(MeterEnergyGuard, SaysTheCountersTakenAsNewOnceForTheMeter) {
    MeterEnergyGuard guard;
    std::array<float, 18> before{}, after{};
    for (std::size_t n = 0; n < 18; ++n) {
        before[n] = 100.0f + static_cast<float>(n);
        after[n] = n == 3 || n == 6 ? 0.05f : 50.0f;
    }
    std::vector<std::string> said;
    guard.take(before, 0, "flat-2", said);
    for (int r = 1; r <= EnergyGuard::kResetRounds; ++r) guard.take(after, r * 10.0, "flat-2", said);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              "meter flat-2: the energy counters of circuits 1-3, 5, 6, 8-18 went back or jumped (circuit 1 from 100.000 "
              "to 50.000 kWh): taken as the meter's from now on, nothing booked for the change; the counters of "
              "circuits 4, 7 started again near zero: the new reading booked");
}
