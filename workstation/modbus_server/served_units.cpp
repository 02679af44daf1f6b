/*
 * Maps Modbus unit ids to the site's meters and groups, then answers one read request for a unit
 * from the fresh rounds in MeterStates. answer_request checks unit, function, size, count and
 * address range in that order, so the first failing check picks the exception. Only then is a
 * round read: the unit's whole register block is built and the requested slice is copied into the
 * answer.
 */
#include "modbus_server/served_units.h"

#include <memory>

#include "pondrel_meter.h"

namespace pondrel {

namespace {

constexpr std::uint8_t kIllegalFunction = 1;
constexpr std::uint8_t kIllegalAddress = 2;
constexpr std::uint8_t kIllegalValue = 3;
constexpr std::uint8_t kTargetFailed = 11;
constexpr int kMostRegisters = 125;

// An exception answer sets the top bit of the function: a refused function 3 comes back as 0x83
// followed by the code.
UnitAnswer refused(std::uint8_t function, std::uint8_t code, RequestResult result) {
    return {{static_cast<std::uint8_t>(function | 0x80), code}, result};
}

void put_float(float value, WordOrder order, std::vector<std::uint16_t>& registers) {
    std::uint16_t pair[2];
    float_to_registers(value, order, pair);
    registers.push_back(pair[0]);
    registers.push_back(pair[1]);
}

// A meter's registers 100 to 209 from one round.
std::vector<std::uint16_t> meter_registers(const RoundValues& values, WordOrder order) {
    std::vector<std::uint16_t> registers;
    registers.reserve(pondrel_meter::kRegisterCount);
    // The block is the voltage, then every current, then every power, then every energy, each list
    // whole before the next starts.
    put_float(values.voltage, order, registers);
    for (const auto* block : {&values.current, &values.power, &values.energy}) {
        for (const float value : *block) put_float(value, order, registers);
    }
    return registers;
}

// A group's registers 100 to 103, or nothing while any of its meters has no fresh round.
std::optional<std::vector<std::uint16_t>> group_registers(const ServedUnits::Group& group, const MeterStates& states) {
    // Cached per meter so all circuits of one meter come from the same round.
    std::map<std::string, std::shared_ptr<const MeterRound>> rounds;  // one round of each meter
    double power = 0, energy = 0;
    for (const auto& [meter, circuit] : group.circuits) {
        auto& round = rounds[meter];
        if (!round) round = states.fresh(meter);
        // One meter without a decoded fresh round makes the whole group unavailable, not a partial
        // sum.
        if (!round || !round->decoded) return std::nullopt;
        const auto n = static_cast<std::size_t>(circuit - 1);
        const auto& counter = round->energy_kwh[n];
        // A circuit without an energy counter also withholds the group.
        if (!counter) return std::nullopt;
        power += static_cast<double>(round->values.power[n]);
        energy += *counter;
    }
    std::vector<std::uint16_t> registers;
    put_float(static_cast<float>(power), group.order, registers);
    put_float(static_cast<float>(energy), group.order, registers);
    return registers;
}

}  // namespace

// A later meter or group with the same unit id replaces the earlier entry; an id in both maps is
// served as the meter.
ServedUnits served_units(const SiteConfig& config, std::optional<WordOrder> order, const std::string& yyyy_mm_dd) {
    ServedUnits units;
    for (const MeterConfig& meter : config.meters) {
        units.meters[meter.served_unit()] = {meter.name, order ? *order : meter.word_order};
    }
    for (const GroupConfig& group : groups_in_force(config.groups, yyyy_mm_dd)) {
        // The unit is its name's: any of its sections may give it.
        for (const GroupConfig& section : config.groups) {
            if (section.name != group.name || !section.unit_id) continue;
            // The first section with a unit id wins; a group whose sections carry none is not
            // served.
            units.groups[*section.unit_id] = {group.name, group.circuits, order ? *order : WordOrder::ABCD};
            break;
        }
    }
    return units;
}

const char* request_result_name(RequestResult result) {
    switch (result) {
    case RequestResult::Ok: return "ok";
    case RequestResult::IllegalFunction: return "illegal_function";
    case RequestResult::IllegalAddress: return "illegal_address";
    case RequestResult::IllegalValue: return "illegal_value";
    case RequestResult::Unavailable: return "unavailable";
    }
    return "ok";
}

UnitAnswer answer_request(const ServedUnits& units, const MeterStates& states, int unit, const std::uint8_t* pdu,
                          std::size_t size) {
    const std::uint8_t function = pdu[0];
    const auto meter = units.meters.find(unit);
    const auto group = units.groups.find(unit);
    // An unknown unit is refused with 11 before its function is looked at.
    if (meter == units.meters.end() && group == units.groups.end()) {
        return refused(function, kTargetFailed, RequestResult::Unavailable);
    }
    if (function != 3 && function != 4) return refused(function, kIllegalFunction, RequestResult::IllegalFunction);
    // A read request is exactly function, start and count: 1 + 2 + 2 bytes.
    if (size != 5) return refused(function, kIllegalValue, RequestResult::IllegalValue);
    const int start = pdu[1] << 8 | pdu[2];
    const int count = pdu[3] << 8 | pdu[4];
    if (count < 1 || count > kMostRegisters) return refused(function, kIllegalValue, RequestResult::IllegalValue);
    // One past the unit's last register; for a group 100 + 4 = 104, so start 102 count 2 passes
    // and count 3 is refused.
    const int last = meter != units.meters.end() ? pondrel_meter::kFirstRegister + pondrel_meter::kRegisterCount
                                                 : kGroupPowerRegister + kGroupRegisterCount;
    if (start < pondrel_meter::kFirstRegister || start + count > last) {
        return refused(function, kIllegalAddress, RequestResult::IllegalAddress);
    }
    std::vector<std::uint16_t> registers;
    if (meter != units.meters.end()) {
        const std::shared_ptr<const MeterRound> round = states.fresh(meter->second.name);
        // A record of another kind holds no readings to serve.
        if (!round || !round->decoded) return refused(function, kTargetFailed, RequestResult::Unavailable);
        registers = meter_registers(round->values, meter->second.order);
    } else {
        auto made = group_registers(group->second, states);
        if (!made) return refused(function, kTargetFailed, RequestResult::Unavailable);
        registers = std::move(*made);
    }
    UnitAnswer answer;
    // count is at most 125 here, so the byte count 2 × count is at most 250 and fits its byte.
    answer.pdu.reserve(2 + 2 * static_cast<std::size_t>(count));
    answer.pdu.push_back(function);
    answer.pdu.push_back(static_cast<std::uint8_t>(2 * count));
    for (int i = 0; i < count; ++i) {
        const std::uint16_t value = registers[static_cast<std::size_t>(start - pondrel_meter::kFirstRegister + i)];
        answer.pdu.push_back(static_cast<std::uint8_t>(value >> 8));
        answer.pdu.push_back(static_cast<std::uint8_t>(value & 0xff));
    }
    return answer;
}

}  // namespace pondrel
