/*
 * Builds energy reports: rows per meter and per group over back-to-back calendar periods, with
 * each circuit's energy, its cost at fixed-window or spot tariffs, peak demand, monthly demand
 * charges, coverage and notes on counter changes, and writes them as JSON, CSV or a text table.
 * report_rows reads each meter's hours once through History::for_each_hour_figures. Each hour goes
 * to that meter's Rows, which keeps one PeriodSum open per period, and to the GroupHours of every
 * shown group using the meter. Each GroupHours later replays its summed hours into the group's own
 * Rows. make_report then runs report_rows a second time over the compared periods and attaches
 * them by start, kind and name.
 */
#include "energy/energy_report.h"

#include "energy/figures_text.h"
#include "readings/energy_guard.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

namespace pondrel {

namespace {
// A text field of a report or a bill: always quoted.
std::string csv_field(const std::string& text) { return csv_text::text(text, csv_text::Quote::Always); }
}  // namespace


namespace {


// The tariffs of one meter or group, by the local day each takes over.
class Prices {
public:
    // Every tariff whose name matches is one version of the price, keyed by the local day its
    // `from` falls on. An empty `name` takes the first tariff's name.
    Prices(const std::vector<Tariff>& tariffs, const std::string& name, const SiteZone& zone) {
        if (tariffs.empty()) return;
        const std::string& wanted = name.empty() ? tariffs.front().name : name;
        for (const Tariff& t : tariffs) {
            if (t.name != wanted) continue;
            // A tariff with no `from`, or one local_midnight cannot place, is keyed INT64_MIN and
            // so is in force from the start.
            const std::optional<std::int64_t> from = t.from.empty() ? std::nullopt : zone.local_midnight(t.from);
            const std::int64_t day = from ? zone.local(*from).day : INT64_MIN;
            in_force_.emplace_back(day, &t);
        }
        // The sort is stable, so among tariffs starting on the same day the later-listed one wins
        // in on().
        std::stable_sort(in_force_.begin(), in_force_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    bool any() const { return !in_force_.empty(); }
    // The tariff in force on local day `day`, if any.
    const Tariff* on(std::int64_t day) const {
        // The entries are sorted by day, so the last one not after `day` is the latest to have
        // taken over. The result is nullptr before the first.
        const Tariff* found = nullptr;
        for (const auto& [from, tariff] : in_force_) {
            if (from <= day) found = tariff;
        }
        return found;
    }

private:
    std::vector<std::pair<std::int64_t, const Tariff*>> in_force_;
};

// The window of `tariff` in force at `local` (-1: its price outside them).
int window_at(const Tariff& tariff, const SiteZone::Local& local) {
    for (std::size_t n = 0; n < tariff.windows.size(); ++n) {
        const TariffWindow& w = tariff.windows[n];
        // `days` is a bitmask with one bit per weekday; a window that is off on this weekday is
        // skipped.
        if ((w.days & (1u << local.weekday)) == 0) continue;
        // A window with from_minute > to_minute wraps past midnight. For example, 1320 to 360
        // (22:00 to 06:00) holds minute 1380 (23:00) and minute 300 (05:00). The first matching
        // window wins.
        const bool inside = w.from_minute <= w.to_minute ? local.minute >= w.from_minute && local.minute < w.to_minute
                                                         : local.minute >= w.from_minute || local.minute < w.to_minute;
        if (inside) return static_cast<int>(n);
    }
    return -1;
}

// What a meter's hour adds (a group's: its circuits summed in energy[0]).
using Part = HourFigures;

// A group's hours: its circuits summed hour by hour, fed each meter's hours
// as they are read (one meter after another, each in order) and kept only as
// the group needs them. Its demand is its highest quarter: the sum of its
// circuits' mean powers in the same quarter (in an hour stored before the
// quarters were kept, the sum of its circuits' own quarter-hour peaks, an
// upper bound, at the hour's start); its coverage its meters' least.
class GroupHours {
public:
    // For each version, of_meter_ lists the circuits of the group on each meter index, and meters_
    // counts how many meters hold any of them. for_each uses that count to judge coverage.
    GroupHours(const std::vector<GroupVersion>& versions, std::size_t meters, std::int64_t first_hour,
               std::int64_t end_hour)
        : first_hour_(first_hour) {
        for (const GroupVersion& v : versions) {
            starts_.push_back(v.first);
            of_meter_.emplace_back(meters);
            for (const auto& [meter, circuit] : *v.second) of_meter_.back()[meter].push_back(circuit);
            meters_.push_back(0);
            for (const auto& circuits : of_meter_.back()) meters_.back() += circuits.empty() ? 0 : 1;
        }
        // One slot per hour in [first_hour, end_hour); an empty or inverted range gives no slots.
        hours_.resize(static_cast<std::size_t>(std::max<std::int64_t>(end_hour - first_hour, 0)));
    }

    void add(std::size_t meter, const Part& m) {
        // Hours outside the kept range are dropped, so an unclipped meter read costs no memory
        // here.
        if (m.hour < first_hour_ || m.hour - first_hour_ >= static_cast<std::int64_t>(hours_.size())) return;
        // The group's circuits in force at the hour's start (none before its first).
        std::size_t version = starts_.size();
        // The scan stops at the first version starting after the hour's start in seconds and keeps
        // the last one before it.
        for (std::size_t v = 0; v < starts_.size() && starts_[v] <= m.hour * 3600; ++v) version = v;
        if (version == starts_.size()) return;
        const std::vector<int>& circuits = of_meter_[version][meter];
        // A meter with no circuit in the version in force adds nothing and isn't counted in
        // `meters`.
        if (circuits.empty()) return;
        Hour& h = hours_[static_cast<std::size_t>(m.hour - first_hour_)];
        h.meters += 1;
        h.version = version;
        // least_covered starts at a full hour, 3600 s, and falls to the least covered of the
        // meters that reported.
        h.least_covered = std::min(h.least_covered, m.covered_s);
        // One meter without kept quarters marks the whole hour, so for_each falls back to the
        // upper bound.
        h.unkept = h.unkept || !m.quarters_kept;
        h.rounds = h.rounds || m.peak_quarter >= 0;
        for (const int circuit : circuits) {
            const std::size_t c = static_cast<std::size_t>(circuit);
            h.energy += m.energy[c];
            // Any circuit's replaced or restarted bit is folded into bit 0: a group's notes tell
            // of a change, not which circuit.
            h.replaced |= m.replaced >> circuit & 1U;
            h.restarted |= m.restarted >> circuit & 1U;
            h.bound += m.circuit_peak[c];
            for (std::size_t q = 0; q < 4; ++q) {
                const float w = m.quarter_w[c][q];
                // A NaN quarter has no figure and leaves quarter_had unset, so it can't pose as
                // zero power.
                if (std::isnan(w)) continue;
                // Adding the circuits' mean powers per quarter gives the group's mean power in
                // that quarter.
                h.quarter_w[q] += w;
                h.quarter_had[q] = true;
            }
        }
    }

    // Its hours with anything of its meters, in order.
    template <typename Take>
    void for_each(Take take) const {
        for (std::size_t at = 0; at < hours_.size(); ++at) {
            const Hour& h = hours_[at];
            // Hours that no meter reported are skipped, so a group's Rows sees gaps just as a
            // meter's does.
            if (h.meters == 0) continue;
            Part p;
            p.hour = first_hour_ + static_cast<std::int64_t>(at);
            p.energy[0] = h.energy;
            p.replaced = h.replaced;
            p.restarted = h.restarted;
            // In an unkept hour the peak is the sum of the circuits' own peaks, placed at quarter
            // 0 only when some meter had rounds. Otherwise peak_quarter stays negative and no peak
            // is recorded.
            if (h.unkept) {
                p.peak_w = h.bound;
                if (h.rounds) p.peak_quarter = 0;
            } else {
                for (int q = 0; q < 4; ++q) {
                    if (!h.quarter_had[static_cast<std::size_t>(q)]) continue;
                    const double w = h.quarter_w[static_cast<std::size_t>(q)];
                    // The highest summed quarter is taken; on a tie the earlier quarter stays.
                    if (p.peak_quarter < 0 || w > p.peak_w) {
                        p.peak_w = w;
                        p.peak_quarter = q;
                    }
                }
            }
            // Coverage counts only when every meter of the version reported the hour. With
            // circuits on two meters and one meter's hour missing, covered_s is 0.
            p.covered_s = h.meters == meters_[h.version] ? h.least_covered : 0.0;
            p.quarters_kept = !h.unkept;
            for (std::size_t q = 0; q < 4; ++q) {
                // Row 0 carries the group's per-quarter sums for spot costing, NaN where no meter
                // had a figure.
                p.quarter_w[0][q] = h.quarter_had[q] ? static_cast<float>(h.quarter_w[q]) : NAN;
            }
            take(p);
        }
    }

private:
    struct Hour {
        double energy = 0;
        double bound = 0;                   // the sum of the circuits' own peaks
        // Summed only over meters whose quarter was not NaN.
        std::array<double, 4> quarter_w{};  // the group's mean power per quarter
        std::array<bool, 4> quarter_had{};
        double least_covered = 3600.0;
        int meters = 0;                     // of its meters, how many had the hour
        std::size_t version = 0;            // its circuits in force in the hour
        bool unkept = false;
        bool rounds = false;                // whether any of its meters had rounds in it
        std::uint64_t replaced = 0, restarted = 0;
    };
    std::int64_t first_hour_;
    std::vector<std::int64_t> starts_;                      // by version: when it takes over
    std::vector<std::vector<std::vector<int>>> of_meter_;  // by version and meter: its circuits in the group
    std::vector<int> meters_;                               // by version: how many meters its circuits are on
    std::vector<Hour> hours_;
};

// A period's row of one meter or group, summed from its hours one by one.
class PeriodSum {
public:
    // `width` is the number of circuits: cost_, energy_kwh and circuit_peak_kw each hold one entry
    // per circuit (1 for a group).
    PeriodSum(std::int64_t start, std::int64_t end, std::size_t width, const Prices& prices, Period period,
              const SiteZone& zone)
        : prices_(prices), period_(period), zone_(zone), cost_(width, 0.0) {
        row_.start = start;
        row_.end = end;
        row_.energy_kwh.assign(width, 0.0);
        row_.circuit_peak_kw.assign(width, 0.0);
    }

    // An hour that overlaps the period (the part within it counts).
    void add(const Part& p) {
        // Only the part of the hour inside the period counts. With the period starting at 10:30,
        // the hour from 10:00 gives [10:30, 11:00) and a weight of 0.5.
        const std::int64_t h0 = p.hour * 3600, h1 = h0 + 3600;
        const std::int64_t lo = std::max(h0, row_.start), hi = std::min(h1, row_.end);
        if (hi <= lo) return;
        const double weight = static_cast<double>(hi - lo) / 3600.0;
        const Tariff* t = nullptr;
        double price = 0;
        ReportRow::Band* band = nullptr;
        if (prices_.any()) {
            // The tariff, and any window, are chosen by the local time of the part's start lo, not
            // the hour's start.
            const SiteZone::Local local = zone_.local(lo);
            t = prices_.on(local.day);
            // A spot tariff is costed quarter by quarter in add_spot_cost; price and band stay
            // empty here, so the loop below books energy only.
            if (t != nullptr && t->spot) {
                add_spot_cost(p, *t, lo, hi, weight);
            } else if (t != nullptr) {
                const int window = window_at(*t, local);
                // Outside every window the tariff's base price applies.
                price = window < 0 ? t->price_per_kwh : t->windows[static_cast<std::size_t>(window)].price_per_kwh;
                band = &band_of(*t, window);
            }
        }
        for (std::size_t n = 0; n < cost_.size(); ++n) {
            row_.energy_kwh[n] += p.energy[n] * weight;
            cost_[n] += p.energy[n] * weight * price;
            // Fixed-price bands gather only kWh; their price comes from band_of, and finish()
            // leaves them as they are.
            if (band != nullptr) band->kwh += p.energy[n] * weight;
            // circuit_peak is in W; the period keeps each circuit's highest hourly figure, in kW.
            row_.circuit_peak_kw[n] = std::max(row_.circuit_peak_kw[n], p.circuit_peak[n] / 1000.0);
        }
        // Readings are taken only from hours with rounds and of this row's width. The first such
        // hour sets the start, and every later one replaces the end.
        if (p.had_rounds && cost_.size() == p.reading_first.size()) {
            if (row_.reading_start.empty()) {
                for (std::size_t n = 0; n < cost_.size(); ++n) row_.reading_start.emplace_back(p.reading_first[n]);
            }
            row_.reading_end.assign(p.reading_last.begin(), p.reading_last.end());
        }
        // Covered seconds are scaled by the part's weight and divided by the period's length in
        // finish().
        covered_ += p.covered_s * weight;
        if (p.replaced != 0 || p.restarted != 0) changes_.push_back({p.hour, p.replaced, p.restarted});
        if (p.peak_quarter < 0) return;
        const std::int64_t at = h0 + 900 * p.peak_quarter;
        // A peak whose quarter starts outside the period isn't this period's, even though the hour
        // overlaps it.
        if (at < row_.start || at >= row_.end) return;
        // The first peak is taken at once; later ones only if strictly higher.
        if (!row_.peak_at || p.peak_w / 1000.0 > row_.peak_demand_kw) {
            row_.peak_demand_kw = p.peak_w / 1000.0;
            row_.peak_at = at;
        }
        if (t != nullptr && t->demand_price_per_kw) {
            // Month bounds are cached and recomputed only when the quarter leaves them. month_end_
            // starting at INT64_MIN forces the first computation.
            if (at < month_ || at >= month_end_) {
                month_ = zone_.period_start(Period::Month, at);
                month_end_ = zone_.next_period(Period::Month, month_);
            }
            auto found = month_peaks_.find(month_);
            // Each month keeps its highest quarter together with the tariff in force then, which
            // supplies that month's demand price.
            if (found == month_peaks_.end() || p.peak_w > found->second.peak_w) month_peaks_[month_] = {p.peak_w, at, t};
        }
    }

    ReportRow finish() {
        for (ReportRow::Band& band : row_.bands) {
            // A spot band's price is its mean: for example, a cost of 3.0 over 12 kWh gives 0.25
            // per kWh.
            if (band.cost && band.kwh != 0) band.price_per_kwh = *band.cost / band.kwh;
        }
        // price_coverage is the share of the spot-priced seconds that found a price; it stays
        // unset when nothing was at spot prices.
        if (spot_held_s_ > 0) row_.price_coverage = 1.0 - static_cast<double>(unpriced_s_) / static_cast<double>(spot_held_s_);
        if (unpriced_s_ > 0) {
            row_.notes.push_back("no price for " + figure_text(static_cast<double>(unpriced_s_) / 3600.0) + " of the " +
                                 figure_text(static_cast<double>(spot_held_s_) / 3600.0) +
                                 " hours held at spot prices (the first from " + zone_.local_date(first_unpriced_) + " " +
                                 zone_.local_clock(first_unpriced_) + "): no cost");
        }
        if (prices_.any()) {
            // The currency is that of the tariff in force on the period's first local day.
            const Tariff* t = prices_.on(zone_.local(row_.start).day);
            if (t != nullptr) row_.currency = t->currency;
            double energy = 0, demand = 0;
            for (double c : cost_) energy += c;
            // A month's demand is priced in a report of whole months (months, years).
            if (period_kind(period_).unit == CalendarUnit::Month) {
                for (const auto& [first, peak] : month_peaks_) {
                    const double price = *peak.tariff->demand_price_per_kw;
                    demand += peak.peak_w / 1000.0 * price;
                    // One demand line per month, in month order because month_peaks_ is a map.
                    row_.demands.push_back({first, peak.peak_w / 1000.0, peak.at, price, peak.tariff->name});
                }
            }
            row_.demand_cost = demand;
            // Any unpriced spot second leaves the energy cost, the total cost and every circuit
            // cost unset, while demand_cost is still set.
            if (unpriced_s_ == 0) {
                row_.energy_cost = energy;
                row_.cost = energy + demand;
                for (double c : cost_) row_.circuit_cost.emplace_back(c);
            } else {
                // One empty cost per circuit keeps circuit_cost the same width as energy_kwh for
                // the CSV writer.
                row_.circuit_cost.assign(cost_.size(), std::nullopt);
            }
        } else {
            row_.circuit_cost.assign(cost_.size(), std::nullopt);
        }
        // Capped at 1, since a weighted sum can exceed the period's length where hours reach past
        // it.
        row_.coverage = std::min(1.0, covered_ / static_cast<double>(row_.end - row_.start));
        write_notes();
        return std::move(row_);
    }

private:
    const Prices& prices_;
    Period period_;
    const SiteZone& zone_;
    ReportRow row_;
    // The counters' changes, in a note for the row (and a meter's circuits).
    void write_notes() {
        // Only a meter, with more than one circuit, gets per-circuit notes; a group's changes
        // appear only in the row's notes.
        const bool meter = cost_.size() > 1;
        row_.circuit_notes.assign(meter ? cost_.size() : 0, "");
        for (const Change& c : changes_) {
            const std::string hour = "in the hour from " + zone_.local_date(c.hour * 3600) + " " +
                                     zone_.local_clock(c.hour * 3600);
            const auto note = [&](std::uint64_t mask, const char* what) {
                if (mask == 0) return;
                // Testing mask & (mask - 1) for zero tells one set bit from several: 0b100 gives
                // 0, so the note names one circuit.
                const bool one = (mask & (mask - 1)) == 0;
                row_.notes.push_back(hour +
                                     (!meter ? std::string(", a counter of the group's circuits")
                                             : (one ? ", the counter of circuit " : ", the counters of circuits ") +
                                                   circuit_list(mask)) +
                                     what);
                for (std::size_t n = 0; n < row_.circuit_notes.size(); ++n) {
                    // Bit n of the mask marks circuit n, the same index as energy_kwh.
                    if ((mask >> n & 1U) == 0) continue;
                    std::string& text = row_.circuit_notes[n];
                    text += (text.empty() ? "" : "; ") + hour + ", the counter" + what;
                }
            };
            // Both kinds of change in one hour give two notes, the replaced one first.
            note(c.replaced, " went back or jumped: nothing booked for the change");
            note(c.restarted, " started again near zero: the new reading booked");
        }
    }

    struct Change {
        std::int64_t hour;
        std::uint64_t replaced, restarted;
    };
    std::vector<Change> changes_;
    std::vector<double> cost_;
    double covered_ = 0;

    // The part [lo, hi) of an hour (`weight` of it) at `tariff`'s spot
    // prices: each quarter's share of a circuit's energy is its share of the
    // circuit's mean power over the quarters (where the hour kept them and
    // they say anything), else of the time; a quarter without a price leaves
    // the part uncosted.
    void add_spot_cost(const Part& p, const Tariff& tariff, std::int64_t lo, std::int64_t hi, double weight) {
        // The part's seconds count as held at spot prices whether or not they end up priced.
        spot_held_s_ += hi - lo;
        const std::int64_t h0 = p.hour * 3600;
        std::array<double, 4> price{}, seconds{};
        for (std::size_t q = 0; q < 4; ++q) {
            const std::int64_t q0 = h0 + 900 * static_cast<std::int64_t>(q);
            const std::int64_t from = std::max(q0, lo), to = std::min(q0 + 900, hi);
            // Quarters not overlapping [lo, hi) get no seconds and so no share.
            if (to <= from) continue;
            seconds[q] = static_cast<double>(to - from);
            const std::optional<double> spot = tariff.spot->at(from);
            // A price is needed at both the first and the last second of each quarter's overlap.
            // Without one, the whole part is counted unpriced and the function returns before any
            // cost or band is touched.
            if (!spot || !tariff.spot->at(to - 1)) {
                if (unpriced_s_ == 0 || from < first_unpriced_) first_unpriced_ = from;
                unpriced_s_ += hi - lo;
                return;
            }
            // The tariff's own price_per_kwh is added to the spot price.
            price[q] = *spot + tariff.price_per_kwh;
        }
        ReportRow::Band& band = band_of(tariff, kSpotBand);
        for (std::size_t n = 0; n < cost_.size(); ++n) {
            const double energy = p.energy[n] * weight;
            // Shares default to each quarter's seconds within the part.
            std::array<double, 4> share = seconds;
            if (p.quarters_kept) {
                std::array<double, 4> by_power{};
                bool usable = true;
                for (std::size_t q = 0; q < 4; ++q) {
                    const float w = p.quarter_w[n][q];
                    if (std::isnan(w)) continue;
                    // One negative quarter power makes the whole set unusable, and the time shares
                    // stay.
                    usable = usable && w >= 0;
                    // Power times seconds gives each quarter's share of the energy. For a full
                    // hour at 1000, 1000, 2000 and 0 W the shares are 25%, 25%, 50% and 0.
                    by_power[q] = static_cast<double>(w) * seconds[q];
                }
                double total = 0;
                for (double s : by_power) total += s;
                if (usable && total > 0) share = by_power;
            }
            double total = 0, priced = 0;
            for (std::size_t q = 0; q < 4; ++q) {
                total += share[q];
                priced += share[q] * price[q];
            }
            // Cost is the energy times the share-weighted mean price; no shares at all leaves a
            // cost of zero.
            const double cost = total > 0 ? energy * priced / total : 0;
            cost_[n] += cost;
            band.kwh += energy;
            band.cost = band.cost.value_or(0) + cost;
        }
    }
    // -2 keeps the spot band apart from -1 (outside the windows) and from any window index.
    static constexpr int kSpotBand = -2;
    std::int64_t spot_held_s_ = 0;   // the seconds of hours held at spot prices
    std::int64_t unpriced_s_ = 0;    // of those, without a price
    // Meaningful only while unpriced_s_ is above zero; the first unpriced part sets it.
    std::int64_t first_unpriced_ = 0;
    // Each month's peak, for a demand price; the month of the hour last seen.
    struct MonthPeak {
        double peak_w;
        std::int64_t at;
        const Tariff* tariff;
    };
    std::map<std::int64_t, MonthPeak> month_peaks_;
    // The row's band of `tariff`'s `window` (-1: outside its windows).
    ReportRow::Band& band_of(const Tariff& tariff, int window) {
        // Bands are found by (tariff address, window), so two tariffs with the same name stay
        // separate bands.
        for (std::size_t n = 0; n < band_keys_.size(); ++n) {
            if (band_keys_[n] == std::make_pair(&tariff, window)) return row_.bands[n];
        }
        band_keys_.emplace_back(&tariff, window);
        ReportRow::Band band;
        band.tariff = tariff.name;
        // The label names the window, the spot prices, or the base price as "all times" when the
        // tariff has no windows and "other times" when it has some.
        band.label = window >= 0                 ? tariff.windows[static_cast<std::size_t>(window)].label
                     : window == kSpotBand      ? "spot prices"
                     : tariff.windows.empty()   ? "all times"
                                                : "other times";
        band.price_per_kwh = window >= 0 ? tariff.windows[static_cast<std::size_t>(window)].price_per_kwh
                                         : tariff.price_per_kwh;
        row_.bands.push_back(band);
        return row_.bands.back();
    }
    std::vector<std::pair<const Tariff*, int>> band_keys_;
    std::int64_t month_ = 0, month_end_ = INT64_MIN;
};

// The rows of one meter or group over `starts` (periods back to back, the
// last ending at `end`), fed its hours in order.
class Rows {
public:
    Rows(const std::vector<std::int64_t>& starts, std::int64_t end, std::size_t width, Prices prices, Period period,
         const SiteZone& zone)
        : starts_(starts), end_(end), width_(width), prices_(std::move(prices)), period_(period), zone_(zone) {}

    void add(const Part& p) {
        const std::int64_t h0 = p.hour * 3600, h1 = h0 + 3600;
        while (next_ < starts_.size() && h0 >= period_end(next_)) close();
        // An hour may reach into the periods after (a zone's half-hour offset).
        for (std::size_t at = next_; at < starts_.size() && starts_[at] < h1; ++at) {
            // An hour crossing a period boundary is added to each period it overlaps, and each one
            // after the first closes the one before. With periods starting at :30 in a zone with a
            // half-hour offset, the hour from 10:00 goes into both.
            if (at != next_) close();
            open().add(p);
        }
    }
    std::vector<ReportRow> finish() {
        while (next_ < starts_.size()) close();
        return std::move(rows_);
    }

private:
    // Each period ends where the next starts; the last ends at end_.
    std::int64_t period_end(std::size_t at) const { return at + 1 < starts_.size() ? starts_[at + 1] : end_; }
    PeriodSum& open() {
        // The PeriodSum is made on first use, so a period with no hours still gets one when
        // closed.
        if (!sum_) sum_.emplace(starts_[next_], period_end(next_), width_, prices_, period_, zone_);
        return *sum_;
    }
    void close() {
        rows_.push_back(open().finish());
        sum_.reset();
        ++next_;
    }
    // A reference: the caller's vector of starts must outlive this object.
    const std::vector<std::int64_t>& starts_;
    std::int64_t end_;
    std::size_t width_;
    Prices prices_;
    Period period_;
    const SiteZone& zone_;
    std::size_t next_ = 0;
    std::optional<PeriodSum> sum_;
    std::vector<ReportRow> rows_;
};

std::string joined(const std::vector<std::string>& notes) {
    std::string out;
    // Notes are joined with "; ", with no separator before the first.
    for (const std::string& note : notes) out += (out.empty() ? "" : "; ") + note;
    return out;
}

}  // namespace

std::vector<GroupVersion> group_versions(const ReportGroup& group, const SiteZone& zone) {
    // An empty or unparseable day is INT64_MIN, so the version is in force from the start.
    const auto start = [&](const std::string& day) {
        const std::optional<std::int64_t> midnight = day.empty() ? std::nullopt : zone.local_midnight(day);
        return midnight.value_or(INT64_MIN);
    };
    // The first version is the group's own circuits from group.from, followed by each later change
    // in its listed order.
    std::vector<GroupVersion> versions{{start(group.from), &group.circuits}};
    for (const ReportGroup::Change& c : group.later) versions.emplace_back(start(c.from), &c.circuits);
    return versions;
}

std::vector<std::pair<std::size_t, int>> group_circuits_during(const ReportGroup& group, const SiteZone& zone,
                                                                std::int64_t start, std::int64_t end) {
    const std::vector<GroupVersion> versions = group_versions(group, zone);
    std::vector<std::pair<std::size_t, int>> circuits;
    for (std::size_t v = 0; v < versions.size(); ++v) {
        // A version runs until the next one starts; the last runs on without end.
        const std::int64_t until = v + 1 < versions.size() ? versions[v + 1].first : INT64_MAX;
        if (versions[v].first >= end || until <= start) continue;
        for (const auto& circuit : *versions[v].second) {
            // Each (meter, circuit) pair appears once, in the order first seen, even when it is in
            // several versions.
            if (std::find(circuits.begin(), circuits.end(), circuit) == circuits.end()) circuits.push_back(circuit);
        }
    }
    return circuits;
}

std::optional<std::pair<std::int64_t, std::int64_t>> statistics_span(History& history, const ReportSetup& setup) {
    std::optional<std::pair<std::int64_t, std::int64_t>> span;
    for (const ReportMeter& m : setup.meters) {
        if (const auto s = history.hour_span(m.data_id, m.series)) {
            // The result is the earliest first hour and the latest last hour over all meters; it
            // is empty when no meter has hours.
            span = span ? std::make_pair(std::min(span->first, s->first), std::max(span->second, s->second)) : *s;
        }
    }
    return span;
}

namespace {

// How many meters and groups `ask` shows.
std::size_t entities_of(const ReportSetup& setup, const ReportAsk& ask) {
    // An ask naming no meter and no group shows all of them.
    if (ask.meters.empty() && ask.groups.empty()) return setup.meters.size() + setup.groups.size();
    std::size_t entities = 0;
    for (const ReportMeter& m : setup.meters) {
        entities += std::find(ask.meters.begin(), ask.meters.end(), m.name) != ask.meters.end() ? 1 : 0;
    }
    for (const ReportGroup& g : setup.groups) {
        entities += std::find(ask.groups.begin(), ask.groups.end(), g.name) != ask.groups.end() ? 1 : 0;
    }
    return entities;
}

// The longest a period of `period` can be, seconds (a day with an hour
// more at a change of summer time, a leap year).
std::int64_t longest(Period period) {
    const PeriodKind& kind = period_kind(period);
    switch (kind.unit) {
    case CalendarUnit::Hour: return 3600 * kind.count;
    case CalendarUnit::Day: return 25 * 3600 * kind.count;
    case CalendarUnit::Week: return (7 * 86400 + 3600) * kind.count;
    // Months add one hour per span rather than per month; the figure is only used as a lower bound
    // on the number of periods.
    case CalendarUnit::Month: return 31 * 86400 * kind.count + 3600;
    }
    return 3600;
}

}  // namespace

std::vector<std::int64_t> report_periods(const ReportSetup& setup, const SiteZone& zone, const ReportAsk& ask) {
    const std::size_t entities = entities_of(setup, ask);
    // The row limit is shared among the entities: with 8 meters and groups, each may have an
    // eighth of kMaxReportRows periods.
    const std::size_t most_periods = kMaxReportRows / std::max<std::size_t>(entities, 1);
    const auto too_many = [&] {
        return std::length_error("the range holds more than " + std::to_string(most_periods) + " " +
                                 period_name(ask.period) + "s of " + std::to_string(entities) +
                                 " meters and groups; ask for a longer period or a shorter range");
    };
    std::vector<std::int64_t> starts;
    // A span is a single period from since to until, or none when the range is empty.
    if (ask.span) return ask.since < ask.until ? std::vector<std::int64_t>{ask.since} : std::vector<std::int64_t>{};
    // A range that holds too many periods even at their longest is refused
    // at once, without walking them.
    if (ask.until > ask.since &&
        static_cast<std::uint64_t>((ask.until - ask.since) / longest(ask.period)) > most_periods) {
        throw too_many();
    }
    // The first period is the one holding `since`, so it may begin before it.
    for (std::int64_t at = zone.period_start(ask.period, ask.since); at < ask.until;
         at = zone.next_period(ask.period, at)) {
        // Throws as soon as one more period would go past the limit.
        if (starts.size() == most_periods) throw too_many();
        starts.push_back(at);
    }
    return starts;
}

void for_each_report_slice(History& history, const ReportSetup& setup, const SiteZone& zone, const ReportAsk& ask,
                           std::size_t periods, const std::function<void(std::vector<ReportRow>)>& take) {
    const std::vector<std::int64_t> starts = report_periods(setup, zone, ask);
    // A slice size of 0 is taken as 1.
    periods = std::max<std::size_t>(periods, 1);
    for (std::size_t from = 0; from < starts.size(); from += periods) {
        ReportAsk slice = ask;
        slice.since = starts[from];
        // Each slice is a report of its own running up to the next slice's first start; the last
        // one runs to ask.until.
        slice.until = from + periods < starts.size() ? starts[from + periods] : ask.until;
        take(make_report(history, setup, zone, slice));
    }
}

std::optional<Compare> compare_named(const std::string& name) {
    if (name == "previous") return Compare::Previous;
    if (name == "year") return Compare::Year;
    return std::nullopt;
}

double energy_sum(const std::vector<double>& energy_kwh) {
    double kwh = 0;
    for (const double e : energy_kwh) kwh += e;
    return kwh;
}

std::optional<std::int64_t> compared_start(const SiteZone& zone, Period period, Compare compare, std::int64_t start) {
    std::optional<std::int64_t> found;
    if (compare == Compare::Previous) {
        // The previous period is the one holding the second just before `start`.
        found = zone.period_start(period, start - 1);
    } else if (compare == Compare::Year && period_kind(period).unit == CalendarUnit::Week) {
        // 52 weeks: a Monday again, a few hours in whatever the clocks did.
        found = zone.period_start(period, start - 364 * 86400 + 3 * 3600);
    } else if (compare == Compare::Year) {
        // Same local date and clock a year back, rebuilt as text. For example, 2024-02-29 at 00:00
        // becomes 2023-02-28 at 00:00, since 29 February may not exist the year before.
        std::string date = zone.local_date(start);
        const int year = std::stoi(date.substr(0, 4)) - 1;
        // Years before 1970 give no comparison.
        if (year < 1970) return std::nullopt;
        if (date.compare(5, 5, "02-29") == 0) date.replace(8, 2, "28");
        char text[40];
        std::snprintf(text, sizeof text, "%04d%sT%s", year, date.substr(4).c_str(), zone.local_clock(start).c_str());
        if (const auto at = zone.instant_of(text)) found = zone.period_start(period, *at);
    }
    // Times before the epoch give no comparison either.
    if (!found || *found < 0) return std::nullopt;
    return found;
}

namespace {

std::vector<ReportRow> report_rows(History& history, const ReportSetup& setup, const SiteZone& zone,
                                   const ReportAsk& ask);

}  // namespace

std::vector<ReportRow> make_report(History& history, const ReportSetup& setup, const SiteZone& zone,
                                   const ReportAsk& ask) {
    std::vector<ReportRow> rows = report_rows(history, setup, zone, ask);
    // Spans, empty reports and reports without a comparison are returned as they are.
    if (ask.compare == Compare::None || ask.span || rows.empty()) return rows;
    // The other periods in one report of their own, found by start and name.
    std::map<std::int64_t, std::int64_t> other_of;  // a period's start: the other's
    for (const ReportRow& row : rows) {
        // Rows of one period share a start, so each start is worked out once.
        if (other_of.count(row.start) != 0) continue;
        if (const auto other = compared_start(zone, ask.period, ask.compare, row.start)) other_of[row.start] = *other;
    }
    if (other_of.empty()) return rows;
    std::int64_t first = other_of.begin()->second, last = first;
    for (const auto& [start, other] : other_of) {
        first = std::min(first, other);
        last = std::max(last, other);
    }
    ReportAsk others = ask;
    others.compare = Compare::None;
    others.since = first;
    // One report from the earliest to the latest compared start. The +1 makes report_periods
    // include the period holding the last start, and periods in between are read too.
    others.until = last + 1;
    std::map<std::tuple<std::int64_t, bool, std::string>, const ReportRow*> found;
    const std::vector<ReportRow> other_rows = report_rows(history, setup, zone, others);
    for (const ReportRow& row : other_rows) found[{row.start, row.group, row.name}] = &row;
    for (ReportRow& row : rows) {
        const auto other = other_of.find(row.start);
        if (other == other_of.end()) continue;
        const auto match = found.find({other->second, row.group, row.name});
        // A row whose counterpart is missing, such as a meter with no hours in the other range,
        // keeps no comparison.
        if (match == found.end()) continue;
        const ReportRow& o = *match->second;
        row.compared = ReportRow::Compared{o.start, o.end, o.energy_kwh, o.circuit_cost, o.cost, o.coverage};
    }
    return rows;
}

namespace {

std::vector<ReportRow> report_rows(History& history, const ReportSetup& setup, const SiteZone& zone,
                                   const ReportAsk& ask) {
    const bool all = ask.meters.empty() && ask.groups.empty();
    // meter_read marks the meters a shown group needs, whether or not they are shown themselves.
    std::vector<bool> meter_shown(setup.meters.size(), all), meter_read(setup.meters.size(), false);
    std::vector<bool> group_shown(setup.groups.size(), all);
    for (std::size_t i = 0; i < setup.meters.size(); ++i) {
        if (std::find(ask.meters.begin(), ask.meters.end(), setup.meters[i].name) != ask.meters.end()) meter_shown[i] = true;
    }
    for (std::size_t i = 0; i < setup.groups.size(); ++i) {
        if (std::find(ask.groups.begin(), ask.groups.end(), setup.groups[i].name) != ask.groups.end()) group_shown[i] = true;
        if (group_shown[i]) {
            // The circuits of every version count, so a meter used only in an earlier version is
            // still read.
            for (const auto& entry : setup.groups[i].circuits) meter_read[entry.first] = true;
            for (const auto& change : setup.groups[i].later) {
                for (const auto& entry : change.circuits) meter_read[entry.first] = true;
            }
        }
    }
    // A span starts exactly at `since`; other reports start at the start of the period holding it.
    const std::int64_t first = ask.span ? ask.since : zone.period_start(ask.period, ask.since);
    const std::vector<std::int64_t> starts = report_periods(setup, zone, ask);
    if (starts.empty()) return {};
    // The end is the end of the last period, or the span's `until`.
    const std::int64_t end = ask.span ? ask.until : zone.next_period(ask.period, starts.back());
    // A span's demand is priced per month, as a month's is.
    const Period pricing = ask.span ? Period::Month : ask.period;

    // Each meter's rows as its hours are read, and the groups' hours fed as they are.
    const std::int64_t first_hour = hour_of(first), end_hour = hour_of(end - 1) + 1;
    // The groups' hours are kept only over the hours the history has (a
    // report's range may run from 1970 to 9999).
    std::int64_t group_first = first_hour, group_end = first_hour;
    if (const auto held = statistics_span(history, setup)) {
        group_first = std::max(first_hour, held->first);
        // With no statistics at all, group_first equals group_end, so the groups keep no hour
        // slots.
        group_end = std::max(group_first, std::min(end_hour, held->second + 1));
    }
    std::vector<std::optional<GroupHours>> group_hours(setup.groups.size());
    std::vector<std::vector<std::size_t>> groups_of(setup.meters.size());
    for (std::size_t g = 0; g < setup.groups.size(); ++g) {
        if (!group_shown[g]) continue;
        const std::vector<GroupVersion> versions = group_versions(setup.groups[g], zone);
        group_hours[g].emplace(versions, setup.meters.size(), group_first, group_end);
        for (const GroupVersion& v : versions) {
            for (const auto& entry : *v.second) {
                auto& of = groups_of[entry.first];
                // Each group is listed once per meter, even when several versions use that meter.
                if (std::find(of.begin(), of.end(), g) == of.end()) of.push_back(g);
            }
        }
    }
    std::vector<std::vector<ReportRow>> by_entity;
    for (std::size_t i = 0; i < setup.meters.size(); ++i) {
        if (!meter_shown[i] && !meter_read[i]) continue;
        std::optional<Rows> rows;
        Prices prices(setup.tariffs, setup.meters[i].tariff, zone);
        // Rows are made only for shown meters; the Prices are moved into them, and a meter read
        // only for its groups needs none.
        if (meter_shown[i]) rows.emplace(starts, end, HourStatistics::kCircuits, std::move(prices), pricing, zone);
        // One pass over each meter's hours feeds both its own rows and every group that uses it.
        history.for_each_hour_figures(setup.meters[i].data_id, setup.meters[i].series, first_hour, end_hour,
                                      [&](const Part& part) {
                                          if (rows) rows->add(part);
                                          for (const std::size_t g : groups_of[i]) group_hours[g]->add(i, part);
                                      });
        if (!rows) continue;
        by_entity.push_back(rows->finish());
        for (ReportRow& row : by_entity.back()) {
            row.name = setup.meters[i].name;
            row.circuit_names = setup.meters[i].circuit_names;
        }
    }
    for (std::size_t i = 0; i < setup.groups.size(); ++i) {
        if (!group_shown[i]) continue;
        Rows rows(starts, end, 1, Prices(setup.tariffs, setup.groups[i].tariff, zone), pricing, zone);
        group_hours[i]->for_each([&](const Part& part) { rows.add(part); });
        // A group's hours are freed once they have been replayed into its rows.
        group_hours[i].reset();
        by_entity.push_back(rows.finish());
        for (ReportRow& row : by_entity.back()) {
            row.group = true;
            row.name = setup.groups[i].name;
        }
    }
    std::vector<ReportRow> rows;
    // The output is period by period: within each period, the shown meters in setup order, then
    // the shown groups.
    rows.reserve(starts.size() * by_entity.size());
    for (std::size_t p = 0; p < starts.size(); ++p) {
        // Every entity has exactly starts.size() rows, because Rows::finish closes every period.
        for (std::vector<ReportRow>& entity : by_entity) rows.push_back(std::move(entity[p]));
    }
    return rows;
}

}  // namespace

std::string report_json(const std::vector<ReportRow>& rows, const SiteZone& zone) {
    // An empty report is "[]\n". Otherwise the rows sit between "[" and "\n]\n", each on its own
    // line.
    return "[" + report_json_rows(rows, zone, true) + (rows.empty() ? "]\n" : "\n]\n");
}

// `first` false starts with ",\n", so a batch can follow one already written into the same array.
std::string report_json_rows(const std::vector<ReportRow>& rows, const SiteZone& zone, bool first) {
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ReportRow& r = rows[i];
        out += i == 0 && first ? "\n" : ",\n";
        out += "{\"period_start\":" + json_string(zone.iso(r.start)) + ",\"period_end\":" + json_string(zone.iso(r.end));
        out += std::string(r.group ? ",\"group\":" : ",\"meter\":") + json_string(r.name);
        out += ",\"energy_kWh\":";
        // A group's energy is a single figure; a meter's is a list by circuit, followed by its
        // circuit names.
        if (r.group) {
            out += figure_text(r.energy_kwh.at(0));
        } else {
            out += "[";
            for (std::size_t n = 0; n < r.energy_kwh.size(); ++n) out += (n ? "," : "") + figure_text(r.energy_kwh[n]);
            out += "],\"circuit_names\":[";
            for (std::size_t n = 0; n < r.circuit_names.size(); ++n) out += (n ? "," : "") + json_string(r.circuit_names[n]);
            out += "]";
        }
        out += ",\"cost\":" + (r.cost ? figure_text(*r.cost) : std::string("null"));
        out += ",\"energy_cost\":" + (r.energy_cost ? figure_text(*r.energy_cost) : std::string("null"));
        out += ",\"demand_cost\":" + (r.demand_cost ? figure_text(*r.demand_cost) : std::string("null"));
        // The currency is shown only when there is a cost to go with it.
        out += ",\"currency\":" + (r.cost && !r.currency.empty() ? json_string(r.currency) : std::string("null"));
        out += ",\"peak_demand_kW\":" + figure_text(r.peak_demand_kw);
        out += ",\"peak_at\":" + (r.peak_at ? json_string(zone.iso(*r.peak_at)) : std::string("null"));
        out += ",\"coverage\":" + figure_text(r.coverage) +
               ",\"price_coverage\":" + (r.price_coverage ? figure_text(*r.price_coverage) : std::string("null")) +
               ",\"notes\":[";
        for (std::size_t n = 0; n < r.notes.size(); ++n) out += (n ? "," : "") + json_string(r.notes[n]);
        out += "]";
        if (r.compared) {
            const ReportRow::Compared& c = *r.compared;
            // `difference` subtracts the compared figures circuit by circuit; a group uses its
            // single figure.
            const auto figures = [&](const std::vector<double>& values, bool difference) {
                if (r.group) return figure_text(values.at(0) - (difference ? c.energy_kwh.at(0) : 0));
                std::string list = "[";
                for (std::size_t n = 0; n < values.size(); ++n) {
                    list += (n ? "," : "") + figure_text(values[n] - (difference ? c.energy_kwh.at(n) : 0));
                }
                return list + "]";
            };
            out += ",\"compared\":{\"period_start\":" + json_string(zone.iso(c.start)) +
                   ",\"period_end\":" + json_string(zone.iso(c.end)) + ",\"energy_kWh\":" + figures(c.energy_kwh, false) +
                   ",\"cost\":" + (c.cost ? figure_text(*c.cost) : std::string("null")) +
                   ",\"coverage\":" + figure_text(c.coverage) + ",\"difference_kWh\":" + figures(r.energy_kwh, true) +
                   ",\"difference_cost\":" + (r.cost && c.cost ? figure_text(*r.cost - *c.cost) : std::string("null")) +
                   "}";
        }
        out += "}";
    }
    return out;
}

std::string report_csv(const std::vector<ReportRow>& rows, const SiteZone& zone) {
    return report_csv_header() + report_csv_rows(rows, zone);
}

std::string report_csv_header(bool compared) {
    // Lines end in CRLF. With `compared`, five columns are added, and compared_columns fills
    // exactly five.
    return std::string("start_date,start_time,end_date,end_time,utc_offset,kind,name,circuit,circuit_name,energy_kWh,"
                       "cost,currency,peak_demand_kW,peak_date,peak_time,coverage,notes") +
           (compared ? ",compared_start_date,compared_start_time,compared_energy_kWh,compared_cost,difference_kWh"
                     : "") +
           "\r\n";
}

namespace {

// The compared columns of a CSV line: of a meter's circuit `n`, of a
// group (n 0), or of the line of a meter's demand charge (n < 0, no energy).
std::string compared_columns(const ReportRow& r, const SiteZone& zone, int n) {
    // A row with no comparison gets five empty columns, so every line has as many columns as the
    // header.
    if (!r.compared) return ",,,,,";
    const ReportRow::Compared& c = *r.compared;
    std::string out = "," + zone.local_date(c.start) + "," + zone.local_clock(c.start) + ",";
    // A demand-charge line carries the compared date and clock, with its energy, cost and
    // difference left empty.
    if (n < 0) return out + ",,";
    const std::size_t i = static_cast<std::size_t>(n);
    std::string cost;
    if (r.group && c.cost) cost = figure_text(*c.cost);
    // An unpriced circuit's compared cost stays blank rather than showing zero.
    if (!r.group && i < c.circuit_cost.size() && c.circuit_cost[i]) cost = figure_text(c.circuit_cost[i].value_or(0));
    return out + figure_text(c.energy_kwh.at(i)) + "," + cost + "," +
           figure_text(r.energy_kwh.at(i) - c.energy_kwh.at(i));
}

}  // namespace

std::string report_csv_rows(const std::vector<ReportRow>& rows, const SiteZone& zone, bool compared) {
    std::string out;
    // Each line ends in its compared columns when asked for.
    const auto end = [&](const ReportRow& r, int n) { return (compared ? compared_columns(r, zone, n) : "") + "\r\n"; };
    for (const ReportRow& r : rows) {
        const std::string head = zone.local_date(r.start) + "," + zone.local_clock(r.start) + "," +
                                 zone.local_date(r.end) + "," + zone.local_clock(r.end) + "," +
                                 zone.iso(r.start).substr(19) + "," + (r.group ? "group," : "meter,") + csv_field(r.name);
        const std::string currency = r.cost ? csv_field(r.currency) : "";
        if (r.group) {
            // A group is one line, with its circuit columns left empty.
            out += head + ",,," + figure_text(r.energy_kwh[0]) + "," + (r.cost ? figure_text(*r.cost) : "") + "," + currency + "," +
                   figure_text(r.peak_demand_kw) + "," + (r.peak_at ? zone.local_date(*r.peak_at) : "") + "," +
                   (r.peak_at ? zone.local_clock(*r.peak_at) : "") + "," + figure_text(r.coverage) + "," +
                   (r.notes.empty() ? "" : csv_field(joined(r.notes))) + end(r, 0);
            continue;
        }
        for (std::size_t n = 0; n < r.energy_kwh.size(); ++n) {
            const bool priced = n < r.circuit_cost.size() && r.circuit_cost[n].has_value();
            const std::string cost = priced ? figure_text(r.circuit_cost[n].value_or(0)) : "";
            // A meter is one line per circuit, numbered from 1. Its peak column is the circuit's
            // own peak, without a peak time.
            out += head + "," + std::to_string(n + 1) + "," + csv_field(n < r.circuit_names.size() ? r.circuit_names[n] : "") +
                   "," + figure_text(r.energy_kwh[n]) + "," + cost + "," + currency + "," +
                   figure_text(r.circuit_peak_kw[n]) + ",,," + figure_text(r.coverage) + "," +
                   (n < r.circuit_notes.size() && !r.circuit_notes[n].empty() ? csv_field(r.circuit_notes[n]) : "") +
                   end(r, static_cast<int>(n));
        }
        // The meter's demand charge on a row of its own: its rows' costs add up to the meter's.
        if (r.demand_cost && !r.demands.empty()) {
            out += head + ",,\"demand charge\",," + figure_text(*r.demand_cost) + "," + currency + "," +
                   figure_text(r.peak_demand_kw) + "," + (r.peak_at ? zone.local_date(*r.peak_at) : "") + "," +
                   (r.peak_at ? zone.local_clock(*r.peak_at) : "") + "," + figure_text(r.coverage) + "," + end(r, -1);
        }
    }
    return out;
}

std::string report_table(const std::vector<ReportRow>& rows, const SiteZone& zone) {
    const bool compared = std::any_of(rows.begin(), rows.end(), [](const ReportRow& r) { return r.compared.has_value(); });
    std::string out;
    // 640 characters per line: snprintf cuts off longer text rather than overrunning.
    char line[640];
    std::snprintf(line, sizeof line, "%-16s  %-24s  %12s  %12s  %9s  %-16s  %8s", "period", "meter or group",
                  "energy kWh", "cost", "peak kW", "peak at", "coverage");
    out += line;
    if (compared) {
        std::snprintf(line, sizeof line, "  %-16s  %12s  %12s", "compared with", "energy kWh", "difference");
        out += line;
    }
    out += "\n";
    for (const ReportRow& r : rows) {
        const double total = energy_sum(r.energy_kwh);
        // The cost is shown rounded to cents, then passed through figure_text.
        const std::string cost = r.cost ? figure_text(std::round(*r.cost * 100) / 100) + " " + r.currency : "-";
        const std::string name = (r.group ? "group " : "") + r.name;
        std::snprintf(line, sizeof line, "%-16s  %-24s  %12.3f  %12s  %9.3f  %-16s  %7.1f%%",
                      (zone.local_date(r.start) + " " + zone.local_clock(r.start)).c_str(), name.c_str(), total,
                      cost.c_str(), r.peak_demand_kw,
                      r.peak_at ? (zone.local_date(*r.peak_at) + " " + zone.local_clock(*r.peak_at)).c_str() : "-",
                      r.coverage * 100);
        out += line;
        if (r.compared) {
            const double before = energy_sum(r.compared->energy_kwh);
            std::snprintf(line, sizeof line, "  %-16s  %12.3f  %+12.3f",
                          (zone.local_date(r.compared->start) + " " + zone.local_clock(r.compared->start)).c_str(),
                          before, total - before);
            out += line;
        } else if (compared) {
            std::snprintf(line, sizeof line, "  %-16s  %12s  %12s", "-", "-", "-");
            out += line;
        }
        out += "\n";
        for (const std::string& note : r.notes) out += "    note: " + note + "\n";
    }
    return out;
}

}  // namespace pondrel
