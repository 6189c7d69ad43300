/*
 * Reads CLOCK_MONOTONIC in whole microseconds, rounding down: 1999 ns counts as 1.
 */
#include "posix/clock.h"

#include <time.h>

namespace mdns::posix {

Time monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Time(ts.tv_sec) * kSecond + ts.tv_nsec / 1000;
}

}  // namespace mdns::posix
