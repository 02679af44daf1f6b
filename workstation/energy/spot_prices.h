// A tariff's prices that change by the hour or the quarter (spot prices),
// read from a CSV file of start times and prices per kWh. Read when the
// site's file is read (and read again on each reload); then only read, from
// any thread.
//
// A line is "START,PRICE" (";" also separates, and then a decimal comma may
// be used): START an ISO 8601 time with its UTC offset ("2026-03-29T02:00+02:00",
// "...Z", seconds optional) on a whole quarter of an hour, PRICE a number
// (negative prices happen). Lines are in time order. Blank lines, lines
// starting with '#', a first line of column names and a byte order mark
// are skipped; fields may be quoted.
//
// How long a price holds is read from its neighbours, never guessed across
// a gap: from its start for the shorter of the steps to the lines before and
// after it, at most an hour (a lone line: an hour). So an hourly file holds
// every hour it lists, a file of quarters every quarter, a file that changes
// from hours to quarters both, and a line missing leaves its time unpriced.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pondrel {

struct SpotPrices {
    struct Price {
        std::int64_t start = 0;  // UTC seconds
        std::int64_t end = 0;
        double per_kwh = 0;
    };
    std::vector<Price> prices;  // in order, never overlapping
    std::string path;           // the file read

    // The price in force at `at` (UTC seconds), if any.
    std::optional<double> at(std::int64_t at) const;
};

// The most lines a prices file holds: ten years of quarters.
constexpr std::size_t kMaxSpotPrices = 10 * 366 * 96;

// Every reason a prices file is refused, "FILE:LINE: what is wrong" (or
// "FILE: ..." for the file as a whole).
struct SpotPricesError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The prices of `text`, read from a file named `path` (for messages). Throws
// SpotPricesError at the first line it refuses: a field that is not a time
// with its offset or not a finite number, a start not on a quarter of an
// hour, a start not after the line before, too many lines.
SpotPrices spot_prices_of(const std::string& text, const std::string& path);

// The prices of the file at `path`; throws SpotPricesError as above or when
// the file cannot be read.
SpotPrices read_spot_prices(const std::string& path);

}  // namespace pondrel
