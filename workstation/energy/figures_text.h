// How the reports and bills write figures and names: a figure as JSON and a
// spreadsheet take it, a name as a JSON string and as a CSV field that a
// spreadsheet never runs as a formula (csv_text, the one CSV writer). Pure;
// any thread.
#pragma once

#include <string>

#include "readings/csv_text.h"

namespace pondrel {

// To a millionth, without an exponent, trailing zeros left out; "null" when
// not finite.
std::string figure_text(double value);
// With exactly `decimals` decimals ("12.80"), a comma for the point if asked.
std::string fixed_text(double value, int decimals, bool decimal_comma = false);
// Cents as currency units: "12.80", "-0.05".
std::string cents_text(long long cents, bool decimal_comma = false);
// As json_text::string writes it, the one JSON string escaper.
std::string json_string(const std::string& text);

}  // namespace pondrel
