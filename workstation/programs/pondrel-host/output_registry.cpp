#include "output_registry.h"

#include "influx_output.h"
#include "metrics_output.h"
#include "mqtt_output.h"
#include "page_output.h"

namespace pondrel {

const std::vector<OutputKind>& output_kinds() {
    static const std::vector<OutputKind> kinds = {
        mqtt_output(),
        influxdb_output(),
        prometheus_output(),
        web_output(),
    };
    return kinds;
}

}  // namespace pondrel
