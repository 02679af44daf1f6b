// A Modbus server on TCP that answers requests by a function it is given,
// never by asking a bus: every connection on one thread of its own (no
// thread a connection), requests pipelined on a connection answered in
// order with their own transaction ids, a malformed frame closing that
// connection only. Connections are capped in all and per client address (a
// connection over a cap is closed at accept, and the cap being met is said
// once); a connection without a whole request for the idle time is closed.
//
// Threads: open(), start() and stop() from one thread (the site's main
// thread); the answerer is called on the server's thread; clients() from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modbus/modbus_frames.h"
#include "report/report.h"

namespace pondrel {

class ModbusServer {
public:
    struct Settings {
        std::vector<std::string> listen;  // "HOST[:PORT]"
        int default_port = 502;
        Framing framing = Framing::Tcp;
        int max_clients = 64;
        int max_clients_per_address = 16;
        std::chrono::milliseconds idle_timeout{60000};
    };
    // The answer PDU to the request `pdu` (function code and data, at least
    // one byte) of `unit`, or nothing for none.
    using Answerer =
        std::function<std::optional<std::vector<std::uint8_t>>(std::uint8_t unit, const std::uint8_t* pdu, std::size_t size)>;

    ModbusServer(Settings settings, Answerer answerer, Report report);
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Binds every address; throws std::runtime_error naming the one that
    // cannot be bound and why.
    void open();
    // Serves on a thread of its own until stop().
    void start();
    // Closes every address and connection; waits for the thread.
    void stop();

    // Connections open now.
    std::size_t clients() const { return clients_.load(); }
    // The addresses bound, "HOST:PORT" (IPv6 in brackets), once open.
    std::vector<std::string> bound() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<std::size_t> clients_{0};
};

}  // namespace pondrel
