/*
 * Appends JSON text straight into a caller's string. Numbers print as null when they are not
 * finite, and readings follow the channel table's order and names. Strings are escaped byte by
 * byte: ASCII bytes go through an escape switch, and each byte of 0x80 or more is checked as the
 * start of a UTF-8 sequence. A valid sequence is copied whole, and each invalid byte is replaced.
 */
#include "readings/json_text.h"

#include "readings/channels.h"
#include "readings/round_values.h"

#include <cmath>
#include <cstdio>

namespace pondrel::json_text {

void number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    // %.9g, so 123456.789 prints with all its digits and 1e20 prints in exponent form.
    std::snprintf(text, sizeof text, "%.9g", value);
    out += text;
}

void number(std::string& out, float value) {
    // An empty text from reading_text is written as null.
    const std::string text = reading_text(value);
    out += text.empty() ? "null" : text;
}

void readings(std::string& out, const RoundValues* values, const std::array<bool, pondrel_meter::kCircuits>* counted) {
    bool first = true;
    for (const Channel& channel : kChannels) {
        // The comma goes before every field but the first, so no trailing comma is left.
        out += first ? "\"" : ",\"";
        first = false;
        out += field_name(channel);
        out += "\":";
        if (values == nullptr) {
            out += "null";
        } else if (!channel.per_circuit) {
            number(out, values->*channel.single);
        } else {
            const auto& circuits = values->*channel.circuits;
            out += '[';
            for (std::size_t n = 0; n < circuits.size(); ++n) {
                if (n > 0) out += ',';
                // Only counter channels use counted; gauges always print their readings.
                if (channel.kind == ChannelKind::Counter && counted != nullptr && !(*counted)[n]) {
                    out += "null";
                } else {
                    number(out, circuits[n]);
                }
            }
            out += ']';
        }
    }
}

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes
// there are none (a stray continuation, an overlong form, a surrogate, past
// U+10FFFF, or cut short).
std::size_t utf8_length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // The default range 0x80 to 0xBF is narrowed for lead bytes whose next byte could otherwise
    // form an overlong form, a surrogate or a value above U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // E0 needs a second byte of at least A0 and ED one of at most 9F; likewise F0 needs at
        // least 90 and F4 at most 8F.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The length is checked before any byte is read, so a sequence cut off at the end of the text
    // is rejected without reading past it.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
    }
    return length;
}

}  // namespace

void string(std::string& out, const std::string& text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_length(text, i);
            if (length == 0) {
                out += "\\ufffd";  // a byte that is no character: the replacement character
                // Only the lead byte is skipped, so decoding resumes at the next byte and each bad
                // byte gives its own U+FFFD.
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

}  // namespace pondrel::json_text
