// A series' statistics over one hour of UTC, kept for years after its rows
// are gone, and the book that writes them round by round.
//
// The energy rule: a circuit's energy between two consecutive rounds of a
// series is what EnergyGuard books (its counter's rise; nothing for a dip
// or for a counter that went back or jumped, the new reading for one that
// started again near zero); it belongs
// to the hour of the later round, except that a rise across a gap longer than
// an hour is spread over the gap's hours in proportion to the time of the gap
// each holds. Consecutive periods therefore add up: over any range where the
// counters only rose, the hours' energies sum to the counter's rise between
// the range's first and last round. An hour keeps which circuits' counters
// were taken as new ones in it, for the report's notes.
//
// Pure; one series per book; one thread.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "readings/energy_guard.h"
#include "readings/round_values.h"

namespace pondrel {

struct HourStatistics {
    static constexpr int kCircuits = pondrel_meter::kCircuits;
    // Rounds further apart than this leave the time between them uncovered.
    static constexpr std::int64_t kCoveredGapS = 300;

    std::int64_t hour = 0;       // UTC seconds since the epoch / 3600
    std::int64_t rounds = 0;     // rounds of the hour (0: only energy spread over a gap)
    std::int64_t first_row = 0;  // the history rows of its first and last round
    std::int64_t last_row = 0;
    std::int64_t last_s = 0;      // UTC seconds of its last round
    std::int64_t covered_ms = 0;  // the time of the hour between rounds at most kCoveredGapS apart
    double voltage_min = 0;
    double voltage_max = 0;
    double voltage_sum = 0;
    // The quarter hour (0-3) still being summed, and its rounds.
    int quarter = 0;
    std::int64_t quarter_rounds = 0;
    // The meter's (all circuits') highest mean power over a completed
    // quarter hour of this hour, in W, and which quarter it was (-1: none yet).
    double meter_peak_w = 0;
    int meter_peak_quarter = -1;

    struct Circuit {
        float energy_first = 0;  // kWh: the counter as booked at the hour's first round
        float energy_last = 0;   // and at its last
        double energy_used = 0;  // kWh booked to this hour
        double power_sum = 0;    // W, over the hour's rounds
        float power_max = 0;
        float peak_w = 0;        // highest mean power over a completed quarter hour
        double quarter_sum = 0;  // W, over the open quarter's rounds
        // Mean power over each completed quarter hour (NaN: not completed, no rounds).
        std::array<float, 4> quarter_w{kNoQuarter, kNoQuarter, kNoQuarter, kNoQuarter};
    };
    static constexpr float kNoQuarter = std::numeric_limits<float>::quiet_NaN();
    std::array<Circuit, kCircuits> circuits{};
    // Circuits (bit n: circuit n + 1) whose counter went back or jumped in
    // this hour, booking nothing, and those whose counter started again near
    // zero, booking its reading.
    std::uint64_t counters_replaced = 0;
    std::uint64_t counters_restarted = 0;
    // False for an hour stored before the quarters' means were kept: a
    // group's demand in it can only be bounded from above.
    bool quarters_kept = true;

    // The highest quarter-hour mean power of circuit `n` and of the meter,
    // the open quarter included, and the quarter (0-3) of the meter's.
    double circuit_peak_w(int n) const;
    // The meter's mean power over the open quarter's rounds so far (0: none).
    double open_quarter_w() const;
    double meter_peak() const;
    // Circuit `n`'s mean power over quarter `q` (0-3): a completed one's, the
    // open one's so far; NaN when the quarter had no rounds or is not known.
    double circuit_quarter_w(int n, int q) const;
    int meter_peak_at_quarter() const;

    // The per-circuit figures as stored, little-endian.
    std::vector<unsigned char> stored_circuits() const;
    // Takes them back (after `quarter` and `quarter_rounds`, which they
    // depend on); false when `stored` is not of that size.
    bool set_circuits(const unsigned char* stored, std::size_t size);
};

// Where a book reads and writes the hours of its series.
class HourStore {
public:
    virtual ~HourStore() = default;
    virtual std::optional<HourStatistics> read_hour(std::int64_t hour) = 0;
    virtual void write_hour(const HourStatistics& statistics) = 0;
};

class StatisticsBook {
public:
    // Goes on from the series' last stored round: its time and its counters as booked.
    void resume(std::int64_t unix_s, const std::array<float, HourStatistics::kCircuits>& booked);
    // Goes on from `last`, the hour of the series' last booked round, as stored.
    void resume(const HourStatistics& last);
    // Books the round stored as history row `row`, at `unix_s`. Returns
    // false, booking nothing, when a reading is not a finite number.
    bool add(HourStore& store, std::int64_t unix_s, const RoundValues& values, std::int64_t row);

private:
    HourStatistics& hour_in(HourStore& store, std::int64_t hour);
    std::optional<std::int64_t> last_unix_;
    std::array<EnergyGuard, HourStatistics::kCircuits> guards_{};
    // The hour last written, as stored.
    std::optional<HourStatistics> open_;
};

// An hour as stored brought up to the rounds stored after its last, each
// booked onto it as the series' book, resumed from the hour, books it: for
// a reader of a series' open hour, which its writer stores at most every so
// often (HourRollUp::kOpenHourEveryS). One thread.
class HourCatchUp : private HourStore {
public:
    explicit HourCatchUp(HourStatistics& hour);
    // Books the round stored as row `row` at `unix_s` onto the hour. False,
    // booking nothing, for a round of another hour: the hour was closed
    // before it, and closed hours are stored whole.
    bool add(std::int64_t unix_s, const RoundValues& values, std::int64_t row);

private:
    std::optional<HourStatistics> read_hour(std::int64_t hour) override;
    void write_hour(const HourStatistics& statistics) override;
    HourStatistics& hour_;
    StatisticsBook book_;
};

// The hour of `unix_s` (floor of a division by 3600, also before 1970).
inline std::int64_t hour_of(std::int64_t unix_s) { return unix_s >= 0 ? unix_s / 3600 : -((-unix_s + 3599) / 3600); }

}  // namespace pondrel
