// An attacker on the link, and queriers that share it: what one host sends
// cannot silence, hide or cancel what another host is owed (RFC 6762 7, 10.1).
// One table of scenarios on a dual-stack host with one service.
#include <gtest/gtest.h>

#include <functional>

#include "core_limits.h"
#include "link.h"

using namespace fakes;
using mdns::wire::Section;
namespace w = mdns::wire;
namespace lim = mdns::limits;

namespace {

const mdns::Endpoint kAttacker = endpoint(ipv4(192, 0, 2, 66));
const mdns::Endpoint kClient = endpoint(ipv4(192, 0, 2, 50));
constexpr const char *kType = "_ipp._tcp.local.";
constexpr const char *kInstance = "Printer._ipp._tcp.local.";
const std::string kPtr = std::string(kType) + " PTR " + kInstance;

// "alpha" at 192.0.2.1 and fe80::1 with "Printer", settled, the log cleared.
struct Scene {
    Link link;
    Node *node;
    Service *printer;
    Scene() {
        node = &link.addNode("alpha", {{ipv4(192, 0, 2, 1), 24}, {ipv6("fe80::1"), 64}});
        printer = &node->addService("Printer", "_ipp._tcp", 631);
        link.runFor(10 * kSec);  // past the announcements and their rate limit
        link.log.clear();
    }
    void send(const mdns::Endpoint &from, const PacketBuilder &b, bool multicast = true) {
        link.inject(*node, from, b.bytes(), multicast);
    }
    // Our responses since t that hold the record, each with where it went.
    std::vector<const Sent *> with(const std::string &record, Time since = 0) const {
        std::vector<const Sent *> out;
        for (auto *s : link.sentBy(0, true))
            if (s->at >= since && s->msg.hasAnswer(record)) out.push_back(s);
        return out;
    }
};

// Legacy PTR queries forged from `addresses` addresses of one victim host
// (IPv4 and, with `v6`, IPv6 in turn), 100 a second for 20 s, beside a
// client that asks the same twice a second: the victim gets no more than
// one destination's budget, and the client every reply whole.
void forgedFromOneHost(Scene &s, int addresses, bool v6) {
    std::vector<mdns::IpAddress> victim;
    for (int i = 0; i < addresses; i++) {
        char text[32];
        snprintf(text, sizeof text, "fe80::100:%x", i);
        victim.push_back(v6 && i % 2 ? ipv6(text) : ipv4(192, 0, 2, uint8_t(100 + i)));
        s.link.addHost(9, victim.back());
    }
    const mdns::IpAddress client = ipv4(192, 0, 2, 20);
    s.link.addHost(20, client);
    PacketBuilder q(7);
    q.question(kType, w::kTypePTR);
    auto query = q.bytes();
    s.link.inject(*s.node, endpoint(client, 40000), query, false);
    ASSERT_EQ(s.link.sentBy(0, true).size(), 1u);
    size_t whole = s.link.sentBy(0, true)[0]->bytes.size();
    s.link.log.clear();
    const int seconds = 20, rate = 100;
    size_t in = 0, out = 0, replies = 0;
    for (int i = 0; i < seconds * rate; i++) {
        s.link.inject(*s.node, endpoint(victim[size_t(i) % victim.size()], 40000), query, false);
        in += query.size();
        if (i % (rate / 2) == 0) s.link.inject(*s.node, endpoint(client, 40001), query, false);
        s.link.runFor(kSec / rate);
    }
    for (auto *x : s.link.sentBy(0, true)) {
        if (x->multicast()) continue;
        if (addrText(x->dst.addr) == addrText(client)) {
            replies++;
            EXPECT_EQ(x->bytes.size(), whole) << "the client's reply lost records at " << x->at;
        } else {
            out += x->bytes.size();
        }
    }
    EXPECT_EQ(replies, size_t(2 * seconds));
    // One destination's budget, and the newcomers' pool that the victim's
    // addresses drew from before the neighbour table knew them.
    size_t budget = lim::kUnicastEarnFactor * in + lim::kUnicastAllowance * seconds +
                    lim::kUnicastBurst + lim::kUnicastNewcomerPool;
    EXPECT_LE(out, budget);
    EXPECT_GT(out, in) << "the victim's own questions would still be answered";
}

// One of our records as another host would send it, with the given TTL,
// and how our own copy reads.
struct Copy {
    const char *text;
    std::function<void(PacketBuilder &, uint32_t ttl)> add;
};
const Copy kCopies[] = {
    {"_ipp._tcp.local. PTR Printer._ipp._tcp.local.",
     [](PacketBuilder &b, uint32_t ttl) { b.ptr(Section::Answer, kType, kInstance, ttl); }},
    {"Printer._ipp._tcp.local. SRV 631 alpha.local.",
     [](PacketBuilder &b, uint32_t ttl) { b.srv(Section::Answer, kInstance, 631, "alpha.local.", ttl); }},
    {"Printer._ipp._tcp.local. TXT ",
     [](PacketBuilder &b, uint32_t ttl) { b.record(Section::Answer, kInstance, w::kTypeTXT, ttl, {0}); }},
    {"alpha.local. A 192.0.2.1",
     [](PacketBuilder &b, uint32_t ttl) { b.a(Section::Answer, "alpha.local.", ipv4(192, 0, 2, 1), ttl); }},
    {"alpha.local. AAAA fe800000000000000000000000000001",
     [](PacketBuilder &b, uint32_t ttl) {
         auto v6 = ipv6("fe80::1");
         b.record(Section::Answer, "alpha.local.", w::kTypeAAAA, ttl,
                  std::vector<uint8_t>(v6.bytes, v6.bytes + 16));
     }},
    {"1.2.0.192.in-addr.arpa. PTR alpha.local.",
     [](PacketBuilder &b, uint32_t ttl) {
         b.ptr(Section::Answer, "1.2.0.192.in-addr.arpa.", "alpha.local.", ttl);
     }},
    {"_services._dns-sd._udp.local. PTR _ipp._tcp.local.",
     [](PacketBuilder &b, uint32_t ttl) {
         b.ptr(Section::Answer, "_services._dns-sd._udp.local.", kType, ttl);
     }},
};

// When our copy of the record went out over IPv4 since t.
std::vector<Time> sentOver4(const Scene &s, const std::string &text, Time t) {
    std::vector<Time> at;
    for (auto *x : s.with(text, t))
        if (x->dst.addr.family == 4) at.push_back(x->at);
    return at;
}

// A forged goodbye, or a copy with too short a TTL, of each of our records:
// the record goes out again at once; under a flood of them, once a second.
void forgedGoodbyes(Scene &s) {
    for (const Copy &c : kCopies) {
        SCOPED_TRACE(c.text);
        for (uint32_t ttl : {0u, 1u}) {
            s.link.runFor(2 * kSec);  // past the rate limit of the last round
            PacketBuilder b(0, w::kFlagQR | w::kFlagAA);
            c.add(b, ttl);
            Time t0 = s.link.now;
            s.send(kAttacker, b);
            s.link.runFor(kSec);
            auto at = sentOver4(s, c.text, t0);
            ASSERT_EQ(at.size(), 1u) << "TTL " << ttl;
            EXPECT_EQ(at[0], t0);
        }
        // One a millisecond for 5 s, from the second after our last copy.
        PacketBuilder b(0, w::kFlagQR | w::kFlagAA);
        c.add(b, 0);
        Time t0 = s.link.now;
        for (int i = 0; i < 5000; i++) {
            s.send(kAttacker, b);
            s.link.runFor(kMs);
        }
        auto at = sentOver4(s, c.text, t0);
        ASSERT_EQ(at.size(), 6u);  // at 0, 1, ... 5 s
        EXPECT_EQ(at[0], t0);
        for (size_t i = 1; i < at.size(); i++) EXPECT_EQ(at[i] - at[i - 1], kSec);
    }
    // A copy with at least half our TTL is a duplicate: nothing goes out.
    s.link.runFor(2 * kSec);
    Time t0 = s.link.now;
    PacketBuilder b(0, w::kFlagQR | w::kFlagAA);
    b.srv(Section::Answer, kInstance, 631, "alpha.local.", 60);
    s.send(kAttacker, b);
    s.link.runFor(kSec);
    EXPECT_TRUE(s.link.since(t0).empty());
}

// A packet every 260 ms for 5 s; how often each record went out since.
void every260ms(Scene &s, const PacketBuilder &b, const std::vector<std::string> &records,
                std::vector<std::vector<Time>> &at) {
    Time t0 = s.link.now;
    for (int i = 0; i < 20; i++) {
        s.send(kAttacker, b);
        s.link.runFor(260 * kMs);
    }
    for (auto &r : records) at.push_back(sentOver4(s, r, t0));
}

void expectOnceASecond(const std::vector<Time> &at) {
    EXPECT_GE(at.size(), 5u) << "answered";
    for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], kSec);
}

