// An address as users write it, for every listen and connect address (a
// gateway, a broker, a database, a page): "HOST[:PORT]", a numeric IPv6
// address in brackets ("[::1]:1502"). Pure.
#pragma once

#include <string>
#include <utility>

#include "modbus/modbus_master.h"

namespace pondrel {

// "HOST:PORT" split. Without `need_port`, a missing port is `default_port`.
// Throws std::invalid_argument saying what is wrong ("no host", "HOST:PORT, with its port",
// "the port must be from 1 to 65535", "an IPv6 address goes in brackets"...).
std::pair<std::string, int> host_and_port(const std::string& text, bool need_port, int default_port = 0);

// A gateway's address: sets line.host, line.port (502 when left out, unless
// `need_port`) and line.device (the text as given). Throws
// std::invalid_argument "'TEXT' (what is wrong)".
void parse_endpoint(const std::string& text, bool need_port, SerialSettings& line);

}  // namespace pondrel
