// [prometheus] as an output of the site: its figures (site_metrics.h), with
// what waits for the history and for the outputs made before it, served as
// /metrics on its address.
#pragma once

#include "site/site_output.h"

namespace pondrel {

OutputKind prometheus_output();

}  // namespace pondrel