// A probe lifts the one-second limit only for what its Authority section
// claims: asked beside the claim, the service type's PTR and the other
// names go out once a second, as if the questions came alone.
void probeBesideQuestions(Scene &s) {
    const std::string srv = "Printer._ipp._tcp.local. SRV 631 alpha.local.";
    {
        PacketBuilder b;
        b.question(kInstance, w::kTypeANY, true).question(kType, w::kTypePTR);
        b.srv(Section::Authority, kInstance, 9, "rival.local.", 120);
        std::vector<std::vector<Time>> at;
        every260ms(s, b, {srv, kPtr}, at);
        EXPECT_EQ(at[0].size(), 20u) << "each probe defended";
        expectOnceASecond(at[1]);
    }
    s.link.runFor(2 * kSec);
    PacketBuilder b;
    b.question(kType, w::kTypePTR).question(kInstance, w::kTypeSRV).question(kInstance, w::kTypeTXT);
    b.a(Section::Authority, "alpha.local.", ipv4(192, 0, 2, 99), 120);
    std::vector<std::vector<Time>> at;
    every260ms(s, b, {srv, kPtr, "Printer._ipp._tcp.local. TXT "}, at);
    for (auto &x : at) expectOnceASecond(x);
    EXPECT_EQ(s.node->hostName(), "alpha.local.");
    EXPECT_EQ(s.printer->name(), kInstance);
}

