/*
 * Writes single CSV fields: quoted when they hold a separator, a quote or a line break, with inner
 * quotes doubled, and with formula-like text prefixed by an apostrophe.
 */
#include "readings/csv_text.h"

namespace pondrel::csv_text {

namespace {

bool needs_quotes(const std::string& value) { return value.find_first_of(",;\"\r\n") != std::string::npos; }

std::string quoted(const std::string& value, const char* before = "") {
    std::string out = "\"";
    out += before;
    for (const char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string text(const std::string& value, Quote quote) {
    // For example, text("-5") gives "'-5" in quotes, while value("-5") stays -5.
    if (!value.empty() && std::string("=+-@\t\r").find(value[0]) != std::string::npos) return quoted(value, "'");
    return quote == Quote::Always || needs_quotes(value) ? quoted(value) : value;
}

std::string value(const std::string& value) { return needs_quotes(value) ? quoted(value) : value; }

}  // namespace pondrel::csv_text
