// [remote_write] as an output of the site: the stored rounds pushed to a
// Prometheus-compatible store (remote_write_destination.h) by a delivery
// engine over the history, which is its buffer through an outage or a kill.
#pragma once

#include "site/site_output.h"

namespace pondrel {

OutputKind remote_write_output();

}  // namespace pondrel
