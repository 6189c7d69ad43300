// State under attack: truncated queries (RFC 6762 7.2) from many sources are
// remembered in a fixed table whose oldest entry gives way, the engine takes
// no memory while it serves a flood, and the flood's answers are aggregated
// by the per-record rate limit (6.2) rather than sent once per query.
#include <gtest/gtest.h>
#include <malloc.h>

#include "link.h"

using namespace fakes;
using mdns::wire::Section;
namespace w = mdns::wire;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' allocators keep no mallinfo
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Sources on the link 192.0.2.0/24, all different.
mdns::Endpoint source(int i) { return endpoint(ipv4(192, 0, 2, uint8_t(2 + i % 250))); }

std::vector<uint8_t> truncatedQuery(int i) {
    PacketBuilder b(0, w::kFlagTC);
    b.question("_ipp._tcp.local.", w::kTypePTR);
    std::string other = "Other" + std::to_string(i) + "._ipp._tcp.local.";
    b.ptr(Section::Answer, "_ipp._tcp.local.", other.c_str(), 4500);
    return b.bytes();
}

struct Responder {
    Link link;
    Node *node;
    Responder() {
        node = &link.addNode("alpha", ipv4(192, 0, 2, 1));
        node->addService("Printer", "_ipp._tcp", 631);
        link.runFor(5 * kSec);
        link.log.clear();
    }
    size_t responses() const { return link.sentBy(0, true).size(); }
};

TEST(Flood, TruncatedQueriesTakeNoMemoryAndShareOneAnswerPerSecond) {
    Responder r;
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 250; i++) packets.push_back(truncatedQuery(i));
    // Three seconds of 250 sources, each sending a truncated query every 10 ms.
    r.node->muted = true;
    for (int i = 0; i < 250; i++) r.link.inject(*r.node, source(i), packets[i]);
    r.link.runFor(10 * kMs);  // (the fake link's queue takes its storage once)
    r.link.random.ranges.reserve(r.link.random.ranges.size() + 100000);  // the fake's own log
#if defined(__GLIBC__)  // musl keeps no heap statistics: glibc builds check the heap
    struct mallinfo2 before = mallinfo2();
#endif
    for (int step = 0; step < 300; step++) {
        for (int i = 0; i < 250; i++) r.link.inject(*r.node, source(i), packets[i]);
        r.link.runFor(10 * kMs);
    }
#if defined(__GLIBC__)
    struct mallinfo2 after = mallinfo2();
    if (!kSanitized) {
        EXPECT_EQ(after.uordblks, before.uordblks) << "heap in use changed during the flood";
        EXPECT_EQ(after.hblkhd, before.hblkhd);
    }
#endif
    // The same flood, heard: 75,000 queries, answered at most once a second.
    r.node->muted = false;
    for (int step = 0; step < 300; step++) {
        for (int i = 0; i < 250; i++) r.link.inject(*r.node, source(i), packets[i]);
        r.link.runFor(10 * kMs);
    }
    r.link.runFor(kSec);
    EXPECT_GE(r.responses(), 2u) << "a flood must not silence the responder";
    EXPECT_LE(r.responses(), 5u);
    for (auto *s : r.link.sentBy(0, true))
        EXPECT_TRUE(s->msg.hasAnswer("_ipp._tcp.local. PTR Printer._ipp._tcp.local."));
    // And it still answers an ordinary question at once (the host's address
    // went out with the last answer: it may be multicast again a second later).
    r.link.runFor(kSec);
    r.link.log.clear();
    r.link.inject(*r.node, source(3), PacketBuilder().question("alpha.local.", w::kTypeA).bytes());
    ASSERT_EQ(r.responses(), 1u);
    EXPECT_TRUE(r.link.sentBy(0, true)[0]->msg.hasAnswer("alpha.local. A 192.0.2.1"));
}

