/*
 * Holds the one list of output kinds the host knows, each entry made by that output's own maker.
 */
#include "programs/pondrel-host/output_registry.h"

#include "influxdb/influx_output.h"
#include "modbus_server/modbus_server_output.h"
#include "monitoring/metrics_output.h"
#include "monitoring/mqtt_output.h"
#include "remote_write/remote_write_output.h"
#include "web/page_output.h"

namespace pondrel {

const std::vector<OutputKind>& output_kinds() {
    // A function-local static, built once on first call and then shared by every caller.
    static const std::vector<OutputKind> kinds = {
        mqtt_output(),
        influxdb_output(),
        remote_write_output(),
        modbus_server_output(),
        prometheus_output(),
        web_output(),
    };
    return kinds;
}

}  // namespace pondrel
