// The monotonic clock the core runs on, in microseconds.
#pragma once

#include "types.h"

namespace mdns::posix {

Time monotonicNow();

}  // namespace mdns::posix
