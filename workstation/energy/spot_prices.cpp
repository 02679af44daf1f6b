/*
 * Parses a CSV of start times and prices per kWh into an ordered list of prices, and looks up the
 * price in force at an instant. read_spot_prices loads the file under a size cap and passes the
 * text to spot_prices_of. That function splits each line with fields_of, converts the start with
 * instant_of and the price with price_of, and throws SpotPricesError naming file and line at the
 * first bad line. Once every line is in, each price's end is set from its neighbours' starts.
 * SpotPrices::at depends on that sorted, non-overlapping list for its binary search.
 */
#include "energy/spot_prices.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <date/date.h>

namespace pondrel {

namespace {

// Strips spaces and tabs from both ends, plus a trailing carriage return so CRLF files parse, and
// then one pair of enclosing double quotes: ` "0,231"\r` becomes `0,231`. Spaces inside the quotes
// stay.
std::string trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
    std::string field = text.substr(begin, end - begin);
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') field = field.substr(1, field.size() - 2);
    return field;
}

// The fields of `line`, split at `separator` (quotes hold no separator here:
// a time and a number need none).
std::vector<std::string> fields_of(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = line.find(separator, from);
        // A line with no separator yields one field, and a trailing separator yields an empty last
        // field, so "a,b," has three fields.
        fields.push_back(trimmed(line.substr(from, at == std::string::npos ? std::string::npos : at - from)));
        if (at == std::string::npos) return fields;
        from = at + 1;
    }
}

// `digits` decimal digits of `text` from `at` as a number; -1 if they are not.
int number_at(const std::string& text, std::size_t at, std::size_t digits) {
    // Checking the length first means a short text gives -1 instead of a read past its end; a sign
    // is never accepted.
    if (at + digits > text.size()) return -1;
    int value = 0;
    for (std::size_t n = at; n < at + digits; ++n) {
        if (text[n] < '0' || text[n] > '9') return -1;
        value = value * 10 + (text[n] - '0');
    }
    return value;
}

