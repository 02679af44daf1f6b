// What each unit id of [modbus_server] serves, and the answer to one request
// of it, from each meter's last round as MeterStates holds it:
// - a meter: its own register map, holding registers 100 to 209 (voltage,
//   then each circuit's current, power and energy, one 32-bit float per two
//   registers) in the word order it is served in;
// - a group: register 100 its total power (W), register 102 its energy (kWh:
//   the sum of its circuits' counters as the energy rule books them, never
//   going back), 32-bit floats too.
// Functions 3 and 4 read the same registers; every other function is
// refused (exception 1) and nothing is written. A count of 0 or over 125 is
// exception 3, registers outside the map exception 2, an unknown unit or a
// meter without a fresh round (any of a group's) exception 11. Every answer
// is made of one round of each meter it reads. Pure but for the states read;
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modbus/word_order.h"
#include "site/meter_states.h"
#include "site/site_config.h"

namespace pondrel {

struct ServedUnits {
    struct Meter {
        std::string name;
        WordOrder order = WordOrder::ABCD;
    };
    struct Group {
        std::string name;
        std::vector<std::pair<std::string, int>> circuits;  // meter and circuit (1-18)
        WordOrder order = WordOrder::ABCD;
    };
    std::map<int, Meter> meters;
    std::map<int, Group> groups;
};

// The units of `config`'s meters and of its groups with a unit id, each
// group with its circuits in force on local day `yyyy_mm_dd`; floats in
// `order`, or each meter's own (a group's: ABCD) without one.
ServedUnits served_units(const SiteConfig& config, std::optional<WordOrder> order, const std::string& yyyy_mm_dd);

enum class RequestResult { Ok, IllegalFunction, IllegalAddress, IllegalValue, Unavailable };
// "ok", "illegal_function", "illegal_address", "illegal_value", "unavailable".
const char* request_result_name(RequestResult result);

// The registers a group serves.
constexpr int kGroupPowerRegister = 100;
constexpr int kGroupEnergyRegister = 102;
constexpr int kGroupRegisterCount = 4;

struct UnitAnswer {
    std::vector<std::uint8_t> pdu;  // function code and data, or exception
    RequestResult result = RequestResult::Ok;
};

// The answer of `unit` to the request `pdu` (function code and data, `size`
// bytes, at least 1).
UnitAnswer answer_request(const ServedUnits& units, const MeterStates& states, int unit, const std::uint8_t* pdu,
                          std::size_t size);

}  // namespace pondrel
