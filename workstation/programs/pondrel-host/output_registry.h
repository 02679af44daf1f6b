// The outputs a site's file may name, one line each: a new output is its
// folder (its maker, in site_output.h's terms) and a line here.
#pragma once

#include <vector>

#include "site/site_output.h"

namespace pondrel {

// In the order they are made, started and finished: the figures after the
// outputs whose waiting rounds they show.
const std::vector<OutputKind>& output_kinds();

}  // namespace pondrel
