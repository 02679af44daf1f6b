// A line's Modbus master as the site's workers and meters use it: requests
// to a slave, what went wrong with the last one, reopening a lost line.
// ModbusMaster is the real one, over libmodbus; a test scripts its own
// (answers, faults, a line that is lost and comes back). What is left of a
// failed exchange is drained inside the master: its user never sees it.
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "modbus/register_line.h"

namespace pondrel {

enum class Transport { Serial, Tcp, RtuOverTcp };

struct SerialSettings {
    Transport transport = Transport::Serial;
    std::string device;           // serial device; for TCP, "HOST:PORT" as given
    std::string host;             // TCP host
    int port = 502;               // TCP port
    int baud = 9600;
    char parity = 'N';            // 'N', 'E' or 'O'
    int data_bits = 8;            // 7 or 8
    int stop_bits = 1;            // 1 or 2
    int slave = 1;
    int timeout_ms = 500;         // response timeout
    int connect_pause_ms = 0;     // quiet time after opening, for slow meters
    int request_pause_ms = 0;     // quiet time before each request
};

// What went wrong with the last request, for telling a user its likely causes.
enum class LineFault {
    None,
    NoAnswer,   // nothing in time
    Exception,  // the slave answered with an exception
    BadCrc,     // its answer failed the CRC check
    Mismatch,   // bytes that are not the answer: another unit id, a wrong length, leftovers
    Flood,      // bytes kept coming without the pause that ends a frame
    Lost,       // the device or connection is gone
    Other,
};

class ModbusLine : public RegisterLine {
public:
    // Reads `count` holding registers from `start` of `slave` into `out`. On
    // failure returns false with the reason in `error` and its kind in fault().
    virtual bool read_registers_of(int slave, int start, int count, std::uint16_t* out, std::string& error) = 0;
    // What went wrong with the last request (None after one answered).
    virtual LineFault fault() const = 0;
    // The line itself is gone, not merely a meter that did not answer.
    bool lost() const { return fault() == LineFault::Lost; }
    // Closes the line and opens it again; throws std::exception naming the
    // line when it cannot, and it stays lost.
    virtual void reopen() = 0;
    // The slave read_registers() asks from now on.
    virtual void set_slave(int slave) = 0;
    // What the line is, for messages: "serial device /dev/ttyUSB0".
    virtual std::string describe() const = 0;
};

}  // namespace pondrel