// "YYYY-MM-DDTHH:MM[:SS[.000]](Z|+HH:MM|+HHMM|+HH)" (a space for the T) as
// UTC seconds.
std::optional<std::int64_t> instant_of(const std::string& text) {
    // Fields sit at fixed positions: year 0–3, month 5–6, day 8–9, hour 11–12, minute 14–15. The
    // size check runs before text[13] is read.
    const int year = number_at(text, 0, 4), month = number_at(text, 5, 2), day = number_at(text, 8, 2);
    if (year < 0 || month < 0 || day < 0 || text.size() < 16 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':') {
        return std::nullopt;
    }
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    const int hour = number_at(text, 11, 2), minute = number_at(text, 14, 2);
    // ymd.ok() refuses impossible dates such as a 30th of February.
    if (!ymd.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
    std::size_t at = 16;
    int second = 0;
    if (at < text.size() && text[at] == ':') {
        second = number_at(text, at + 1, 2);
        if (second < 0 || second > 59) return std::nullopt;
        at += 3;
        if (at < text.size() && text[at] == '.') {
            ++at;
            const std::size_t digits = at;
            while (at < text.size() && text[at] == '0') ++at;
            if (at == digits) return std::nullopt;  // a fraction of a second other than none is never a quarter
        }
    }
    // A time with no Z and no offset is refused: without an offset the instant is not fixed.
    if (at >= text.size()) return std::nullopt;  // no offset
    int offset = 0;
    if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
        offset = 0;
    } else if (text[at] == '+' || text[at] == '-') {
        const int sign = text[at] == '-' ? -1 : 1;
        const int hours = number_at(text, at + 1, 2);
        int minutes = 0;
        // Accepts "+02:00", "+0200" and "+02": an optional colon after the hours, then, if
        // anything is left, exactly two minute digits that must end the text. "+05:30" gives 19800
        // seconds.
        std::size_t end = at + 3;
        if (end < text.size() && text[end] == ':') ++end;
        if (end < text.size()) {
            minutes = number_at(text, end, 2);
            end += 2;
        }
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || end != text.size()) return std::nullopt;
        offset = sign * (hours * 3600 + minutes * 60);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
    // The offset is subtracted to reach UTC, so "2026-03-29T02:00+02:00" and "2026-03-29T00:00Z"
    // give the same value.
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

// A field as a message quotes it: at most 40 bytes, a byte that is not
// printable ASCII as \xNN, so a binary file cannot garble a terminal or log.
std::string shown(const std::string& field) {
    std::string out = "\"";
    for (std::size_t n = 0; n < field.size() && n < 40; ++n) {
        const auto c = static_cast<unsigned char>(field[n]);
        // Quotes and backslashes are escaped as well, so the quoted text cannot be misread where
        // it ends.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out + (field.size() > 40 ? "...\"" : "\"");
}

// from_chars takes no leading '+', so one is dropped, and "++1" is still refused. The whole text
// must be consumed: with a decimal comma, "1.234,5" becomes "1.234.5" and is refused. isfinite
// rejects "inf" and "nan".
std::optional<double> price_of(std::string text, bool decimal_comma) {
    if (decimal_comma) std::replace(text.begin(), text.end(), ',', '.');
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> SpotPrices::at(std::int64_t instant) const {
    // upper_bound gives the first price starting after `instant`, so the one before it is the last
    // to start at or before it. With prices at 0 (ending 3600) and 7200, at(5000) lands on the
    // first, and 5000 ≥ 3600 gives no price.
    const auto after = std::upper_bound(prices.begin(), prices.end(), instant,
                                        [](std::int64_t t, const Price& p) { return t < p.start; });
    if (after == prices.begin()) return std::nullopt;
    const Price& p = *(after - 1);
    if (instant >= p.end) return std::nullopt;
    return p.per_kwh;
}

SpotPrices spot_prices_of(const std::string& text, const std::string& path) {
    SpotPrices spot;
    spot.path = path;
    // A UTF-16 byte order mark is refused with advice instead of being parsed as bytes.
    if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
        throw SpotPricesError(path + ": UTF-16 text (a spreadsheet's \"Unicode text\"): save it as CSV");
    }
    std::istringstream lines(text);
    std::string line;
    std::size_t number = 0;
    bool named = false;  // a line of column names seen, or a price
    // Captures `number` by reference, so each error names the line being read when it is thrown.
    const auto refuse = [&](const std::string& why) -> SpotPricesError {
        return SpotPricesError(path + ":" + std::to_string(number) + ": " + why);
    };
    while (std::getline(lines, line)) {
        ++number;
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        const std::string whole = trimmed(line);
        if (whole.empty() || whole.front() == '#') continue;
        // The separator is chosen per line: any ';' makes ';' the separator, and its price may use
        // a decimal comma.
        const char separator = line.find(';') != std::string::npos ? ';' : ',';
        const std::vector<std::string> fields = fields_of(line, separator);
        // A single header is allowed, and only before any price: a first counted line whose first
        // field does not start with a digit is skipped. Later such lines go on to the time check
        // and are refused.
        if (!named && (fields.front().empty() || fields.front().front() < '0' || fields.front().front() > '9')) {
            named = true;  // the columns' names
            continue;
        }
        named = true;
        if (fields.size() != 2) {
            throw refuse("a line is a start and a price (\"2026-03-29T02:00+02:00,0.231\"), not " +
                         std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
                         (separator == ',' && fields.size() == 3 ? " (a decimal comma needs ';' between the fields)" : ""));
        }
        const std::optional<std::int64_t> start = instant_of(fields[0]);
        if (!start) {
            throw refuse("the start must be a time with its UTC offset, as \"2026-03-29T02:00+02:00\" or "
                         "\"2026-03-29T00:00Z\", not " + shown(fields[0]));
        }
        // 900 seconds is a quarter hour in UTC; "2026-03-29T00:10Z" is refused.
        if (*start % 900 != 0) throw refuse("the start " + fields[0] + " is not on a quarter of an hour");
        const std::optional<double> price = price_of(fields[1], separator == ';');
        if (!price) throw refuse("the price must be a number per kWh, not " + shown(fields[1]));
        // Strictly rising starts refuse duplicates and keep the list sorted, as at() needs.
        if (!spot.prices.empty() && *start <= spot.prices.back().start) {
            throw refuse("the start " + fields[0] + " is not after the line before's: lines go in time order, each once");
        }
        if (spot.prices.size() == kMaxSpotPrices) {
            throw refuse("more than " + std::to_string(kMaxSpotPrices) + " prices (ten years of quarters): "
                         "keep the years a report needs");
        }
        // The end is filled in by the loop below, once the next start is known.
        spot.prices.push_back({*start, 0, *price});
    }
    // Each price holds for the shorter of the steps beside it, at most an hour.
    constexpr std::int64_t kHour = 3600;
    // With starts 0, 3600, 4500, 5400, the ends are 3600, 4500, 5400 and 6300. With starts 0 and
    // 7200, each lasts an hour and 3600–7200 stays unpriced.
    for (std::size_t n = 0; n < spot.prices.size(); ++n) {
        std::int64_t length = kHour;
        if (n > 0) length = std::min(length, spot.prices[n].start - spot.prices[n - 1].start);
        if (n + 1 < spot.prices.size()) length = std::min(length, spot.prices[n + 1].start - spot.prices[n].start);
        spot.prices[n].end = spot.prices[n].start + length;
    }
    return spot;
}

SpotPrices read_spot_prices(const std::string& path) {
    // Binary mode keeps '\r' and the byte order marks unchanged, so the parser sees them.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw SpotPricesError(path + ": " + std::strerror(errno));
    // Ten years of quarters at about 40 bytes a line, with room.
    constexpr std::size_t kMaxBytes = 64 << 20;
    std::string text;
    char chunk[1 << 16];
    // After a short final read the stream has failed, but gcount() is still above zero, so the
    // tail is appended too.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(file.gcount()));
        // The cap is checked after each chunk, so at most one chunk past it is read before the
        // refusal.
        if (text.size() > kMaxBytes) throw SpotPricesError(path + ": larger than 64 MB: not a prices file");
    }
    if (file.bad()) throw SpotPricesError(path + ": " + std::strerror(errno));
    return spot_prices_of(text, path);
}

}  // namespace pondrel
