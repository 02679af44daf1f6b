/*
 * Turns numbers and names into the text reports write: figures trimmed to their shortest decimal
 * form, fixed decimals with an optional comma, whole cents as currency units, and JSON strings
 * through json_text.
 */
#include "energy/figures_text.h"

#include "readings/json_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pondrel {

std::string figure_text(double value) {
    if (!std::isfinite(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    std::string out = text;
    // "12.500000" trims to "12.5", and "3.000000" trims to "3."; the next line then drops the bare
    // point.
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') out.pop_back();
    return out == "-0" ? "0" : out;
}

std::string fixed_text(double value, int decimals, bool decimal_comma) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    if (out.find_first_not_of("-0.") == std::string::npos && out[0] == '-') out.erase(0, 1);  // no "-0.000"
    if (decimal_comma) {
        for (char& c : out) c = c == '.' ? ',' : c;
    }
    return out;
}

std::string cents_text(long long cents, bool decimal_comma) {
    char text[32];
    // Taking llabs for both parts keeps the sign out of the digits, so -5 cents prints "-0.05"
    // rather than "0.-5".
    std::snprintf(text, sizeof text, "%s%lld%c%02lld", cents < 0 ? "-" : "", std::llabs(cents) / 100,
                  decimal_comma ? ',' : '.', std::llabs(cents) % 100);
    return text;
}

std::string json_string(const std::string& text) {
    std::string out;
    json_text::string(out, text);
    return out;
}

}  // namespace pondrel