TEST(Flood, WaitingTableKeepsOnlyTheNewestTruncatedQueries) {
    // 100 sources each send a truncated query; then one of them sends the
    // continuation listing our PTR. Only a source still in the table is
    // recognised, and its continuation takes back only what was owed to it
    // alone: where the others asked for the PTR too, it still goes out. An
    // evicted one counts as a new query, and the answer due still goes out.
    struct Case { const char *what; int continuationFrom; bool othersAsk; size_t answers; } cases[] = {
        {"newest source, the others asking another name", 99, false, 0},
        {"newest source, the others asking the same", 99, true, 1},
        {"source of the first query (evicted)", 0, false, 1},
        {"source of the first query (evicted), the others asking the same", 0, true, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Responder r;
        for (int i = 0; i < 100; i++) {
            PacketBuilder other(0, w::kFlagTC);
            other.question("Printer._ipp._tcp.local.", w::kTypeTXT);
            r.link.inject(*r.node, source(i),
                          c.othersAsk || i == c.continuationFrom ? truncatedQuery(i) : other.bytes());
        }
        r.link.runFor(100 * kMs);
        ASSERT_EQ(r.responses(), 0u);
        PacketBuilder more;
        more.ptr(Section::Answer, "_ipp._tcp.local.", "Printer._ipp._tcp.local.", 4500);
        r.link.inject(*r.node, source(c.continuationFrom), more.bytes());
        r.link.runFor(kSec);
        size_t ptrs = 0;
        for (auto *s : r.link.sentBy(0, true))
            ptrs += s->msg.hasAnswer("_ipp._tcp.local. PTR Printer._ipp._tcp.local.");
        EXPECT_EQ(ptrs, c.answers);
    }
}

}  // namespace

namespace {

// A peer that claims every name the service probes, at once, for `rounds`
// attempts; the times of the service's first probe of each name.
std::vector<Time> claimEveryName(Link &link, Node &n, Service &s, int rounds) {
    std::vector<Time> attempts;
    size_t seen = 0;
    while (int(attempts.size()) < rounds) {
        Time start = link.now;
        for (;;) {
            link.runFor(10 * kMs);
            auto sent = link.sentBy(0);
            bool probed = false;
            for (; seen < sent.size(); seen++)
                if (!sent[seen]->msg.isResponse() && !sent[seen]->msg.authority.empty() &&
                    sent[seen]->msg.questions.back().name == s.name())
                    probed = true;
            if (probed || link.now > start + 30 * kSec) break;
        }
        if (link.now > start + 30 * kSec) break;
        attempts.push_back(link.now);
        PacketBuilder b(0, w::kFlagQR | w::kFlagAA);
        b.srv(Section::Answer, s.name().c_str(), 1, "rival.local.", 120);
        link.inject(n, endpoint(ipv4(192, 0, 2, 77)), b.bytes());
    }
    return attempts;
}

TEST(ConflictStorm, RateLimitHoldsWhileTheStormLasts) {
    // RFC 6762 8.1: after 15 conflicts within 10 s, at least 5 s before each
    // further attempt, for as long as the conflicts go on; a quiet spell of
    // 10 s ends the limit.
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service &s = n.addService("Printer", "_ipp._tcp", 631);
    auto t = claimEveryName(link, n, s, 40);
    ASSERT_EQ(t.size(), 40u);
    for (size_t i = 0; i < 14; i++) EXPECT_LE(t[i + 1] - t[i], 300 * kMs) << i;
    for (size_t i = 14; i + 1 < t.size(); i++) EXPECT_GE(t[i + 1] - t[i], 5 * kSec) << i;
    // The storm stops: the name is won, and a later single conflict gets a
    // quick new attempt again.
    link.runFor(15 * kSec);
    ASSERT_EQ(s.statuses.back(), mStatus_NoError);
    auto after = claimEveryName(link, n, s, 2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_LE(after[1] - after[0], 1300 * kMs);
}

}  // namespace