// A truncated query for our PTR (listing another instance), and the
// continuation that lists ours; from `from`.
void truncatedQuery(Scene &s, const mdns::Endpoint &from) {
    PacketBuilder first(0, w::kFlagTC);
    first.question(kType, w::kTypePTR);
    first.ptr(Section::Answer, kType, "Other._ipp._tcp.local.", 4500);
    s.send(from, first);
}
void continuation(Scene &s, const mdns::Endpoint &from) {
    PacketBuilder more;
    more.ptr(Section::Answer, kType, kInstance, 4500);
    s.send(from, more);
}

// Known answers suppress only what is owed to the query that carried them
// (RFC 6762 7.1, 7.2): A's continuation lists our PTR, B asked for it too.
void knownAnswersPerQuerier(Scene &s) {
    const mdns::Endpoint a = endpoint(ipv4(192, 0, 2, 51)), b = endpoint(ipv4(192, 0, 2, 52));
    for (bool bAsks : {false, true}) {
        SCOPED_TRACE(bAsks ? "B asks too" : "A alone");
        s.link.runFor(2 * kSec);
        Time t0 = s.link.now;
        truncatedQuery(s, a);
        s.link.runFor(10 * kMs);
        if (bAsks) s.send(b, PacketBuilder().question(kType, w::kTypePTR));
        s.link.runFor(2 * kMs);
        continuation(s, a);
        s.link.runFor(kSec);
        EXPECT_EQ(sentOver4(s, kPtr, t0).size(), bAsks ? 1u : 0u);
    }
    // Known answers from B itself take back nothing owed to A.
    s.link.runFor(2 * kSec);
    Time t0 = s.link.now;
    truncatedQuery(s, a);
    s.link.runFor(10 * kMs);
    continuation(s, b);
    PacketBuilder fromB(0, w::kFlagTC);
    fromB.ptr(Section::Answer, kType, kInstance, 4500);
    s.send(b, fromB);
    continuation(s, b);
    s.link.runFor(kSec);
    EXPECT_EQ(sentOver4(s, kPtr, t0).size(), 1u);
}

