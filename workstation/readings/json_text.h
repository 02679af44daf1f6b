// JSON written straight into a string, for answers too large to build as a
// document first: numbers as the shortest text that reads back as the float
// the meter sent (null when not finite), strings quoted and escaped.
#pragma once

#include <array>
#include <string>

#include "readings/round_values.h"

namespace pondrel::json_text {

// Appends a computed `value` (a mean, an age, a sum of energy) with 9
// significant digits (a year's 123456.789 kWh stays whole), or null.
void number(std::string& out, double value);
// Appends a reading as the meter sent it: the shortest text that reads back
// as exactly this float (230.12346, not 230.1235), or null.
void number(std::string& out, float value);
// Appends `text` quoted, escaped as JSON requires (control characters and
// DEL as \u00XX); a byte that is not part of well-formed UTF-8 becomes
// U+FFFD, so the answer is valid JSON whatever a stored text holds. Every
// JSON string the workstation writes by hand is written here.
void string(std::string& out, const std::string& text);
// Appends a round's readings as fields, one a channel in the channels'
// order and named as the table says: "voltage_V":x,"current_A":[18 of
// them],"power_W":[...],"energy_kWh":[...]. A counter's reading of a
// circuit not `counted` is null; without `values`, each field is null.
void readings(std::string& out, const RoundValues* values,
              const std::array<bool, pondrel_meter::kCircuits>* counted = nullptr);
// Appends [v0,v1,...] of `values`.
template <typename Values>
void numbers(std::string& out, const Values& values) {
    out += '[';
    bool first = true;
    for (const auto value : values) {
        if (!first) out += ',';
        first = false;
        number(out, value);
    }
    out += ']';
}

}  // namespace pondrel::json_text
