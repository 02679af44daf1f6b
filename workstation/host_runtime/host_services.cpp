/*
 * Gives each host service call a built-in answer, and keeps a registry that maps a device's
 * address to the services its calls go to. Device methods call services_for(this).
 * register_services and unregister_services edit the registry under a mutex, while lookups take no
 * lock. A device that is not found, and a null device, go to the fallback set by
 * set_default_services, or to the built-in services when no fallback is set. Registered services
 * must outlive their registration, because lookups return references to them.
 */
#include "host_runtime/host_services.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace pondrel {

HostServices::~HostServices() = default;

// Built-in answers: each call does nothing and returns a fixed value, and the senders return
// `len`.
int HostServices::device_io_control(KovVDevice&, int, const void*, int, void*, int, int&) { return 0; }
void HostServices::init_v(KovVDevice&, KovVDevice*, unsigned int) {}
int HostServices::vdevice_init_setting(KovVDevice&, const Json::Value&) { return 0; }
// The only built-in that reads the device: an exact, case-sensitive match of its device_type.
bool HostServices::is_support_device(const KovVDevice& device, const std::string& type) {
    return type == device.device_type;
}
int HostServices::send_sp(KovVDevice&, int, const unsigned char*, unsigned int, bool) { return 1; }
int HostServices::send_delay_data(KovVDevice&, int) { return 0; }
int HostServices::send_do_data(KovVDevice&, int, char) { return 0; }
int HostServices::read_di(KovVDevice&, int) { return 0; }
float HostServices::read_ai(KovVDevice&, int) { return 0.0f; }
void HostServices::get_sp_value(KovVDevice&, unsigned int, const std::string&) {}
bool HostServices::check_ao_report(KovVDevice&, const std::string&, float) { return false; }
int HostServices::check_threshold(KovVDevice&, const std::string&, const std::string&, const float&, int) {
    return 0;
}
bool HostServices::do_batch_check_threshold(KovVDevice&, const std::vector<rule_value>&) { return false; }
int HostServices::save_device_history(KovVDevice&, const unsigned char*, unsigned int) { return 1; }

int HostServices::reset(KovSPDevice&) { return 1; }
void HostServices::init(KovSPDevice&, unsigned int) {}
int HostServices::refresh_status(KovSPDevice&) { return 1; }
int HostServices::send_data(KovSPDevice&, const unsigned char*, unsigned int len) {
    return static_cast<int>(len);
}
int HostServices::send_parity_data(KovSPDevice&, const unsigned char*, unsigned int len, EnumParity) {
    return static_cast<int>(len);
}
int HostServices::open_port(KovSPDevice&) { return 1; }
int HostServices::close_port(KovSPDevice&) { return 1; }

int HostServices::modbus_init_setting(SPModbus&, const Json::Value&) { return 0; }
int HostServices::process(SPModbus&, unsigned char*, unsigned int len) { return static_cast<int>(len); }
int HostServices::modbus_read_registers(SPModbus&, int, int) { return 0; }

// The calendar fields arrive already filled by get_ttime; the built-in ignores them.
void HostServices::get_ttime(boost::posix_time::ptime, const ttime_t&) {}

namespace {

// The registry: a fixed table of (device, services) slots, open addressing
// from a hash of the device's address. Lookups take no lock: they read the
// slots' atomics, and a device's key is published after its services.
// Registering and unregistering take the writers' mutex. A vacated slot keeps
// a marker, so that lookups of devices placed after it still find them.
constexpr std::size_t kSlots = 4096;  // a power of two

// A device's services are stored before its key, so a reader that sees the key also sees the
// services.
struct Slot {
    std::atomic<const KovVDevice*> device{nullptr};
    std::atomic<HostServices*> services{nullptr};
};

struct Registry {
    std::mutex writers;
    std::atomic<HostServices*> fallback{nullptr};
    Slot slots[kSlots];
};

// A function-local static, built on the first call; the language makes that first construction
// safe across threads.
Registry& registry() {
    static Registry the_registry;
    return the_registry;
}

// Marks a slot whose device went; never the address of a device.
const KovVDevice* vacated() {
    // The alignment keeps the cast pointer aligned like a real device pointer.
    struct alignas(KovVDevice) Marker {};
    static const Marker marker{};
    return reinterpret_cast<const KovVDevice*>(&marker);
}

// Mixes the address bits so that devices allocated at nearby addresses spread over the table; the
// mask keeps the low 12 bits, because kSlots is 4096.
std::size_t home_of(const KovVDevice* device) {
    std::uint64_t v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(device));
    v = (v ^ (v >> 33)) * 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return static_cast<std::size_t>(v) & (kSlots - 1);
}

