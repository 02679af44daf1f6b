/*
 * Describes a device's state as text. data_status probes Get_Value and maps the std::out_of_range
 * messages it throws to short words. snapshot_text fetches the device's text through
 * DeviceIoControl and enlarges the buffer when the call asks for more room.
 */
#include "site/device_status.h"

#include <stdexcept>
#include <vector>

#include "pondrel_meter.h"

namespace pondrel {

std::string data_status(const KovSPDevice& device) {
    std::string message;
    try {
        // Any value at index 0 counts; only std::out_of_range is caught, so other exceptions
        // propagate.
        device.Get_Value(0, "");
        return "has a value";
    } catch (const std::out_of_range& e) {
        message = e.what();
    }
    if (message == pondrel_meter::kNotReady) return "not ready";
    if (message == pondrel_meter::kTimedOut) return "timed out";
    if (message == pondrel_meter::kNoSuchValue) return "fresh";
    // A message other than the three known ones is returned as it is.
    return message;
}

// The device's 801 text.
std::string snapshot_text(KovSPDevice& device) {
    std::vector<char> buffer(4096);
    for (int attempt = 0; attempt < 3; ++attempt) {
        int written = 0;
        // A zero return is success, with `written` bytes of text in the buffer.
        if (device.DeviceIoControl(801, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()), written) == 0) {
            return std::string(buffer.data(), static_cast<std::size_t>(written));
        }
        // After a failure, a `written` larger than the buffer is taken as the size needed and the
        // call is tried again; any other failure ends the loop. After three attempts, the result
        // is the empty string.
        if (written <= static_cast<int>(buffer.size())) break;
        buffer.resize(static_cast<std::size_t>(written));
    }
    return "";
}

}  // namespace pondrel
