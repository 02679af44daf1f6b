// The site's one view of where each meter stands, which every reader of a
// meter's present (the page, /metrics, MQTT availability, the Modbus server,
// the service's status line) reads rather than keeping its own: its last
// completed round, kept whole (the record, its readings, its time, each
// circuit's energy counter as booked by the energy rule and what this round
// booked), its last attempt ("waiting" before the first, then "ok",
// "failing" with the reason, or "implausible"), its counts of rounds,
// failures by reason, implausible rounds and refused energy readings, and
// whether its last round is fresh by the site's one staleness rule
// (is_stale()). What readers get of a round is an immutable snapshot: one
// round, never parts of two. Fed as an output of completed rounds before any
// other output sees the round (so that an output's write() finds the round in
// last()). Energy counters taken as a meter's new ones are said once, here.
//
// Threads: rounds and attempts come from the lines' threads, set_site from
// the main thread, readers (a server's, the status line's) from any thread.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "readings/energy_guard.h"
#include "readings/round_values.h"
#include "report/report.h"
#include "site/outputs.h"

namespace pondrel {

// One completed round of one meter, as it was whole.
struct MeterRound {
    RoundValues values;    // zeros for a record of another kind (decoded false)
    bool decoded = false;
    std::vector<unsigned char> record;
    boost::posix_time::ptime saved_at;  // the driver's local stamp
    std::optional<int> utc_offset_s;
    std::chrono::steady_clock::time_point at;  // when it completed here
    std::chrono::system_clock::time_point wall_at;  // the same, on the wall clock
    // Each circuit's counter (kWh) as the energy rule books it: the first
    // reading taken, then what each later reading booked; never goes back
    // when the meter's own counter is reset or replaced. None while refused
    // from the start.
    std::array<std::optional<double>, pondrel_meter::kCircuits> energy_kwh{};
    // What this round's readings booked, each circuit (kWh).
    std::array<double, pondrel_meter::kCircuits> booked_kwh{};
};

// A meter as the tracker sees it when asked.
struct MeterStatus {
    MeterIdentity identity;
    std::string status = "waiting";  // of its last attempt: "waiting", "ok", "failing", "implausible"
    std::string reason;              // why "failing": a round_failure_name(), or "a record of another size"
    long rounds = 0;                 // completed
    long implausible = 0;            // completed rounds it cannot have measured
    // Failed attempts, by reason: failures[n] of kRoundFailures[n].
    std::array<long, std::size(kRoundFailures)> failures{};
    std::array<long, pondrel_meter::kCircuits> energy_refused{};  // readings the energy rule refused
    std::shared_ptr<const MeterRound> last;  // none before its first round
    // Since its last round, and whether that is stale, as of the asking.
    std::optional<std::chrono::steady_clock::duration> age;
    bool stale = false;
};

class MeterStates : public RoundOutput {
public:
    using Clock = std::chrono::steady_clock;

    // `report` hears the energy counters taken as a meter's new ones.
    explicit MeterStates(std::function<Clock::time_point()> now = Clock::now, Report report = nullptr);

    // The meters configured, in the site's order (also after a reload): a
    // meter that stays (its name, data id and series unchanged) keeps its
    // round and counts; one gone, or changed, is forgotten.
    void set_site(const std::vector<MeterIdentity>& meters);

    void write(const CompletedRound& round) override;
    void failed(const MeterIdentity& meter, RoundFailure why) override;
    void implausible(const MeterIdentity& meter) override;

    // The last completed round of meter `name`, or nothing before its first
    // or when the meter is not configured.
    std::shared_ptr<const MeterRound> last(const std::string& name) const;
    // Its last round while it is fresh (not stale); else nothing.
    std::shared_ptr<const MeterRound> fresh(const std::string& name) const;
    // Every meter configured, in the site's order.
    std::vector<MeterStatus> meters() const;
    // Meter `name`, if configured.
    std::optional<MeterStatus> meter(const std::string& name) const;
    // Rounds completed on the whole site since the start.
    long rounds() const;
    // Meters whose last round is fresh.
    int answering() const;

private:
    struct Meter {
        MeterStatus status;
        MeterEnergyGuard guard;
        std::array<std::optional<double>, pondrel_meter::kCircuits> energy_kwh{};
    };
    Meter* find(const std::string& name);
    const Meter* find(const std::string& name) const;
    // `meter` as of `now`.
    static MeterStatus seen(const Meter& meter, Clock::time_point now);

    const std::function<Clock::time_point()> now_;
    const Report report_;
    mutable std::mutex mutex_;
    std::vector<Meter> meters_;
    long rounds_ = 0;
};

}  // namespace pondrel