// Truncated queries at 400/s, from one host with a new port each time or
// forged from 64 addresses, asking our SRV or nothing: meanwhile a querier's
// truncated query whose continuation, 30 ms later, lists our PTR gets no PTR,
// and another querier's plain question every 250 ms is answered.
void truncatedFlood(Scene &s) {
    for (int kind = 0; kind < 3; kind++) {
        SCOPED_TRACE(kind);
        s.link.runFor(2 * kSec);
        const mdns::Endpoint a = endpoint(ipv4(192, 0, 2, 51)), b = endpoint(ipv4(192, 0, 2, 52));
        PacketBuilder flood(0, w::kFlagTC);
        if (kind < 2) flood.question(kInstance, w::kTypeSRV);
        flood.ptr(Section::Answer, kType, kInstance, 4500);
        Time t0 = s.link.now;
        size_t asked = 0, answered = 0;
        for (int ms = 0; ms < 5000; ms++) {
            for (int k = 0; k < 2; k++) {  // 400 a second, one each 2.5 ms
                int n = ms * 2 + k;
                if (n % 5 != 0) continue;
                mdns::Endpoint from = kind == 1 ? endpoint(ipv4(192, 0, 2, uint8_t(100 + n % 64)))
                                                : endpoint(kAttacker.addr, uint16_t(20000 + n % 20000));
                s.send(from, flood);
            }
            if (ms % 250 == 0) {
                truncatedQuery(s, a);
                s.send(b, PacketBuilder().question("alpha.local.", w::kTypeA));
                asked++;
            }
            if (ms % 250 == 30) continuation(s, a);
            s.link.runFor(kMs);
        }
        for (auto *x : s.link.sentBy(0, true))
            if (x->at >= t0 && x->dst.addr.family == 4) answered += x->msg.hasAnswer("alpha.local. A 192.0.2.1");
        EXPECT_TRUE(sentOver4(s, kPtr, t0).empty()) << "a continuation in time was forgotten";
        EXPECT_GE(answered, asked / 4) << "the other querier went unanswered";  // once a second at most
        EXPECT_GE(answered, 5u);
    }
}

// TC packets without a question listing our PTR, 100 a second from the
// attacker, beside a querier asking for the PTR every 500 ms: answered each
// time the one-second limit allows.
void knownAnswerFlood(Scene &s) {
    PacketBuilder flood(0, w::kFlagTC);
    flood.ptr(Section::Answer, kType, kInstance, 4500);
    Time t0 = s.link.now;
    for (int i = 0; i < 1000; i++) {
        s.send(kAttacker, flood);
        if (i % 50 == 0) s.send(kClient, PacketBuilder().question(kType, w::kTypePTR));
        s.link.runFor(10 * kMs);
    }
    EXPECT_GE(sentOver4(s, kPtr, t0).size(), 10u);
}

// A multicast answer goes out over the family the question came on; a
// dual-stack querier asking over both gets each at once, then not again.
void answersOnTheArrivalFamily(Scene &s) {
    const mdns::Endpoint v6 = endpoint(ipv6("fe80::50"));
    struct Ask { const char *name; uint16_t type; const char *record; } asks[] = {
        {kInstance, w::kTypeSRV, "Printer._ipp._tcp.local. SRV 631 alpha.local."},  // at once
        {kType, w::kTypePTR, kPtr.c_str()},                                          // after 20-120 ms
    };
    for (auto &a : asks) {
        SCOPED_TRACE(a.name);
        for (const mdns::Endpoint &from : {kClient, v6}) {
            s.link.runFor(2 * kSec);
            Time t0 = s.link.now;
            s.send(from, PacketBuilder().question(a.name, a.type));
            s.link.runFor(kSec);
            auto got = s.with(a.record, t0);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0]->dst.addr.family, from.addr.family);
        }
    }
    // Asked over both at once: one answer over each, none repeated.
    s.link.runFor(2 * kSec);
    Time t0 = s.link.now;
    s.send(kClient, PacketBuilder().question(kType, w::kTypePTR));
    s.send(v6, PacketBuilder().question(kType, w::kTypePTR));
    s.link.runFor(3 * kSec);
    auto got = s.with(kPtr, t0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0]->dst.addr.family, got[1]->dst.addr.family);
    EXPECT_EQ(got[0]->at, got[1]->at);
    // Announcements stay on both families.
    s.node->engine().renameAndReregister(&s.printer->set, nullptr, s.link.now);
    s.link.runFor(5 * kSec);
    size_t v4 = 0, v6count = 0;
    for (auto *x : s.link.sentBy(0, true))
        if (x->msg.hasAnswer("_ipp._tcp.local. PTR Printer (2)._ipp._tcp.local."))
            (x->dst.addr.family == 4 ? v4 : v6count)++;
    EXPECT_EQ(v4, 2u);
    EXPECT_EQ(v6count, 2u);
}

