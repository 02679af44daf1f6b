/*
 * The signal handlers only set atomic flags: SIGINT and SIGTERM set the stop flag, SIGHUP the
 * reload flag. Loops poll the flags through the returned references, and can reset them there.
 */
#include "programs/common/stop_signal.h"

#include <signal.h>

namespace pondrel {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_reload{false};

void on_stop_signal(int) { g_stop = true; }
void on_reload_signal(int) { g_reload = true; }

}  // namespace

std::atomic<bool>& stop_requested() { return g_stop; }
std::atomic<bool>& reload_requested() { return g_reload; }

void install_reload_signal() {
    struct sigaction action {};
    action.sa_handler = on_reload_signal;
    sigaction(SIGHUP, &action, nullptr);
}

void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Ignoring SIGPIPE makes a write to a closed pipe or socket fail with an error instead of
    // ending the program.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace pondrel
