// What a report takes of a series' hour: the energy booked to it, its
// circuits' and the meter's highest quarter-hour demand, each quarter's mean
// power, how much of it had rounds, the counters' changes and the counters
// at its first and last round. Made from the hour's statistics by one rule
// (figures_of), whether a reader takes them from the hours or from a day's
// row of the days table (day_figures.h), so both give the same report.
// A day's figures are stored as one blob (day_blob), read back whole.
// Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rollups/hour_statistics.h"

namespace pondrel {

struct HourFigures {
    static constexpr int kCircuits = HourStatistics::kCircuits;
    std::int64_t hour = 0;  // UTC hours, as HourStatistics::hour
    // kWh booked to the hour per circuit (a group's: its circuits' in [0]).
    std::array<double, kCircuits> energy{};
    // W: each circuit's highest quarter-hour mean (0 for an hour without rounds).
    std::array<float, kCircuits> circuit_peak{};
    // The meter's highest quarter-hour mean (W) and its quarter (-1: none).
    double peak_w = 0;
    int peak_quarter = -1;
    double covered_s = 0;
    // Circuits (a group's: bit 0, any of its circuits) whose counter was
    // taken as a new one in the hour: booking nothing, or (restarted) its reading.
    std::uint64_t replaced = 0;
    std::uint64_t restarted = 0;
    // Each circuit's mean power over each quarter (W; NaN: no rounds), when kept.
    bool quarters_kept = false;
    std::array<std::array<float, 4>, kCircuits> quarter_w{};
    // The counters at the hour's first and last round, when it had rounds.
    bool had_rounds = false;
    std::array<float, kCircuits> reading_first{}, reading_last{};
};

HourFigures figures_of(const HourStatistics& h);

// The UTC day of UTC hour `hour` (days since the epoch, also before 1970).
inline std::int64_t day_of_hour(std::int64_t hour) { return hour >= 0 ? hour / 24 : -((-hour + 23) / 24); }

// The figures of a day's hours (each of hours day * 24 ... day * 24 + 23,
// in order, each once) as stored, little-endian.
std::vector<unsigned char> day_blob(const std::vector<HourFigures>& hours);
// Takes them back, in order, into `hours` (replacing what it held); false
// when `stored` is not the figures of one to 24 hours of day `day`.
bool read_day_blob(const unsigned char* stored, std::size_t size, std::int64_t day, std::vector<HourFigures>& hours);

}  // namespace pondrel
