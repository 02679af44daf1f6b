/*
 * Simulates what a meter reads. set_loads computes voltage, currents and powers as sine curves of
 * the slave address and the round number. MeterModel keeps each energy counter as a double and
 * adds the previous round's power times the meter time between rounds, then copies it to the float
 * readings. readings_to_registers lays the readings out as consecutive two-register floats.
 */
#include "meter_sim/meter_model.h"

#include <cmath>

namespace pondrel {

namespace {

// Voltage, currents and powers of `slave` in `round`; energy left as it is.
void set_loads(MeterReadings& m, int slave, std::uint64_t round) {
    const double r = static_cast<double>(round);
    // Each slave's phase is offset by 1.3 rad per address, so neighbouring slaves do not peak
    // together.
    const double shift = 1.3 * (slave - 1);             // out of step with the other slaves
    // The load scale repeats every six addresses: slave 1 gives 1.0, slave 2 gives 1.35, slave 6
    // gives 2.75, and slave 7 gives 1.0 again.
    const double scale = 1.0 + 0.35 * ((slave - 1) % 6);  // and drawing more
    m.voltage = static_cast<float>(230.0 + 2.5 * std::sin(r * 0.7 + 0.5 * (slave - 1)));
    for (int i = 0; i < kMeterCircuits; ++i) {
        // The base current rises 0.8 A per circuit: at slave 1, circuit index 0 draws about 0.5 A
        // and index 17 about 14.1 A, each varying by up to 10%.
        const double base = (0.5 + 0.8 * i) * scale;
        const double amps = base * (1.0 + 0.1 * std::sin(r * 0.3 + i + shift));
        m.current[i] = static_cast<float>(amps);
        m.power[i] = static_cast<float>(static_cast<double>(m.voltage) * amps * 0.95);
    }
}

}  // namespace

MeterModel::MeterModel(int slave) : slave_(slave), now_{} {
    for (int i = 0; i < kMeterCircuits; ++i) {
        // The starting counters grow by 10 kWh per circuit and by half per address: circuit index
        // 0 starts at 100 kWh on slave 1 and at 150 kWh on slave 2.
        energy_kwh_[i] = (100.0 + 10.0 * i) * (1.0 + 0.5 * (slave - 1));
        now_.energy[i] = static_cast<float>(energy_kwh_[i]);
    }
    set_loads(now_, slave_, 0);
}

const MeterReadings& MeterModel::advance(double seconds) {
    // The first advance, to round 1, adds no energy, so round 1 shows the starting counters.
    if (round_ > 0) {
        for (int i = 0; i < kMeterCircuits; ++i) {
            // This converts W·s to kWh by dividing by 3.6e6; 1000 W over 3600 s adds 1 kWh. It
            // uses the previous round's power, because now_ is updated only afterwards.
            energy_kwh_[i] += static_cast<double>(now_.power[i]) * seconds / 3.6e6;
            now_.energy[i] = static_cast<float>(energy_kwh_[i]);
        }
    }
    set_loads(now_, slave_, ++round_);
    return now_;
}

MeterReadings readings_at(std::uint64_t round, int slave, double seconds_per_round) {
    MeterModel model(slave);
    while (model.round() < round) model.advance(seconds_per_round);
    return model.readings();
}

void readings_to_registers(const MeterReadings& readings, WordOrder order,
                           std::uint16_t registers[kMeterRegisterCount]) {
    std::uint16_t* next = registers;
    float_to_registers(readings.voltage, order, next);
    next += 2;
    // With 18 circuits the layout is voltage at offsets 0–1, currents at 2–37, powers at 38–73 and
    // energies at 74–109.
    for (const float* block : {readings.current, readings.power, readings.energy}) {
        for (int i = 0; i < kMeterCircuits; ++i, next += 2) float_to_registers(block[i], order, next);
    }
}

}  // namespace pondrel
