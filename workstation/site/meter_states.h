// The site's one view of where each meter stands: its last completed round,
// kept whole (the record, its readings, its time, each circuit's energy
// counter as booked by the energy rule), how many rounds it completed, and
// whether that round is fresh by the site's one staleness rule (is_stale()).
// What readers get of a round is an immutable snapshot: one round, never
// parts of two. Fed as an output of completed rounds before any other
// output sees the round.
//
// Threads: rounds come from the lines' threads, set_site from the main
// thread, readers (a server's, the status line's) from any thread.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "history/energy_guard.h"
#include "history/round_values.h"
#include "site/outputs.h"

namespace pondrel {

// One completed round of one meter, as it was whole.
struct MeterRound {
    RoundValues values;
    std::vector<unsigned char> record;
    boost::posix_time::ptime saved_at;  // the driver's local stamp
    std::optional<int> utc_offset_s;
    std::chrono::steady_clock::time_point at;  // when it completed here
    // Each circuit's counter (kWh) as the energy rule books it: the first
    // reading taken, then what each later reading booked; never goes back
    // when the meter's own counter is reset or replaced. None while refused
    // from the start.
    std::array<std::optional<double>, pondrel_meter::kCircuits> energy_kwh{};
};

class MeterStates : public RoundOutput {
public:
    using Clock = std::chrono::steady_clock;

    explicit MeterStates(std::function<Clock::time_point()> now = Clock::now);

    // The meters configured (also after a reload): those that stay keep
    // their rounds, those gone are forgotten.
    void set_site(const std::vector<MeterIdentity>& meters);

    void write(const CompletedRound& round) override;

    // The last completed round of meter `name`, or nothing before its first
    // or when the meter is not configured.
    std::shared_ptr<const MeterRound> last(const std::string& name) const;
    // Its last round while it is fresh (not stale); else nothing.
    std::shared_ptr<const MeterRound> fresh(const std::string& name) const;
    // Rounds completed on the whole site since the start.
    long rounds() const;
    // Meters whose last round is fresh.
    int answering() const;

private:
    struct Meter {
        MeterIdentity identity;
        std::shared_ptr<const MeterRound> last;
        MeterEnergyGuard guard;
        std::array<std::optional<double>, pondrel_meter::kCircuits> energy_kwh{};
    };
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::map<std::string, Meter> meters_;
    long rounds_ = 0;
};

}  // namespace pondrel
