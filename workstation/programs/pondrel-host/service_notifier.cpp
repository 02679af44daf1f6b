/*
 * Sends systemd service notices through sd_notify and keeps the start timeout from running out
 * during long start steps. The constructor reads the notification socket and the watchdog interval
 * once. StartExtension's thread and its destructor share done_ under a mutex, and the thread
 * extends the start until the destructor sets it.
 */
#include "programs/pondrel-host/service_notifier.h"

#include <cstdlib>

#include <systemd/sd-daemon.h>

namespace pondrel {

ServiceNotifier::ServiceNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // A set but empty NOTIFY_SOCKET counts as no listener.
    listening_ = socket != nullptr && *socket != '\0';
    std::uint64_t usec = 0;
    // The interval stays empty unless sd_watchdog_enabled reports a watchdog with a nonzero
    // interval.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog_ = std::chrono::microseconds(usec);
}

void ServiceNotifier::notify(const std::string& state) { sd_notify(0, state.c_str()); }

void ServiceNotifier::ready(const std::string& status) { notify("READY=1\nSTATUS=" + status); }

void ServiceNotifier::status(const std::string& status) { notify("STATUS=" + status); }

void ServiceNotifier::watchdog() { notify("WATCHDOG=1"); }

void ServiceNotifier::reloading() { notify("RELOADING=1\nSTATUS=reloading the configuration"); }

void ServiceNotifier::stopping() { notify("STOPPING=1\nSTATUS=stopping"); }

void ServiceNotifier::extend_start(std::chrono::seconds more, const std::string& status) {
    // The seconds become microseconds: 60 s gives EXTEND_TIMEOUT_USEC=60000000.
    notify("EXTEND_TIMEOUT_USEC=" + std::to_string(std::chrono::microseconds(more).count()) + "\nSTATUS=" + status);
}

StartExtension::StartExtension(ServiceNotifier& service, std::string status)
    : service_(service), status_(std::move(status)) {
    // With no listener no thread starts; the destructor's joinable check covers this case.
    if (!service_.listening()) return;
    service_.extend_start(std::chrono::minutes(1), status_);
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for with a predicate returns false after 20 s while done_ is unset, so each timeout
        // sends another minute. It returns true as soon as done_ is set.
        while (!wake_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) {
            service_.extend_start(std::chrono::minutes(1), status_);
        }
    });
}

StartExtension::~StartExtension() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so the thread cannot miss the wake between checking done_ and
        // waiting.
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace pondrel
