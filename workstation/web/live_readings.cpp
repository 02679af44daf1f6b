/*
 * Builds the page's JSON of the site's meters by joining a snapshot from the meter tracker with
 * the per-meter intervals and the site name that set_site() stores. set_site() and meters_json()
 * share one mutex that guards only those two fields, while meter() consults just the tracker and
 * takes no lock.
 */
#include "web/live_readings.h"

#include "readings/local_time.h"
#include "readings/json_text.h"

namespace pondrel {

// Only a reference to the tracker is kept, so the tracker must stay alive as long as this object.
LiveReadings::LiveReadings(const MeterStates& states) : states_(states) {}

void LiveReadings::set_site(std::map<std::string, double> intervals_s, const std::string& site) {
    const std::lock_guard<std::mutex> lock(mutex_);
    intervals_s_ = std::move(intervals_s);
    site_ = site;
}

std::optional<MeterIdentity> LiveReadings::meter(const std::string& name) const {
    // A meter the tracker does not know yields no identity, which is how callers tell a configured
    // name from an unknown one.
    if (std::optional<MeterStatus> status = states_.meter(name)) return status->identity;
    return std::nullopt;
}

std::string LiveReadings::meters_json() const {
    using namespace json_text;
    // The tracker's snapshot is taken before locking, so the mutex is never held while the tracker
    // is asked.
    const std::vector<MeterStatus> meters = states_.meters();
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string out = "{\"site\":";
    string(out, site_);
    out += ",\"meters\":[";
    for (std::size_t n = 0; n < meters.size(); ++n) {
        const MeterStatus& m = meters[n];
        if (n > 0) out += ',';
        out += "{\"name\":";
        string(out, m.identity.name);
        out += ",\"line\":";
        string(out, m.identity.line);
        out += ",\"slave\":" + std::to_string(m.identity.slave);
        out += ",\"data_id\":" + std::to_string(m.identity.data_id);
        out += ",\"circuit_names\":[";
        // Circuits are numbered from 1 to kCircuits, with one name written for each.
        for (int c = 1; c <= pondrel_meter::kCircuits; ++c) {
            if (c > 1) out += ',';
            string(out, circuit_name(m.identity, c));
        }
        out += ']';
        out += ",\"interval_s\":";
        // A meter missing from the intervals, for instance before set_site() is called, is written
        // with 0.
        const auto interval = intervals_s_.find(m.identity.name);
        number(out, interval != intervals_s_.end() ? interval->second : 0.0);
        out += ",\"status\":";
        string(out, m.status);
        out += ",\"reason\":";
        string(out, m.reason);
        out += ",\"rounds\":" + std::to_string(m.rounds);
        // Staleness, age and time are written only when both a last round and its age are known;
        // otherwise fixed false and null values take their place.
        if (m.last && m.age) {
            out += ",\"stale\":";
            out += m.stale ? "true" : "false";
            out += ",\"age_s\":";
            number(out, std::chrono::duration<double>(*m.age).count());
            out += ",\"time\":";
            string(out, iso_of_round(m.last->saved_at, m.last->utc_offset_s));
        } else {
            out += ",\"stale\":false,\"age_s\":null,\"time\":null";
        }
        out += ',';
        // A last round whose values were not decoded is passed as no values, the same as a meter
        // with no round yet.
        readings(out, m.last && m.last->decoded ? &m.last->values : nullptr);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace pondrel
