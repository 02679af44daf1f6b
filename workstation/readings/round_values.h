// A completed round's readings as numbers, read from the record the driver
// stored (never from its snapshot text), and the round's time as ISO 8601
// with the machine's UTC offset at that time. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "pondrel_meter.h"

namespace pondrel {

struct RoundValues {
    float voltage = 0;                                   // V
    std::array<float, pondrel_meter::kCircuits> current{};  // A
    std::array<float, pondrel_meter::kCircuits> power{};    // W
    std::array<float, pondrel_meter::kCircuits> energy{};   // kWh, the meter's counter
};

// The largest current (A) and power (W, either direction) a circuit measures.
inline constexpr float kMaxCurrentA = 1000.0f;
inline constexpr float kMaxPowerW = 500000.0f;

// The readings of a record, or nothing when it is not a record of this meter.
std::optional<RoundValues> round_values(const std::vector<unsigned char>& record);

// Why a stored record is not the one its row says it is (the record's own
// data id, or its own stamped time to the second, differs from the row's),
// or "" when they agree or the record is no record of this meter. Such a
// record is never restored into a meter.
std::string record_disagreement(const std::vector<unsigned char>& record, std::int64_t data_id,
                                boost::posix_time::ptime saved_at);

// A reading as text: the shortest decimal that reads back as exactly this
// float (230.12346), or "" when it is not a finite number (each format says
// that its own way).
std::string reading_text(float value);
// The same, with "nan", "inf" or "-inf" for a value that is not a finite
// number: as text formats (CSV, a table) write it.
std::string reading_text_or_special(float value);

}  // namespace pondrel
