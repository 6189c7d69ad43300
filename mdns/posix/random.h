// Random delays for the engine (RFC 6762 jitter), from the kernel's getrandom.
#pragma once

#include "types.h"

namespace mdns::posix {

class SystemRandom final : public RandomSource {
public:
    uint32_t between(uint32_t lo, uint32_t hi) override;
    // Fills buf from the kernel; falls back to a seeded generator when the
    // kernel has no getrandom or its pool is not ready yet (early boot).
    void fill(uint8_t *buf, size_t len);

private:
    uint32_t next32();

    uint8_t pool_[64] = {};
    size_t used_ = sizeof pool_;
    uint64_t fallback_ = 0;
};

}  // namespace mdns::posix
