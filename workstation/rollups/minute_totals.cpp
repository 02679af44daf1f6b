/*
 * Sums one series' rounds over a minute and converts the per-circuit sums to and from their stored
 * blob. add() counts one round, and merge() adds another set of totals for the same series.
 * circuits() and set_circuits() lay the four per-circuit arrays back to back in native byte order,
 * which the static_assert requires to be little-endian.
 */
#include "rollups/minute_totals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace pondrel {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stored sums are little-endian doubles");

bool MinuteTotals::add(const RoundValues& values, std::int64_t row) {
    // Every reading is checked before any total changes, so a rejected round leaves the totals as
    // they were.
    bool finite = std::isfinite(values.voltage);
    for (int n = 0; n < kCircuits; ++n) {
        finite = finite && std::isfinite(values.current[n]) && std::isfinite(values.power[n]) &&
                 std::isfinite(values.energy[n]);
    }
    if (!finite) return false;
    // The first round sets min, max, rows and both energy counters outright rather than comparing
    // them with their zero defaults.
    const bool first = rounds == 0;
    if (first || values.voltage < voltage_min) voltage_min = values.voltage;
    if (first || values.voltage > voltage_max) voltage_max = values.voltage;
    voltage_sum += values.voltage;
    for (int n = 0; n < kCircuits; ++n) {
        current_sum[n] += values.current[n];
        power_sum[n] += values.power[n];
    }
    // Rounds may come in any row order: energy_first and energy_last follow the lowest and highest
    // row id, not the order of calls.
    if (first || row < first_row) {
        first_row = row;
        for (int n = 0; n < kCircuits; ++n) energy_first[n] = values.energy[n];
    }
    if (first || row > last_row) {
        last_row = row;
        for (int n = 0; n < kCircuits; ++n) energy_last[n] = values.energy[n];
    }
    ++rounds;
    return true;
}

void MinuteTotals::merge(const MinuteTotals& other) {
    if (other.rounds == 0) return;
    if (rounds == 0) {
        // Copying `other` would also take its minute, so the minute these empty totals were opened
        // for is put back.
        const std::int64_t keep = minute;
        *this = other;
        minute = keep;
        return;
    }
    voltage_min = std::min(voltage_min, other.voltage_min);
    voltage_max = std::max(voltage_max, other.voltage_max);
    voltage_sum += other.voltage_sum;
    for (int n = 0; n < kCircuits; ++n) {
        current_sum[n] += other.current_sum[n];
        power_sum[n] += other.power_sum[n];
    }
    // On equal row ids, this side's counters are kept.
    if (other.first_row < first_row) {
        first_row = other.first_row;
        energy_first = other.energy_first;
    }
    if (other.last_row > last_row) {
        last_row = other.last_row;
        energy_last = other.energy_last;
    }
    rounds += other.rounds;
}

std::vector<unsigned char> MinuteTotals::circuits() const {
    // Layout: current_sum, power_sum, energy_first, energy_last, each kCircuits doubles; with 18
    // circuits that is 4 × 18 × 8 = 576 bytes.
    std::vector<unsigned char> stored(4 * sizeof(PerCircuit));
    unsigned char* at = stored.data();
    for (const PerCircuit* part : {&current_sum, &power_sum, &energy_first, &energy_last}) {
        std::memcpy(at, part->data(), sizeof(PerCircuit));
        at += sizeof(PerCircuit);
    }
    return stored;
}

bool MinuteTotals::set_circuits(const unsigned char* stored, std::size_t size) {
    // A null or wrongly sized blob is refused before any copy, so a false return leaves the sums
    // unchanged.
    if (stored == nullptr || size != 4 * sizeof(PerCircuit)) return false;
    for (PerCircuit* part : {&current_sum, &power_sum, &energy_first, &energy_last}) {
        std::memcpy(part->data(), stored, sizeof(PerCircuit));
        stored += sizeof(PerCircuit);
    }
    return true;
}

}  // namespace pondrel
