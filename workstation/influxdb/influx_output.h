// [influxdb] as an output of the site: the stored rounds written to
// InfluxDB (influx_destination.h) by a delivery engine over the history.
#pragma once

#include "site/site_output.h"

namespace pondrel {

OutputKind influxdb_output();

}  // namespace pondrel
