/*
 * Appends JSON values to a string: numbers, with non-finite ones written as null, and quoted
 * strings whose quote, backslash and control characters are escaped.
 */
#include "history/json_text.h"

#include "history/round_values.h"

#include <cmath>
#include <cstdio>

namespace pondrel::json_text {

void number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    // Nine significant digits, trailing zeros dropped: 0.1 is written 0.1, and 1234567890.5
    // becomes 1.23456789e+09.
    std::snprintf(text, sizeof text, "%.9g", value);
    out += text;
}

void number(std::string& out, float value) {
    const std::string text = reading_text(value);
    // reading_text gives "" for a non-finite float, which becomes null here.
    out += text.empty() ? "null" : text;
}

void string(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

}  // namespace pondrel::json_text
