/*
 * Applies the booking rule to each circuit's energy counter. EnergyGuard keeps the last reading
 * taken, its time and a count of refusals in a row, and take() decides from the rise and the time
 * elapsed. MeterEnergyGuard runs one guard per circuit in circuit order and folds their
 * replacements and restarts into a single status line.
 */
#include "readings/energy_guard.h"

#include <cmath>
#include <cstdio>

#include "readings/round_values.h"

namespace pondrel {

namespace {

// A float counter's own rounding (about 1e-7 of its value) is no rise.
bool within(double rise_kwh, double most_kwh, float reading) {
    // Slack example: a reading of 1000 kWh may rise 0.001001 kWh above the bound before it counts
    // as too high.
    return rise_kwh <= most_kwh + std::fabs(static_cast<double>(reading)) * 1e-6 + 1e-6;
}

std::string kwh_text(float kwh) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(kwh));
    return text;
}

}  // namespace

double EnergyGuard::could_draw_kwh(double seconds) {
    // Watts times seconds gives joules, and dividing by 3.6e6 gives kWh, so 3600 W for one hour
    // allows 1 kWh.
    return seconds > 0 ? static_cast<double>(kMaxPowerW) * seconds / 3.6e6 : 0.0;
}

EnergyGuard::Taking EnergyGuard::take(float kwh, double unix_s) {
    // A non-finite reading neither moves the baseline nor counts toward a reset.
    if (!std::isfinite(kwh)) return {Verdict::Refused, 0};
    // The first reading only sets the baseline; nothing is booked for it.
    if (!last_) {
        last_ = kwh;
        last_s_ = unix_s;
        return {Verdict::Taken, 0};
    }
    // Unknown, or a clock set back: no bound on what the circuit drew.
    const bool timed = last_s_ && unix_s > *last_s_;
    const double most = timed ? could_draw_kwh(unix_s - *last_s_) : 0;
    const double rise = static_cast<double>(kwh) - static_cast<double>(*last_);
    // Without a usable time, any non-negative rise is taken, however large.
    if (rise >= 0 && (!timed || within(rise, most, kwh))) {
        last_ = kwh;
        last_s_ = unix_s;
        outside_in_a_row_ = 0;
        return {Verdict::Taken, rise};
    }
    // Refused readings keep the old baseline until the tenth refusal in a row replaces it.
    if (++outside_in_a_row_ < kResetRounds) return {Verdict::Refused, 0};
    // Near zero means the new reading alone fits what the circuit could have drawn since the last
    // reading taken; without a usable time it never counts as a restart.
    const bool near_zero = timed && kwh >= 0 && within(kwh, most, kwh);
    last_ = kwh;
    last_s_ = unix_s;
    outside_in_a_row_ = 0;
    if (near_zero) return {Verdict::Restarted, static_cast<double>(kwh)};
    return {Verdict::Replaced, 0};
}

void EnergyGuard::seed(float kwh, std::optional<double> unix_s) {
    if (std::isfinite(kwh) && !last_) {
        last_ = kwh;
        last_s_ = unix_s;
    }
}

MeterEnergyGuard::Takings MeterEnergyGuard::take(const std::array<float, pondrel_meter::kCircuits>& kwh,
                                                 double unix_s, const std::string& meter,
                                                 std::vector<std::string>& said) {
    Takings takings{};
    std::uint64_t replaced = 0, restarted = 0;
    std::string example;
    for (std::size_t n = 0; n < circuits_.size(); ++n) {
        // Read before take(), so the message shows the value that was replaced; 0 when there was
        // none.
        const float before = circuits_[n].last().value_or(0);
        takings[n] = circuits_[n].take(kwh[n], unix_s);
        if (takings[n].verdict == EnergyGuard::Verdict::Replaced) {
            if (replaced == 0) {
                example = "circuit " + std::to_string(n + 1) + " from " + kwh_text(before) + " to " + kwh_text(kwh[n]) +
                          " kWh";
            }
            replaced |= std::uint64_t{1} << n;
        } else if (takings[n].verdict == EnergyGuard::Verdict::Restarted) {
            restarted |= std::uint64_t{1} << n;
        }
    }
    if (replaced == 0 && restarted == 0) return takings;
    const auto circuits = [](std::uint64_t mask) {
        // True when the mask has a single bit set, which chooses the singular wording.
        const bool one = (mask & (mask - 1)) == 0;
        return std::string(one ? "counter of circuit " : "counters of circuits ") + circuit_list(mask) + " ";
    };
    std::string line = "meter " + meter + ": the energy ";
    if (replaced != 0) {
        line += circuits(replaced) + "went back or jumped (" + example +
                "): taken as the meter's from now on, nothing booked for the change";
    }
    if (restarted != 0) {
        line += std::string(replaced != 0 ? "; the " : "") + circuits(restarted) +
                "started again near zero: the new reading booked";
    }
    said.push_back(line);
    return takings;
}

void MeterEnergyGuard::seed(const std::array<float, pondrel_meter::kCircuits>& kwh, std::optional<double> unix_s) {
    for (std::size_t n = 0; n < circuits_.size(); ++n) circuits_[n].seed(kwh[n], unix_s);
}

std::string circuit_list(std::uint64_t mask) {
    std::string out;
    for (int n = 0; n < 64;) {
        if ((mask >> n & 1U) == 0) {
            ++n;
            continue;
        }
        int last = n;
        while (last + 1 < 64 && (mask >> (last + 1) & 1U) != 0) ++last;
        if (!out.empty()) out += ", ";
        out += std::to_string(n + 1);
        // Two neighbours print as "1, 2" and three or more as a range, so bits 0 to 2 and 6 give
        // "1-3, 7".
        if (last > n) out += (last == n + 1 ? ", " : "-") + std::to_string(last + 1);
        n = last + 1;
    }
    return out;
}

}  // namespace pondrel
