// Tells systemd how the service is, when systemd started it with a
// notification socket (Type=notify); otherwise every call does nothing.
// READY=1 once polling runs, STATUS= a one-line summary, WATCHDOG=1 pings,
// RELOADING=1 around a reload, STOPPING=1, and more time for a start that
// is working (StartExtension). Main thread only, but for `extend_start`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pondrel {

class ServiceNotifier {
public:
    ServiceNotifier();

    // How often systemd wants a ping (WatchdogSec=), when it watches.
    std::optional<std::chrono::microseconds> watchdog_interval() const { return watchdog_; }

    void ready(const std::string& status);
    void status(const std::string& status);
    void watchdog();
    void reloading();
    void stopping();
    // The start goes on for `more` from now (EXTEND_TIMEOUT_USEC), doing
    // `status`; any thread.
    void extend_start(std::chrono::seconds more, const std::string& status);
    // Whether systemd listens at all.
    bool listening() const { return listening_; }

private:
    void notify(const std::string& state);
    std::optional<std::chrono::microseconds> watchdog_;
    bool listening_ = false;
};

// While a long step of the start runs (opening a large history reads every
// page once, and may migrate it), systemd hears at once and then every 20 s
// that the start goes on for a minute more, so that its start timeout ends
// a start that hangs, not one that works. Made and ended on the main
// thread; the notices come from a thread of its own.
class StartExtension {
public:
    StartExtension(ServiceNotifier& service, std::string status);
    ~StartExtension();
    StartExtension(const StartExtension&) = delete;
    StartExtension& operator=(const StartExtension&) = delete;

private:
    ServiceNotifier& service_;
    const std::string status_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace pondrel
