// The monotonic clock the core runs on, in microseconds.
#pragma once

#include "engine/engine.h"

namespace mdns::posix {

Time monotonicNow();

}  // namespace mdns::posix
