// [mqtt] as an output of the site: the publisher (mqtt_publisher.h), made
// when the site has a history to publish from.
#pragma once

#include "site/site_output.h"

namespace pondrel {

OutputKind mqtt_output();

}  // namespace pondrel
