/*
 * Implements the TCP transport of ModbusMaster. The libmodbus context is made from the settings'
 * host and port. The socket itself is opened by connect_tcp with the settings' timeout and then
 * handed to that context. disconnect closes whatever socket the context holds.
 */
#include <unistd.h>

#include <modbus/modbus.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "modbus/line_io.h"
#include "modbus/transports.h"

namespace pondrel {

TcpLine::~TcpLine() { close(); }

::_modbus* TcpLine::new_context() {
    return modbus_new_tcp_pi(settings_.host.c_str(), std::to_string(settings_.port).c_str());
}

void TcpLine::connect() {
    std::string error;
    const int fd = connect_tcp(settings_.host, settings_.port, settings_.timeout_ms, error);
    if (fd < 0) throw std::runtime_error("cannot connect to " + describe() + ": " + error);
    modbus_set_socket(ctx_, fd);
}

void TcpLine::disconnect() {
    const int fd = modbus_get_socket(ctx_);
    if (fd >= 0) ::close(fd);
}

}  // namespace pondrel