// Duplicate-answer suppression per family (RFC 6762 7.4): our PTR multicast
// by another host over IPv4 cancels only an answer owed over IPv4.
void duplicateOnOneFamily(Scene &s) {
    const mdns::Endpoint v6 = endpoint(ipv6("fe80::50"));
    PacketBuilder copy(0, w::kFlagQR | w::kFlagAA);
    copy.ptr(Section::Answer, kType, kInstance, 4500);
    for (const mdns::Endpoint &asker : {v6, kClient}) {
        SCOPED_TRACE(asker.addr.family);
        s.link.runFor(2 * kSec);
        Time t0 = s.link.now;
        s.link.random.push(100);
        s.send(asker, PacketBuilder().question(kType, w::kTypePTR));
        s.link.runFor(50 * kMs);
        s.send(kAttacker, copy);  // over IPv4
        s.link.runFor(kSec);
        auto got = s.with(kPtr, t0);
        if (asker.addr.family == 6) {
            ASSERT_EQ(got.size(), 1u) << "a copy heard over IPv4 cancelled the IPv6 answer";
            EXPECT_EQ(got[0]->dst.addr.family, 6);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

struct Case {
    const char *what;
    std::function<void(Scene &)> run;
};

const Case kCases[] = {
    {"a question of class CH is ignored, and so is a known answer of that class",
     [](Scene &s) {
         PacketBuilder ch;
         ch.rrclass = 3;
         ch.question("alpha.local.", w::kTypeA).question(kInstance, w::kTypeSRV);
         s.send(kClient, ch);
         s.send(endpoint(kClient.addr, 40000), ch, false);  // by legacy unicast too
         s.link.runFor(kSec);
         EXPECT_TRUE(s.link.sentBy(0, true).empty());
         // Class ANY, and IN with the unicast-response bit, are answered.
         PacketBuilder any;
         any.rrclass = w::kClassANY;
         any.question("alpha.local.", w::kTypeA);
         s.send(kClient, any);
         EXPECT_EQ(s.with("alpha.local. A 192.0.2.1").size(), 1u);
         s.send(kClient, PacketBuilder().question(kInstance, w::kTypeTXT, true));
         s.link.runFor(kSec);
         EXPECT_EQ(s.link.sentBy(0, true).size(), 2u);
         // A CH known answer holds nothing back.
         s.link.log.clear();
         PacketBuilder q;
         q.question(kType, w::kTypePTR);
         q.rrclass = 3;
         q.ptr(Section::Answer, kType, kInstance, 4500);
         s.send(kClient, q);
         s.link.runFor(kSec);
         EXPECT_FALSE(s.with(kPtr).empty());
     }},
    {"known answers from one source and an answer owed to another", knownAnswersPerQuerier},
    {"an answer goes out over the family the question came on", answersOnTheArrivalFamily},
    {"a duplicate heard over one family cancels nothing owed over the other", duplicateOnOneFamily},
    {"a flood of truncated queries forgets no continuation and silences no one", truncatedFlood},
    {"truncated known-answer packets from the attacker silence no one", knownAnswerFlood},
    {"a forged goodbye of each record kind is answered by announcing it again", forgedGoodbyes},
    {"a probe that also asks other questions lifts the limit only for what it claims",
     probeBesideQuestions},
    {"the unicast budget holds per host: 16 addresses (fewer than the table holds)",
     [](Scene &s) { forgedFromOneHost(s, 16, false); }},
    {"the unicast budget holds per host: 64 addresses in rotation, IPv4 and IPv6",
     [](Scene &s) { forgedFromOneHost(s, 64, true); }},
};

TEST(Hostile, Scenarios) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        Scene s;
        c.run(s);
    }
}

}  // namespace
