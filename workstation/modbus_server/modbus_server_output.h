// [modbus_server] as an output of the site: other systems read each meter
// (its unit id, by default its slave address) and each group with a unit id
// over Modbus, answered from the meters' last rounds as the site's
// MeterStates holds them; no request reaches a bus. Its figures on /metrics:
// pondrel_modbus_server_clients and
// pondrel_modbus_server_requests_total{unit,function,result}; the status
// line counts its clients.
#pragma once

#include "site/site_output.h"

namespace pondrel {

OutputKind modbus_server_output();

}  // namespace pondrel
