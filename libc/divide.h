/* n / d and n % d for 0 < d < 65536, by long division in base 2^16: each
 * step divides a 32-bit value (the remainder so far and the next 16 bits) by
 * d, so no 64-bit division routine of libgcc is linked. */
#pragma once

#include <stdint.h>

static inline uint64_t veskDivide(uint64_t n, uint32_t d, uint32_t *remainder) {
    uint32_t words[2] = {(uint32_t)(n >> 32), (uint32_t)n};
    uint32_t r = 0;
    for (int i = 0; i < 2; i++) {
        uint32_t high = r << 16 | words[i] >> 16;
        uint32_t low = high % d << 16 | (words[i] & 0xFFFF);
        words[i] = high / d << 16 | low / d;
        r = low % d;
    }
    *remainder = r;
    return (uint64_t)words[0] << 32 | words[1];
}
