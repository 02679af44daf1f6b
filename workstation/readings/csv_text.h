// The one CSV writer of the workstation's files (the export, the list of
// series, reports and bills): each field as Python's csv module and every
// spreadsheet read it back, and no text a spreadsheet would run as a
// formula. Pure; any thread.
#pragma once

#include <string>

namespace pondrel::csv_text {

enum class Quote {
    WhenNeeded,  // only a field holding a separator (comma or semicolon), a quote or a line break
    Always,
};

// A name or other text as one field: quoted as `quote` says, quotes
// doubled; a text a spreadsheet would take for a formula (its first
// character = + - @, a tab or a carriage return) is always quoted and
// begins with a ', so it is shown as the text it is.
std::string text(const std::string& value, Quote quote = Quote::WhenNeeded);
// A figure or a time, which no spreadsheet runs (a minus sign is its
// sign): as it is, quoted only when it holds a separator, a quote or a line
// break.
std::string value(const std::string& value);

}  // namespace pondrel::csv_text
