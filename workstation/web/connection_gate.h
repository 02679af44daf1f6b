// What stands between a listening socket and the threads that answer its
// requests, so that slow or idle clients cannot hold the answers of others:
//  - a connection is served (on a thread of its own) only once its request
//    head has arrived whole (`whole_head`: plain HTTP, looked at without
//    being read) or, for TLS, once its first byte came; till then it costs a
//    descriptor and no thread;
//  - a request must arrive whole within `request_within` of its first byte,
//    whatever its pace: the gate closes a head that does not (a plain one
//    with "408 Request Timeout"), and shuts a served connection whose request
//    is not read by then (request_read());
//  - a connection that sends nothing for `silent_for` is closed;
//  - at most `max_connections` are open, and at most `per_client` from one
//    client address (well below, so that one client cannot take every
//    connection): at either cap the oldest connection of those counted whose
//    request is not yet whole (silent, half a head, or served and waiting
//    for its next request) is closed to make room, else the new one is
//    refused; each cap is said once (`report`).
//
// Threads: constructed, started and destroyed on one thread; the gate runs
// its own thread and one per served connection; request_read() and
// request_answered() are called on a serving thread, from within `serve`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "report/report.h"

namespace pondrel {

class ConnectionGate {
public:
    struct Limits {
        std::size_t max_connections = 512;
        std::size_t per_client = 64;
        std::chrono::milliseconds request_within{5000};
        std::chrono::milliseconds silent_for{10000};
        // How long a served connection waits for its next request after an answer.
        std::chrono::milliseconds keep_alive{2000};
        bool whole_head = true;  // false where the bytes are TLS
    };
    // Serves a connection on its socket `fd`, which it closes before it returns.
    using Serve = std::function<void(int fd)>;

    // `listener` is a bound, listening socket; it stays the caller's.
    // `what` names the listener in what is said ("the page on 127.0.0.1:8080").
    ConnectionGate(int listener, Limits limits, Serve serve, Report report, std::string what);
    // Stops accepting, closes what waits, shuts what is served, and returns
    // once every serving thread has.
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    void start();

    // The request being served on this thread was read whole: no deadline
    // holds until it is answered.
    static void request_read();
    // It was answered: the next on the connection must come whole within
    // keep_alive and request_within.
    static void request_answered();
    // Whether the client of the connection served on this thread has closed
    // its side or is gone (false off a serving thread).
    static bool client_gone();

    struct Connection;

private:
    using Clock = std::chrono::steady_clock;
    void run();
    void accept_one(Clock::time_point now);
    bool look_at(Connection& connection, short events, Clock::time_point now);
    bool hand_over(const std::shared_ptr<Connection>& connection);
    // Closes the oldest connection (of `client`, or of anyone when empty)
    // whose request is not yet whole; false when there is none.
    bool make_room(const std::string& client = "");
    std::size_t open_count(const std::string& client) const;
    void enforce(Clock::time_point now);
    void reap();
    void finish();
    Clock::time_point next_deadline() const;

    const int listener_;
    const Limits limits_;
    const Serve serve_;
    const Report report_;
    const std::string what_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    // The gate's thread's own: the connections open, waiting or served.
    std::list<std::shared_ptr<Connection>> connections_;
    bool said_full_ = false;
    bool said_client_full_ = false;
    Clock::time_point accept_paused_until_{};
    std::thread thread_;
};

}  // namespace pondrel
