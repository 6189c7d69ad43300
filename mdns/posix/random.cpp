/*
 * Serves random numbers from a 64-byte pool. A draw goes from between through next32, which calls
 * fill when the pool runs out. What getrandom does not deliver, fill makes up with its own
 * generator, so it cannot fail or block.
 */
#include "posix/random.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include "posix/clock.h"

namespace mdns::posix {

void SystemRandom::fill(uint8_t *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(buf + got, len - got, GRND_NONBLOCK);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (got == len) return;
    // splitmix64: good enough for timing jitter, which is all it serves.
    if (fallback_ == 0) fallback_ = uint64_t(monotonicNow()) ^ (uint64_t(getpid()) << 32);
    // Starts at got, so bytes the kernel did deliver are kept.
    for (; got < len; ++got) {
        uint64_t z = (fallback_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        buf[got] = uint8_t(z ^ (z >> 31));
    }
}

uint32_t SystemRandom::next32() {
    // used_ starts at the pool's size, so the first draw fills it; one fill lasts 16 draws.
    if (used_ + 4 > sizeof pool_) {
        fill(pool_, sizeof pool_);
        used_ = 0;
    }
    uint32_t v = uint32_t(pool_[used_]) | uint32_t(pool_[used_ + 1]) << 8 |
                 uint32_t(pool_[used_ + 2]) << 16 | uint32_t(pool_[used_ + 3]) << 24;
    used_ += 4;
    return v;
}

// Both ends are included. For 20 to 120 the span is 101 and limit 4294967228, a multiple of 101.
uint32_t SystemRandom::between(uint32_t lo, uint32_t hi) {
    if (hi <= lo) return lo;
    uint32_t span = hi - lo + 1;  // 0 means the whole 32-bit range
    if (span == 0) return next32();
    // Rejection sampling keeps the distribution uniform.
    uint32_t limit = UINT32_MAX - UINT32_MAX % span;
    uint32_t v;
    do {
        v = next32();
    } while (v >= limit);
    return lo + v % span;
}

}  // namespace mdns::posix
