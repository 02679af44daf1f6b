/*
 * Answers one device's host calls: register reads are queued on its poller, and stored records go
 * to the record store, tagged with the type code last passed to send_sp. Storing is suppressed
 * while restore() replays a cached image.
 */
#include "services/workstation_services.h"

namespace pondrel {

int WorkstationServices::restore(KovVDevice& device, const std::vector<unsigned char>& image) {
    // The guard sets restoring_ for this call and clears it again whether LoadFromCache returns or
    // throws.
    struct Flag {
        bool& flag;
        explicit Flag(bool& f) : flag(f) { flag = true; }
        ~Flag() { flag = false; }
    } restoring(restoring_);
    return device.LoadFromCache(image.data(), static_cast<int>(image.size()));
}

int WorkstationServices::send_sp(KovVDevice&, int type_code, const unsigned char*, unsigned int, bool) {
    // Only the type code is kept, for the next save_device_history; nothing is sent, and 1 is
    // returned.
    last_type_code_ = type_code;
    return 1;
}

int WorkstationServices::save_device_history(KovVDevice& device, const unsigned char* record,
                                             unsigned int len) {
    if (!restoring_) store_.append(device.DataId(), last_type_code_, device.update_time, record, len);
    return 1;
}

int WorkstationServices::modbus_read_registers(SPModbus&, int start, int count) {
    poller_.request(start, count);
    // Returns 0 without reading anything: the read happens later, when poll_round pops the
    // request.
    return 0;
}

}  // namespace pondrel
