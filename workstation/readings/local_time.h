// Local times with their offsets, in one place: the history's, stored as
// "YYYY-MM-DDTHH:MM:SS" (with the offset of the row, or without), turned
// into instants, and instants and local times into ISO 8601 with the offset
// this machine had then (its time zone rules decide an ambiguous hour).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace pondrel {

// Seconds since the epoch, UTC, of local time `local` at `utc_offset_s` east.
std::int64_t unix_time_of(boost::posix_time::ptime local, int utc_offset_s);

// The text a row's local time `local` is stored as: "YYYY-MM-DDTHH:MM:SS"
// of its whole second (ISO 8601's extended form, as Boost writes it); a
// special time as Boost writes it ("not-a-date-time"). What every stored
// round pays for, so written without Boost's stream formatting.
std::string stored_local_text(const boost::posix_time::ptime& local);

// The UTC offset (seconds east) of this machine's time zone at local time `local`.
int utc_offset_at(boost::posix_time::ptime local);

// The instant of a stored local time; nothing for a malformed text.
std::optional<std::time_t> instant_of_local(const std::string& saved_at);
// "2026-12-10T13:20:05+08:00".
std::string iso_with_offset(std::time_t instant);
// A local time of this machine so: "2026-12-10T16:05:00+01:00"; "" for a special time.
std::string iso_time_with_offset(const boost::posix_time::ptime& local);
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS]" (local time) or the same followed by
// "Z" or "+HH:MM"/"-HH:MM"; a space may stand for the "T". Nothing when
// malformed.
std::optional<std::time_t> parse_time_argument(const std::string& text);

// The UTC offset of a round stamped `local` (this machine's time) and
// collected at `now`: the offset in force at `now` when `local` read at it
// lies within a few seconds of `now`, which tells the two hours of a clock
// going back apart; else (the clock changed meanwhile) the offset `local`
// has by the zone's rules.
int offset_of_collected(const boost::posix_time::ptime& local, std::time_t now);

// The instant of a stored local time: at its stored UTC offset when the row
// has one, else as this machine's local time then.
std::optional<std::time_t> instant_of_stored(const std::string& saved_at, std::optional<int> utc_offset_s);
// "YYYY-MM-DDTHH:MM:SS+HH:MM" of `instant` at `utc_offset_s`: every time
// with an offset is written here.
std::string iso_at_offset(std::time_t instant, int utc_offset_s);
// A stored row's time with its stored offset (rows stored without one: this
// machine's offset then); the text as stored when it is no time.
std::string iso_of_stored(const std::string& saved_at, std::optional<int> utc_offset_s);
// The same with the row's milliseconds, "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM": the
// instant InfluxDB and remote write are given for the row.
std::string iso_of_stored(const std::string& saved_at, std::optional<int> utc_offset_s, int saved_ms);
// A round's local time `local` with its offset, when known (else the offset
// `local` has by this machine's rules).
std::string iso_of_round(const boost::posix_time::ptime& local, std::optional<int> utc_offset_s);

}  // namespace pondrel
