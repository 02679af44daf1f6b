#include "rollups/hour_figures.h"

#include "rollups/stored_fields.h"

namespace pondrel {

namespace {

// A day's blob: its form (kForm), then each hour: its hour of the day, its
// flags (had rounds, quarters kept), the meter's peak quarter, a byte
// unused, covered seconds, the meter's peak, the two masks of counters'
// changes, then each circuit's energy, peak, four quarters and two readings.
constexpr unsigned char kForm = 1;
constexpr std::size_t kHourHead = 4 + 8 + 8 + 8 + 8;
constexpr std::size_t kCircuitBytes = 8 + 4 + 4 * 4 + 4 + 4;
constexpr std::size_t kHourBytes = kHourHead + kCircuitBytes * HourFigures::kCircuits;

// An hour's figures after its head, in their stored order, each given to
// `field` (to put or to take).
template <typename Figures, typename Field>
void each_figure(Figures& f, Field field) {
    field(f.covered_s);
    field(f.peak_w);
    field(f.replaced);
    field(f.restarted);
    for (std::size_t c = 0; c < f.energy.size(); ++c) {
        field(f.energy[c]);
        field(f.circuit_peak[c]);
        for (auto& w : f.quarter_w[c]) field(w);
        field(f.reading_first[c]);
        field(f.reading_last[c]);
    }
}

}  // namespace

HourFigures figures_of(const HourStatistics& h) {
    HourFigures f;
    f.hour = h.hour;
    f.covered_s = static_cast<double>(h.covered_ms) / 1000.0;
    f.replaced = h.counters_replaced;
    f.restarted = h.counters_restarted;
    f.quarters_kept = h.quarters_kept;
    f.had_rounds = h.rounds > 0;
    if (f.had_rounds) {
        f.peak_w = h.meter_peak();
        f.peak_quarter = h.meter_peak_at_quarter();
    }
    for (int n = 0; n < HourFigures::kCircuits; ++n) {
        const auto c = static_cast<std::size_t>(n);
        f.energy[c] = h.circuits[c].energy_used;
        if (f.had_rounds) {
            f.circuit_peak[c] = static_cast<float>(h.circuit_peak_w(n));
            f.reading_first[c] = h.circuits[c].energy_first;
            f.reading_last[c] = h.circuits[c].energy_last;
        }
        for (int q = 0; q < 4; ++q) {
            f.quarter_w[c][static_cast<std::size_t>(q)] = static_cast<float>(h.circuit_quarter_w(n, q));
        }
    }
    return f;
}

std::vector<unsigned char> day_blob(const std::vector<HourFigures>& hours) {
    std::vector<unsigned char> stored(1 + kHourBytes * hours.size());
    unsigned char* at = stored.data();
    put(at, kForm);
    for (const HourFigures& f : hours) {
        put(at, static_cast<std::uint8_t>(f.hour - day_of_hour(f.hour) * 24));
        put(at, static_cast<std::uint8_t>((f.had_rounds ? 1 : 0) | (f.quarters_kept ? 2 : 0)));
        put(at, static_cast<std::int8_t>(f.peak_quarter));
        put(at, std::uint8_t{0});
        each_figure(f, [&](const auto& value) { put(at, value); });
    }
    return stored;
}

bool read_day_blob(const unsigned char* stored, std::size_t size, std::int64_t day, std::vector<HourFigures>& hours) {
    hours.clear();
    // A day's row is written only for a day with hours.
    if (stored == nullptr || size < 1 + kHourBytes || stored[0] != kForm || (size - 1) % kHourBytes != 0 ||
        (size - 1) / kHourBytes > 24) {
        return false;
    }
    const unsigned char* at = stored + 1;
    hours.resize((size - 1) / kHourBytes);
    int before = -1;
    for (HourFigures& f : hours) {
        std::uint8_t hour = 0, flags = 0, unused = 0;
        std::int8_t quarter = 0;
        take(at, hour);
        take(at, flags);
        take(at, quarter);
        take(at, unused);
        if (hour >= 24 || hour <= before || quarter < -1 || quarter > 3) {
            hours.clear();
            return false;
        }
        before = hour;
        f.hour = day * 24 + hour;
        f.had_rounds = (flags & 1) != 0;
        f.quarters_kept = (flags & 2) != 0;
        f.peak_quarter = quarter;
        each_figure(f, [&](auto& value) { take(at, value); });
    }
    return true;
}

}  // namespace pondrel
