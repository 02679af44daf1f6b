// pondrel-host's site as a service: the site's runtime (site/site_runtime.h)
// with the program's seams (standard output, the single meter's line, the
// outputs' registry, the HTTP servers, systemd's notifications), run until a
// stop, the reader of standard output going away, or every meter being
// done; SIGHUP reads the configuration file again; the run's end becomes
// its exit code by run_verdict. Main thread only.
#pragma once

#include "programs/pondrel-host/json_output.h"
#include "programs/pondrel-host/options.h"
#include "site/site_config.h"

namespace pondrel {

// Returns kExitOk, or throws a Failure with the run's exit code and line.
int run_site(const HostOptions& options, SiteConfig config, JsonOutput& out);

}  // namespace pondrel
