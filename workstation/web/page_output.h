// [web] as an output of the site: the page of live readings, charts and
// reports with its API (site_pages.h) on its address, and the web
// configuration file's guard over every address the site serves (read again
// at each SIGHUP).
#pragma once

#include "site/site_output.h"

namespace pondrel {

OutputKind web_output();

}  // namespace pondrel
