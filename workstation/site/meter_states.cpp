/*
 * Keeps, under one mutex, each configured meter's status, energy guard and booked energy counters,
 * in the site's order. Rounds, failed attempts and implausible verdicts arrive through the
 * RoundOutput calls and change the meter found by name. set_site replaces the list and carries
 * over a meter whose name, data id and series are unchanged. Readers get copies or shared
 * snapshots: seen() stamps a status copy with its age and staleness against one clock reading,
 * taken before the lock. Warnings from the energy guard are gathered under the lock and reported
 * once it is released.
 */
#include "site/meter_states.h"

#include <algorithm>

#include "readings/local_time.h"

namespace pondrel {

MeterStates::MeterStates(std::function<Clock::time_point()> now, Report report)
    : now_(std::move(now)), report_(std::move(report)) {}

// A linear search by name that returns the first match. The pointer points into meters_, so it
// holds only until set_site replaces the vector. Callers hold mutex_.
MeterStates::Meter* MeterStates::find(const std::string& name) {
    const auto found = std::find_if(meters_.begin(), meters_.end(),
                                    [&](const Meter& meter) { return meter.status.identity.name == name; });
    return found == meters_.end() ? nullptr : &*found;
}

const MeterStates::Meter* MeterStates::find(const std::string& name) const {
    // Reuses the non-const search by casting away const; the search changes nothing.
    return const_cast<MeterStates*>(this)->find(name);
}

void MeterStates::set_site(const std::vector<MeterIdentity>& meters) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new list is built aside, so that find() still searches the old one while meters are
    // carried over.
    std::vector<Meter> next;
    for (const MeterIdentity& identity : meters) {
        Meter meter;
        // A meter is kept only when its data id and series also match. Otherwise it starts fresh
        // ("waiting", zero counts, a new guard). For example, meter "a" whose data_id moves from 3
        // to 4 starts again.
        if (Meter* kept = find(identity.name);
            kept != nullptr && kept->status.identity.data_id == identity.data_id &&
            kept->status.identity.series == identity.series) {
            meter = std::move(*kept);
        }
        // The identity is overwritten even for a kept meter, so a changed stale_after_s or circuit
        // names take effect at once.
        meter.status.identity = identity;
        next.push_back(std::move(meter));
    }
    meters_ = std::move(next);
}

void MeterStates::write(const CompletedRound& round) {
    // The snapshot is filled before the lock is taken, so decoding and clock reads stay outside
    // mutex_. Readers holding an earlier snapshot keep it whole.
    auto whole = std::make_shared<MeterRound>();
    const std::optional<RoundValues> values = readings_of(round);
    whole->record = round.record;
    whole->saved_at = round.saved_at;
    whole->utc_offset_s = round.utc_offset_s;
    // `at` comes from the injected clock and drives age and staleness; wall_at is for display
    // only.
    whole->at = now_();
    whole->wall_at = std::chrono::system_clock::now();
    std::vector<std::string> said;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The site total counts every round written, including one whose meter is not configured
        // and is dropped just below.
        ++rounds_;
        Meter* meter = find(round.meter->name);
        if (meter == nullptr) return;
        MeterStatus& status = meter->status;
        ++status.rounds;
        // A record that does not decode still counts as completed and becomes `last`, with decoded
        // false and zero values, but the meter is marked failing.
        status.status = values ? "ok" : "failing";
        status.reason = values ? "" : "a record of another size";
        if (values) {
            whole->values = *values;
            whole->decoded = true;
            // The round's own instant, when known: what the circuits could draw since the last.
            const double at = !round.saved_at.is_special() && round.utc_offset_s
                                  ? static_cast<double>(unix_time_of(round.saved_at, *round.utc_offset_s))
                                  : 0.0;
            // takings[n] is read as circuit n: it indexes energy_refused, booked_kwh and
            // energy_kwh.
            const auto takings = meter->guard.take(values->energy, at, status.identity.name, said);
            for (std::size_t n = 0; n < takings.size(); ++n) {
                // A refused reading is only counted: its booked_kwh stays 0 and the counter stays
                // where it was.
                if (takings[n].verdict == EnergyGuard::Verdict::Refused) {
                    ++status.energy_refused[n];
                    continue;
                }
                whole->booked_kwh[n] = takings[n].booked_kwh;
                // The first accepted reading seeds the counter; later ones add what the guard
                // booked. Example: the first reading 1200.5 gives 1200.5, and a next booking of
                // 0.3 gives 1200.8, even if the meter's own counter went back to 0.
                if (!meter->energy_kwh[n]) {
                    meter->energy_kwh[n] = values->energy[n];  // the counter starts where the meter's stands
                } else {
                    *meter->energy_kwh[n] += takings[n].booked_kwh;
                }
            }
        }
        // The counters are copied even for an undecoded round, so every snapshot carries the
        // running totals.
        whole->energy_kwh = meter->energy_kwh;
        status.last = std::move(whole);
    }
    // report_ is null by default; the warnings are then dropped.
    if (report_) {
        for (const std::string& line : said) report_(Severity::Warning, line);
    }
}

void MeterStates::failed(const MeterIdentity& identity, RoundFailure why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Meter* meter = find(identity.name)) {
        meter->status.status = "failing";
        meter->status.reason = round_failure_name(why);
        // The count goes at the position of `why` in kRoundFailures, matching
        // MeterStatus.failures.
        const auto* at = std::find(std::begin(kRoundFailures), std::end(kRoundFailures), why);
        if (at != std::end(kRoundFailures)) ++meter->status.failures[static_cast<std::size_t>(at - std::begin(kRoundFailures))];
    }
}

void MeterStates::implausible(const MeterIdentity& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Meter* meter = find(identity.name)) {
        // The last round, the round count and the reason stay as they were; only the status and
        // this count change.
        meter->status.status = "implausible";
        ++meter->status.implausible;
    }
}

MeterStatus MeterStates::seen(const Meter& meter, Clock::time_point now) {
    MeterStatus status = meter.status;
    // Before a first round, age stays empty and stale false.
    if (status.last) {
        status.age = now - status.last->at;
        status.stale = is_stale(status.identity, *status.age);
    }
    return status;
}

std::shared_ptr<const MeterRound> MeterStates::last(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Meter* meter = find(name);
    return meter == nullptr ? nullptr : meter->status.last;
}

std::shared_ptr<const MeterRound> MeterStates::fresh(const std::string& name) const {
    // Now is read before locking, as in every reader, to keep clock calls out of the lock.
    const auto now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    const Meter* meter = find(name);
    if (meter == nullptr || !meter->status.last) return nullptr;
    if (is_stale(meter->status.identity, now - meter->status.last->at)) return nullptr;
    return meter->status.last;
}

std::vector<MeterStatus> MeterStates::meters() const {
    const auto now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<MeterStatus> all;
    all.reserve(meters_.size());
    for (const Meter& meter : meters_) all.push_back(seen(meter, now));
    return all;
}

std::optional<MeterStatus> MeterStates::meter(const std::string& name) const {
    const auto now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    const Meter* meter = find(name);
    if (meter == nullptr) return std::nullopt;
    return seen(*meter, now);
}

long MeterStates::rounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rounds_;
}

int MeterStates::answering() const {
    const auto now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    int fresh = 0;
    for (const Meter& meter : meters_) {
        // A meter without any round yet does not count.
        fresh += meter.status.last && !is_stale(meter.status.identity, now - meter.status.last->at) ? 1 : 0;
    }
    return fresh;
}

}  // namespace pondrel
