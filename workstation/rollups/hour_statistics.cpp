/*
 * Derives an hour's peaks from its completed quarters and its open quarter, packs each hour's
 * per-circuit figures into one of two byte layouts and back, and books rounds into hours.
 * StatisticsBook::add rejects non-finite readings and asks each circuit's EnergyGuard what to
 * book. It shares a gap's time and energy out to the earlier hours it covers, then folds the round
 * into its own hour, closing the open quarter when a later one begins. Each hour touched is read
 * once through the HourStore, cached in open_ and written back after every change. HourCatchUp is
 * a store of one hour, so a book resumed from it replays rounds onto that hour alone.
 */
#include "rollups/hour_statistics.h"

#include <algorithm>
#include <cmath>

#include "rollups/stored_fields.h"

namespace pondrel {

namespace {

// Each circuit as stored: energy_first, energy_last (float), energy_used,
// power_sum (double), power_max (float), the quarters' mean powers (4
// floats; the open quarter's: its mean so far; NaN: no rounds). Its highest
// quarter and the open quarter's sum follow from them. 44 bytes: with the
// row's other columns an hour stays within a page, never overflowing.
constexpr std::size_t kStoredCircuit = 4 + 4 + 8 + 8 + 4 + 4 * 4;
// Hours stored before the quarters were kept: energy_first, energy_last,
// energy_used, power_sum, power_max, peak_w (float), quarter_sum (double).
constexpr std::size_t kStoredCircuitBefore = 4 + 4 + 8 + 8 + 4 + 4 + 8;

// Gaps longer than this (a clock set years ahead) are not spread: their
// rise goes to the later round's hour.
constexpr std::int64_t kLongestSpreadS = 400LL * 24 * 3600;

}  // namespace

// Sums every circuit's open-quarter power and divides by the quarter's rounds; e.g. sums 300 W and
// 600 W over 3 rounds give 300 W.
double HourStatistics::open_quarter_w() const {
    double sum = 0;
    for (const Circuit& c : circuits) sum += c.quarter_sum;
    return quarter_rounds > 0 ? sum / static_cast<double>(quarter_rounds) : 0;
}

// The open quarter's running mean counts too, so a peak shows before its quarter completes.
double HourStatistics::circuit_peak_w(int n) const {
    const Circuit& c = circuits[static_cast<std::size_t>(n)];
    const double open = quarter_rounds > 0 ? c.quarter_sum / static_cast<double>(quarter_rounds) : 0;
    return std::max<double>(c.peak_w, open);
}

// An hour of the older layout knows no quarters; the open quarter has no stored mean yet, so its
// running mean is returned instead.
double HourStatistics::circuit_quarter_w(int n, int q) const {
    if (!quarters_kept || q < 0 || q > 3) return kNoQuarter;
    const Circuit& c = circuits[static_cast<std::size_t>(n)];
    if (quarter_rounds > 0 && q == quarter) return c.quarter_sum / static_cast<double>(quarter_rounds);
    return c.quarter_w[static_cast<std::size_t>(q)];
}

// With no completed quarter (-1), the open quarter's mean is the peak alone; otherwise the larger
// of the two.
double HourStatistics::meter_peak() const {
    if (quarter_rounds == 0) return meter_peak_w;
    return meter_peak_quarter < 0 ? open_quarter_w() : std::max(meter_peak_w, open_quarter_w());
}

// Makes the same choice as meter_peak(): the open quarter wins when none is completed or its mean
// is strictly higher.
int HourStatistics::meter_peak_at_quarter() const {
    if (quarter_rounds == 0) return meter_peak_quarter;
    return meter_peak_quarter < 0 || open_quarter_w() > meter_peak_w ? quarter : meter_peak_quarter;
}

// The open quarter's slot holds its running mean, so set_circuits() can rebuild quarter_sum from
// it and quarter_rounds.
std::vector<unsigned char> HourStatistics::stored_circuits() const {
    // An hour begun before the quarters were kept stays so: its early quarters are not known.
    std::vector<unsigned char> stored((quarters_kept ? kStoredCircuit : kStoredCircuitBefore) * kCircuits);
    unsigned char* at = stored.data();
    for (const Circuit& c : circuits) {
        put(at, c.energy_first);
        put(at, c.energy_last);
        put(at, c.energy_used);
        put(at, c.power_sum);
        put(at, c.power_max);
        if (!quarters_kept) {
            put(at, c.peak_w);
            put(at, c.quarter_sum);
            continue;
        }
        for (std::size_t q = 0; q < c.quarter_w.size(); ++q) {
            const bool open = quarter_rounds > 0 && static_cast<int>(q) == quarter;
            put(at, open ? static_cast<float>(c.quarter_sum / static_cast<double>(quarter_rounds)) : c.quarter_w[q]);
        }
    }
    return stored;
}

// The layout is told by size alone: 44 bytes a circuit with quarters, 40 without. `quarter` and
// `quarter_rounds` must be set first.
bool HourStatistics::set_circuits(const unsigned char* stored, std::size_t size) {
    const bool with_quarters = size == kStoredCircuit * kCircuits;
    if (stored == nullptr || (!with_quarters && size != kStoredCircuitBefore * kCircuits)) return false;
    quarters_kept = with_quarters;
    for (Circuit& c : circuits) {
        take(stored, c.energy_first);
        take(stored, c.energy_last);
        take(stored, c.energy_used);
        take(stored, c.power_sum);
        take(stored, c.power_max);
        if (!with_quarters) {
            take(stored, c.peak_w);
            take(stored, c.quarter_sum);
            c.quarter_w.fill(kNoQuarter);
            continue;
        }
        for (float& q : c.quarter_w) take(stored, q);
        // peak_w is not stored in this layout; it is rebuilt as the highest completed quarter's
        // mean.
        c.peak_w = 0;
        c.quarter_sum = 0;
        for (std::size_t q = 0; q < c.quarter_w.size(); ++q) {
            const bool open = quarter_rounds > 0 && static_cast<int>(q) == quarter;
            if (open) {
                // E.g. a stored mean of 250 W over 4 rounds gives a quarter_sum of 1000 W, as
                // exact as the float mean allows.
                c.quarter_sum = static_cast<double>(c.quarter_w[q]) * static_cast<double>(quarter_rounds);
                c.quarter_w[q] = kNoQuarter;  // not completed
            } else if (!std::isnan(c.quarter_w[q])) {
                c.peak_w = std::max(c.peak_w, c.quarter_w[q]);
            }
        }
    }
    return true;
}

// Each guard starts again from the booked counter at `unix_s`, so the next round's rise is
// measured from it.
void StatisticsBook::resume(std::int64_t unix_s, const std::array<float, HourStatistics::kCircuits>& booked) {
    last_unix_ = unix_s;
    guards_ = {};
    for (std::size_t n = 0; n < guards_.size(); ++n) guards_[n].seed(booked[n], static_cast<double>(unix_s));
}

void StatisticsBook::resume(const HourStatistics& last) {
    std::array<float, HourStatistics::kCircuits> booked{};
    for (std::size_t n = 0; n < booked.size(); ++n) booked[n] = last.circuits[n].energy_last;
    resume(last.last_s, booked);
}

// The reference lives in open_, and a call for another hour replaces it, so an hour must be
// written before the next hour is asked for. An hour the store lacks starts empty with only its
// number set.
HourStatistics& StatisticsBook::hour_in(HourStore& store, std::int64_t hour) {
    if (!open_ || open_->hour != hour) {
        open_ = store.read_hour(hour);
        if (!open_) {
            open_ = HourStatistics{};
            open_->hour = hour;
        }
    }
    return *open_;
}

bool StatisticsBook::add(HourStore& store, std::int64_t unix_s, const RoundValues& values, std::int64_t row) {
    bool finite = std::isfinite(values.voltage);
    for (int n = 0; n < HourStatistics::kCircuits; ++n) {
        finite = finite && std::isfinite(values.power[n]) && std::isfinite(values.energy[n]);
    }
    // Returns before any guard is fed, so the guards and last_unix_ stay as they were.
    if (!finite) return false;

    // What each circuit booked since the series' last round.
    std::array<double, HourStatistics::kCircuits> rise{};
    std::uint64_t replaced = 0, restarted = 0;
    for (std::size_t n = 0; n < guards_.size(); ++n) {
        const EnergyGuard::Taking taking = guards_[n].take(values.energy[n], static_cast<double>(unix_s));
        rise[n] = taking.booked_kwh;
        if (taking.verdict == EnergyGuard::Verdict::Replaced) replaced |= std::uint64_t{1} << n;
        if (taking.verdict == EnergyGuard::Verdict::Restarted) restarted |= std::uint64_t{1} << n;
    }

    const std::int64_t hour = hour_of(unix_s);
    // A book never resumed has no last round: the gap is 0, and nothing is covered or spread.
    const std::int64_t gap = last_unix_ ? unix_s - *last_unix_ : 0;
    // Splits the time from the last round to this one over the hours it
    // covers, calling `share(hour, seconds)` for each, oldest first.
    const auto over_gap = [&](auto share) {
        for (std::int64_t at = *last_unix_; at < unix_s;) {
            const std::int64_t h = hour_of(at);
            const std::int64_t end = std::min(unix_s, (h + 1) * 3600);
            share(h, end - at);
            at = end;
        }
    };
    // A gap between 300 s and 3600 s is neither: the whole rise goes to this round's hour and the
    // time stays uncovered. E.g. rounds at 10:59:00 and 11:01:00 (gap 120 s) give hour 10 60000 ms
    // here and hour 11 60000 ms below.
    const bool covered = gap > 0 && gap <= HourStatistics::kCoveredGapS;
    const bool spread = gap > 3600 && gap <= kLongestSpreadS;
    if (covered || spread) {
        std::array<double, HourStatistics::kCircuits> booked{};
        over_gap([&](std::int64_t h, std::int64_t seconds) {
            // The own hour is skipped here so that it takes the remainder below.
            if (h == hour) return;  // this round's own hour is written below
            HourStatistics& earlier = hour_in(store, h);
            if (covered) earlier.covered_ms += seconds * 1000;
            if (spread) {
                for (std::size_t n = 0; n < rise.size(); ++n) {
                    // E.g. rounds at 09:30 and 11:30 (gap 7200 s) with a 2 kWh rise: hour 9 gets
                    // 1800/7200 of it, 0.5 kWh; hour 10 gets 1.0 kWh; hour 11 keeps the remaining
                    // 0.5 kWh.
                    const double part = rise[n] * static_cast<double>(seconds) / static_cast<double>(gap);
                    earlier.circuits[n].energy_used += part;
                    booked[n] += part;
                }
            }
            store.write_hour(earlier);
        });
        // The round's own hour takes what is left, so the parts add up to the rise.
        for (std::size_t n = 0; n < rise.size(); ++n) rise[n] -= booked[n];
    }

    HourStatistics& h = hour_in(store, hour);
    if (covered) h.covered_ms += (unix_s - std::max(*last_unix_, hour * 3600)) * 1000;
    // The quarter is the seconds into the hour divided by 900; e.g. 1000 s gives quarter 1.
    const int quarter = static_cast<int>((unix_s - hour * 3600) / 900);
    const bool first = h.rounds == 0;
    if (first || values.voltage < h.voltage_min) h.voltage_min = values.voltage;
    if (first || values.voltage > h.voltage_max) h.voltage_max = values.voltage;
    h.voltage_sum += values.voltage;
    // A round whose quarter is not later than the open one is summed into the open quarter.
    if (first || h.quarter_rounds == 0) {
        h.quarter = quarter;
    } else if (quarter > h.quarter) {
        // The open quarter is complete: its means are the candidates for the peaks.
        const double meter = h.open_quarter_w();
        for (HourStatistics::Circuit& c : h.circuits) {
            const double mean = c.quarter_sum / static_cast<double>(h.quarter_rounds);
            c.peak_w = std::max(c.peak_w, static_cast<float>(mean));
            c.quarter_w[static_cast<std::size_t>(h.quarter)] = static_cast<float>(mean);
            c.quarter_sum = 0;
        }
        // The meter's mean is taken before the circuits' sums are reset.
        if (h.meter_peak_quarter < 0 || meter > h.meter_peak_w) {
            h.meter_peak_w = meter;
            h.meter_peak_quarter = h.quarter;
        }
        h.quarter = quarter;
        h.quarter_rounds = 0;
    }
    ++h.quarter_rounds;
    for (std::size_t n = 0; n < rise.size(); ++n) {
        HourStatistics::Circuit& c = h.circuits[n];
        // The counter as the guard booked it, falling back to the raw reading when the guard holds
        // none.
        const float booked = guards_[n].last().value_or(values.energy[n]);
        if (first) c.energy_first = booked;
        c.energy_last = booked;
        c.energy_used += rise[n];
        c.power_sum += values.power[n];
        if (first || values.power[n] > c.power_max) c.power_max = values.power[n];
        c.quarter_sum += values.power[n];
    }
    h.counters_replaced |= replaced;
    h.counters_restarted |= restarted;
    if (first) h.first_row = row;
    h.last_row = row;
    h.last_s = unix_s;
    ++h.rounds;
    store.write_hour(h);
    last_unix_ = unix_s;
    return true;
}

// Resuming from the hour's last_s and energy_last makes the replayed rounds book their rises from
// where the stored hour stopped.
HourCatchUp::HourCatchUp(HourStatistics& hour) : hour_(hour) { book_.resume(hour); }

bool HourCatchUp::add(std::int64_t unix_s, const RoundValues& values, std::int64_t row) {
    // A round of another hour is turned away before the book sees it, so the guards are left
    // untouched.
    if (hour_of(unix_s) != hour_.hour) return false;
    book_.add(*this, unix_s, values, row);
    return true;
}

// Only the caught-up hour exists in this store; every other hour reads as absent.
std::optional<HourStatistics> HourCatchUp::read_hour(std::int64_t hour) {
    if (hour == hour_.hour) return hour_;
    return std::nullopt;
}

void HourCatchUp::write_hour(const HourStatistics& statistics) {
    // Writes to any other hour, such as a gap's earlier hours, are dropped.
    if (statistics.hour == hour_.hour) hour_ = statistics;
}

}  // namespace pondrel
