// The line to the meter that pondrel-host's command line names, or the
// built-in simulated meter's when it names none. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "meter_sim/simulated_meter.h"
#include "modbus/modbus_master.h"
#include "programs/pondrel-host/options.h"
#include "site/meter_device.h"
#include "site/site_config.h"

namespace pondrel {

struct MeterLine {
    std::unique_ptr<SimulatedMeter> simulated;  // outlives the master
    SerialSettings settings;
    std::unique_ptr<ModbusMaster> master;
};

// Throws a Failure (kExitBadLine) when the line cannot be opened.
MeterLine open_meter_line(const HostOptions& options);

// What the single-meter command line adds to its one-meter site, in one
// place: its line (the simulated meter's when it names no device) and, when
// asked, the word order found on it first: said, and set on `meter`. Throws a Failure when the line cannot be opened
// (kExitBadLine), the meter does not answer (kExitMeterFailed) or no single
// order reads plausibly (kExitNoWordOrder).
MeterLine open_single_meter(const HostOptions& options, MeterDevice& meter);

}  // namespace pondrel
