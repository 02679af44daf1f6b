#include "site/meter_states.h"

#include "history/minute_totals.h"

namespace pondrel {

MeterStates::MeterStates(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void MeterStates::set_site(const std::vector<MeterIdentity>& meters) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, Meter> next;
    for (const MeterIdentity& identity : meters) {
        auto found = meters_.find(identity.name);
        Meter meter = found != meters_.end() ? std::move(found->second) : Meter{};
        meter.identity = identity;
        next.emplace(identity.name, std::move(meter));
    }
    meters_ = std::move(next);
}

void MeterStates::write(const CompletedRound& round) {
    auto whole = std::make_shared<MeterRound>();
    const std::optional<RoundValues> values = readings_of(round);
    whole->record = round.record;
    whole->saved_at = round.saved_at;
    whole->utc_offset_s = round.utc_offset_s;
    whole->at = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    ++rounds_;
    const auto found = meters_.find(round.meter->name);
    if (found == meters_.end()) return;
    Meter& meter = found->second;
    if (values) {
        whole->values = *values;
        const double at = !round.saved_at.is_special() && round.utc_offset_s
                              ? static_cast<double>(unix_time_of(round.saved_at, *round.utc_offset_s))
                              : 0.0;
        std::vector<std::string> said;  // the figures say a reset; this view keeps quiet
        const auto takings = meter.guard.take(values->energy, at, meter.identity.name, said);
        for (std::size_t n = 0; n < takings.size(); ++n) {
            if (takings[n].verdict == EnergyGuard::Verdict::Refused) continue;
            if (!meter.energy_kwh[n]) {
                meter.energy_kwh[n] = values->energy[n];  // the counter starts where the meter's stands
            } else {
                *meter.energy_kwh[n] += takings[n].booked_kwh;
            }
        }
    }
    whole->energy_kwh = meter.energy_kwh;
    meter.last = std::move(whole);
}

std::shared_ptr<const MeterRound> MeterStates::last(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = meters_.find(name);
    return found == meters_.end() ? nullptr : found->second.last;
}

std::shared_ptr<const MeterRound> MeterStates::fresh(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = meters_.find(name);
    if (found == meters_.end() || !found->second.last) return nullptr;
    if (is_stale(found->second.identity, now_() - found->second.last->at)) return nullptr;
    return found->second.last;
}

long MeterStates::rounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rounds_;
}

int MeterStates::answering() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    int fresh = 0;
    for (const auto& [name, meter] : meters_) {
        fresh += meter.last && !is_stale(meter.identity, now - meter.last->at) ? 1 : 0;
    }
    return fresh;
}

}  // namespace pondrel
