// A roll-up: a table of a series' rounds summed over spans of time (minutes,
// hours), kept by the store as it stores each round. The store decodes a
// round once and hands it to every roll-up; a roll-up may hold what it adds
// until flush(), which the store calls inside the same transaction just
// before it commits, so the rows and their roll-ups are stored together or
// not at all (the hours' roll-up holds a series' open hour for up to a
// minute of rounds: see hour_roll_up.h). After a rollback, or after the store changed the roll-up's
// table itself, forget() makes it read the table again.
// Called by the store's one thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "readings/round_values.h"

namespace pondrel {

// One series of the store: a data id from one meter ("" for rows naming none).
using SeriesKey = std::pair<std::int64_t, std::string>;

class RollUp {
public:
    virtual ~RollUp() = default;
    // Adds the round of `series` stored as row `row`, taken at `unix_s`
    // (UTC seconds). Throws std::runtime_error when its table cannot be read.
    virtual void add(const SeriesKey& series, std::int64_t unix_s, const RoundValues& values, std::int64_t row) = 0;
    // Writes what it holds unwritten. Throws std::runtime_error when it cannot.
    virtual void flush() = 0;
    // Drops what it holds, written or not: the table is read again.
    virtual void forget() = 0;
};

}  // namespace pondrel
