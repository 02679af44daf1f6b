// A row of the history as stored: what readers of the rows (the export, the
// delivery engines' outboxes, the destinations) are handed. Pure data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pondrel {

struct StoredRow {
    std::int64_t id;
    std::int64_t data_id;  // as stored: a tampered row may hold any integer
    int type_code;
    std::string saved_at;  // local time, YYYY-MM-DDTHH:MM:SS
    std::vector<unsigned char> record;
    std::string meter;                  // "" in rows stored before rows named their meter
    std::optional<int> utc_offset_s;    // none in rows stored before rows had it
    int saved_ms = 0;                   // the milliseconds of the round's time (0 in older rows)
};

}  // namespace pondrel
