/*
 * Builds one meter's driver from a plug-in and wires it up. The driver reads registers through
 * `SlaveLine` on the line it is attached to, and its stored records go to `Collector`. A completed
 * round is picked up from `stored_` with `take_round()`. Construction runs in a fixed order:
 * driver, then Init, then poller, then services, then registration. Each later part needs the ones
 * made before it.
 */
#include "site/meter_device.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "readings/local_time.h"
#include "kov_controller.h"
#include "site/device_status.h"

namespace pondrel {

MeterDevice::MeterDevice(const PluginModule& plugin, const MeterConfig& config, const std::string& plugin_path)
    : config_(config), identity_{config.name, config.line, config.slave, config.data_id, config.series.empty() ? config.name : config.series} {
    try {
        device_.reset(plugin.create());
    } catch (const std::exception& e) {
        throw MeterSetupError(MeterSetupError::Cause::Plugin, e.what());
    }
    // The poller drives the device as an `SPModbus`, so any other kind of device is refused here.
    auto* modbus = dynamic_cast<SPModbus*>(device_.get());
    if (modbus == nullptr) {
        throw MeterSetupError(MeterSetupError::Cause::Plugin, "plug-in " + plugin_path + " made a device that is not a Modbus device");
    }
    const auto controller = std::make_shared<KovController>();
    try {
        device_->Init(controller, config.data_id, config.setting);
    } catch (const std::exception& e) {
        throw MeterSetupError(MeterSetupError::Cause::Setting, "the device refused " + config.setting_source + ": " + e.what());
    }
    poller_ = std::make_unique<Poller>(*modbus, slave_line_, config.word_order);
    services_ = std::make_unique<WorkstationServices>(*poller_, collector_);
    registration_ = std::make_unique<ServicesRegistration>(device_.get(), *services_);
}

MeterDevice::~MeterDevice() {
    // The registration is released before the driver it was made for.
    registration_.reset();
    device_.reset();
}

// True when the services report a nonzero result.
bool MeterDevice::restore(const std::vector<unsigned char>& image) { return services_->restore(*device_, image) != 0; }

RoundResult MeterDevice::poll_round(const std::atomic<bool>* stop) {
    // Clears `stored_`, so a record left from an earlier round is never handed out as this
    // round's.
    stored_.reset();
    return poller_->poll_round(stop);
}

std::optional<CompletedRound> MeterDevice::take_round() {
    if (!stored_) return std::nullopt;
    std::optional<CompletedRound> round = std::move(stored_);
    stored_.reset();
    // The snapshot is taken from the driver's state at the moment the round is taken.
    round->snapshot = snapshot_text(*device_);
    return round;
}

void MeterDevice::Collector::append(std::uint32_t, int type_code, boost::posix_time::ptime saved_at,
                                    const unsigned char* record, unsigned int len) {
    CompletedRound round;
    round.meter = &meter.identity_;
    round.type_code = type_code;
    // The driver stamps whole seconds; within its second, the round's own
    // time is the clock's now (rounds under a second apart keep their order
    // and their own times). A round stamped just before its second ended and
    // handed over just after keeps the stamped second, at its last
    // millisecond: never before a round of that second handed over earlier.
    round.saved_at = saved_at;
    const boost::posix_time::ptime now = boost::posix_time::microsec_clock::local_time();
    // The stamp is kept as given when it is special or when the clock reads earlier than it.
    // Example: stamped 12:00:05 and taken at 12:00:05.250 gives 12:00:05.250. Taken at
    // 12:00:06.300, it gives 12:00:05.999.
    if (!saved_at.is_special() && now >= saved_at) {
        round.saved_at = saved_at + boost::posix_time::milliseconds(std::min<std::int64_t>(
                                        (now - saved_at).total_milliseconds(), 999));
    }
    // The UTC offset is worked out for the adjusted time.
    round.utc_offset_s = offset_of_collected(round.saved_at, std::time(nullptr));
    round.record.assign(record, record + len);
    round.values = round_values(round.record);
    meter.stored_ = std::move(round);
}

bool MeterDevice::SlaveLine::read_registers(int start, int count, std::uint16_t* out, std::string& error) {
    if (meter.line_ == nullptr) {
        error = "the line is not open";
        return false;
    }
    // Every request goes to this meter's configured slave.
    return meter.line_->read_registers_of(meter.config_.slave, start, count, out, error);
}

}  // namespace pondrel