HostServices& builtin_services() {
    static HostServices quiet;
    return quiet;
}

// The acquire load pairs with the release store in set_default_services.
HostServices& fallback_services(const Registry& r) {
    HostServices* fallback = r.fallback.load(std::memory_order_acquire);
    return fallback != nullptr ? *fallback : builtin_services();
}

}  // namespace

// Probing stops at an empty slot, because registering places a device no further along its chain
// than the first empty slot. Vacated slots are stepped over. A key whose services are null means
// unregistering is in progress, and the call goes to the fallback.
HostServices& services_for(const KovVDevice* device) {
    Registry& r = registry();
    if (device == nullptr) return fallback_services(r);
    std::size_t at = home_of(device);
    for (std::size_t probes = 0; probes < kSlots; ++probes, at = (at + 1) & (kSlots - 1)) {
        const KovVDevice* key = r.slots[at].device.load(std::memory_order_acquire);
        if (key == nullptr) break;
        if (key == device) {
            HostServices* services = r.slots[at].services.load(std::memory_order_acquire);
            return services != nullptr ? *services : fallback_services(r);
        }
    }
    return fallback_services(r);
}

// Passing null falls back to the built-in services again.
void set_default_services(HostServices* services) {
    registry().fallback.store(services, std::memory_order_release);
}

HostServices& default_services() { return services_for(nullptr); }

// A device already present only gets its services replaced. Otherwise the device takes the first
// vacated slot on its chain, or failing that the empty slot that ends the chain. The scan goes
// past vacated slots so that a device registered further along is found and not duplicated. For
// example, home 5 vacated and 6 empty puts the device in 5.
void register_services(const KovVDevice* device, HostServices* services) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.writers);
    Slot* free = nullptr;
    std::size_t at = home_of(device);
    for (std::size_t probes = 0; probes < kSlots; ++probes, at = (at + 1) & (kSlots - 1)) {
        Slot& slot = r.slots[at];
        // A relaxed load is enough here, because the writers' mutex orders all writers.
        const KovVDevice* key = slot.device.load(std::memory_order_relaxed);
        if (key == device) {
            slot.services.store(services, std::memory_order_release);
            return;
        }
        if (key == vacated() && free == nullptr) free = &slot;
        if (key == nullptr) {
            if (free == nullptr) free = &slot;
            break;
        }
    }
    // Only a table whose slots all hold live devices leaves no free slot.
    if (free == nullptr) throw std::length_error("more than 4096 devices registered with host services");
    free->services.store(services, std::memory_order_release);
    // The key is stored last, so a lock-free reader never sees it before its services.
    free->device.store(device, std::memory_order_release);
}

// The slot is marked vacated, not emptied, so that probes for devices further along the chain
// still reach them. Its services are cleared before its key changes.
void unregister_services(const KovVDevice* device) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.writers);
    std::size_t at = home_of(device);
    for (std::size_t probes = 0; probes < kSlots; ++probes, at = (at + 1) & (kSlots - 1)) {
        Slot& slot = r.slots[at];
        const KovVDevice* key = slot.device.load(std::memory_order_relaxed);
        // An empty slot means the device was never registered, so nothing changes.
        if (key == nullptr) return;
        if (key == device) {
            slot.services.store(nullptr, std::memory_order_release);
            slot.device.store(vacated(), std::memory_order_release);
            return;
        }
    }
}

}  // namespace pondrel
