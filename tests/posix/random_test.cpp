// The random source and the clock of the POSIX layer, and the division of time.
#include <gtest/gtest.h>

#include "posix/clock.h"
#include "posix/random.h"

// Checks with real draws and a real sleep that the random source keeps to its inclusive bounds and
// spreads evenly, and that the clock advances in microseconds.
extern "C" __attribute__((visibility("default"))) const char ProgramName[] = "random_test";

using mdns::posix::SystemRandom;

TEST(Random, BetweenStaysInRangeAndReachesBothEnds) {
    SystemRandom r;
    struct Case {
        uint32_t lo, hi;
    } cases[] = {{20, 120}, {0, 250}, {400, 500}, {0, 1}, {7, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi);
        bool sawLo = false, sawHi = false;
        // The widest case, 0..250, has 251 values, so 20000 draws miss a given end with a chance
        // near e^-80.
        for (int i = 0; i < 20000; ++i) {
            uint32_t v = r.between(c.lo, c.hi);
            ASSERT_GE(v, c.lo);
            ASSERT_LE(v, c.hi);
            sawLo |= v == c.lo;
            sawHi |= v == c.hi;
        }
        EXPECT_TRUE(sawLo && sawHi);
    }
    EXPECT_EQ(r.between(9, 3), 9u) << "an empty range gives its low end";
    // The whole 32-bit range (span overflows to 0) works too.
    uint32_t a = r.between(0, UINT32_MAX), b = r.between(0, UINT32_MAX);
    EXPECT_NE(a, b);
}

TEST(Random, SpreadsOverTheRange) {
    // 101 buckets of 20-120 ms jitter, 50,500 draws: each bucket near 500.
    SystemRandom r;
    int counts[101] = {};
    for (int i = 0; i < 50500; ++i) counts[r.between(20, 120) - 20]++;
    for (int c : counts) {
        // A bucket's standard deviation is about 22, so these limits lie some nine deviations from
        // 500.
        EXPECT_GT(c, 300);
        EXPECT_LT(c, 700);
    }
}

TEST(Clock, IsMonotonicInMicroseconds) {
    mdns::Time a = mdns::posix::monotonicNow();
    timespec ts{0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    mdns::Time b = mdns::posix::monotonicNow();
    EXPECT_GE(b - a, 20000);
    // The wide limit allows for a loaded machine, yet a clock counting nanoseconds would give at
    // least 20,000,000 and fail.
    EXPECT_LT(b - a, 5 * 1000000);
}

TEST(Clock, DivideGivesQuotientAndRemainderOverTheWholeRange) {
    // Around each 16-bit digit boundary, a monotonic clock after years of
    // uptime, and the largest time.
    const mdns::Time times[] = {0, 1, 999, 1000, 65535, 65536, 0xFFFFFFFFll, 0x100000000ll,
                                0x1000003E7ll, 0xFFFFFFFFFFFFll, 0x1000000000000ll,
                                1000000ll * 86400 * 3650 + 123456, INT64_MAX - 1, INT64_MAX};
    const uint32_t divisors[] = {1, 7, 1000, 65535};
    for (mdns::Time t : times) {
        for (uint32_t d : divisors) {
            SCOPED_TRACE(testing::Message() << t << " / " << d);
            mdns::Quotient q = mdns::divide(t, d);
            EXPECT_EQ(q.quot, t / d);
            EXPECT_EQ(q.rem, uint32_t(t % d));
        }
    }
}
