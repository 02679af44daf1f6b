// What a circuit's energy counter books, and the one rule for it wherever
// energy is booked (the hourly statistics, /metrics):
// - a reading that rises by what the circuit could have drawn since the last
//   reading taken (at most kMaxPowerW the whole time) books its rise;
// - a reading that is not finite is refused and books nothing;
// - a reading lower than the last taken, or higher than the circuit could
//   have drawn, is refused while it may be a misread; when the counter stays
//   so for kResetRounds readings in a row it is the meter's counter now (a
//   meter swapped or restarted, two addresses swapped) and is taken: it
//   books nothing, unless it started again near zero (at most what the
//   circuit could have drawn since the last reading taken), when it books
//   its whole reading.
// Consumers that add up booked energy therefore never count a dip twice, a
// swapped meter's whole reading, or a jump no circuit can draw. One circuit;
// one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pondrel_meter.h"

namespace pondrel {

class EnergyGuard {
public:
    static constexpr int kResetRounds = 10;

    enum class Verdict {
        Taken,      // booked its rise
        Refused,    // booked nothing, the last reading stays
        Replaced,   // the counter is this reading now; booked nothing
        Restarted,  // the counter started again near zero; booked this reading
    };
    struct Taking {
        Verdict verdict = Verdict::Refused;
        double booked_kwh = 0;
    };

    // The reading `kwh` taken at `unix_s` (seconds; what matters is the
    // time since the last reading taken).
    Taking take(float kwh, double unix_s);
    // The last reading taken.
    std::optional<float> last() const { return last_; }
    // Starts from a reading taken before (after a restart), at `unix_s` when known.
    void seed(float kwh, std::optional<double> unix_s = std::nullopt);

    // The most a circuit can draw in `seconds`, kWh (nothing for no time).
    static double could_draw_kwh(double seconds);

private:
    std::optional<float> last_;
    std::optional<double> last_s_;
    int outside_in_a_row_ = 0;
};

// The guards of one meter's circuits.
class MeterEnergyGuard {
public:
    using Takings = std::array<EnergyGuard::Taking, pondrel_meter::kCircuits>;
    // Each circuit's reading taken or refused. When counters were taken as
    // the meter's new ones, adds one status line for the meter to `said`:
    // "meter NAME: energy counters of circuits 1-18 went back or jumped
    // (circuit 1 from 812.500 to 3.250 kWh): taken as the meter's counters
    // from now on, nothing booked for the change" and/or "... started again
    // near zero on circuits 4, 7: their readings booked".
    Takings take(const std::array<float, pondrel_meter::kCircuits>& kwh, double unix_s, const std::string& meter,
                 std::vector<std::string>& said);
    void seed(const std::array<float, pondrel_meter::kCircuits>& kwh, std::optional<double> unix_s = std::nullopt);
    const EnergyGuard& circuit(int n) const { return circuits_[static_cast<std::size_t>(n)]; }

private:
    std::array<EnergyGuard, pondrel_meter::kCircuits> circuits_;
};

// Circuits (0-based bits of `mask`) as people count them: "1-3, 7".
std::string circuit_list(std::uint64_t mask);

}  // namespace pondrel
