// Withdrawing, shutting down and starting again; interfaces coming and
// going; callbacks that call back into the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "link.h"

using namespace fakes;
using mdns::wire::Section;
namespace w = mdns::wire;

namespace {

// Two services share the type _ipp._tcp, so withdrawing the first must leave alone the records the
// second still needs. The goodbyes, the MemFree callback and the removal of the set happen inside
// deregisterService itself: the link isn't run between the call and the checks.
TEST(Lifecycle, DeregisterSendsGoodbyesThenMemFree) {
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service &a = n.addService("Printer", "_ipp._tcp", 631);
    Service &b = n.addService("Scanner", "_ipp._tcp", 632);
    link.runFor(5 * kSec);
    link.log.clear();
    // Taken right after the clear, so it is 0, and one goodbye packet in the log is enough to
    // satisfy the callback's check.
    size_t logBefore = link.log.size();
    a.onStatus = [&](Service &, mStatus st) {
        // The goodbyes are already with the sink when MemFree is reported.
        if (st == mStatus_MemFree) EXPECT_GT(link.log.size(), logBefore);
    };
    EXPECT_EQ(n.engine().deregisterService(&a.set, link.now), mStatus_NoError);
    EXPECT_EQ(a.statuses.back(), mStatus_MemFree);
    auto r = link.sentBy(0, true);
    ASSERT_EQ(r.size(), 1u);
    const Decoded &m = r[0]->msg;
    EXPECT_EQ(m.answers.size(), 3u);  // the enumeration PTR stays: Scanner has the type
    for (auto &x : m.answers) EXPECT_EQ(x.ttl, 0u) << x.text();
    EXPECT_TRUE(m.hasAnswer("_ipp._tcp.local. PTR Printer._ipp._tcp.local."));
    // Gone: no more answers for it; the other service still answers.
    link.flushQueue();
    // Drops the goodbye packet, so that the emptiness check below sees only what the query draws.
    link.log.clear();
    link.inject(n, endpoint(ipv4(192, 0, 2, 50)),
                PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV).bytes());
    EXPECT_TRUE(link.sentBy(0, true).empty());
    // The set left the engine with the first call, so a second withdrawal is refused rather than
    // sending the goodbyes again.
    EXPECT_EQ(n.engine().deregisterService(&a.set, link.now), mStatus_BadReferenceErr);
    EXPECT_EQ(n.engine().deregisterService(&b.set, link.now), mStatus_NoError);
    auto last = link.sentBy(0, true);
    ASSERT_EQ(last.size(), 1u);
    // Scanner was the last service of its type, so the enumeration PTR kept back above now goes
    // out with its goodbye.
    EXPECT_TRUE(last[0]->msg.hasAnswer("_services._dns-sd._udp.local. PTR _ipp._tcp.local."));
}

// After exit the engine must hold no pointer to the caller's objects, since they may be freed or
// reused from then on. The test searches the engine's raw storage for such pointers, then runs a
// second cycle in the same memory.
TEST(Lifecycle, ExitSaysGoodbyeAndInitWorksAgainInTheSameStorage) {
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service &a = n.addService("Printer", "_ipp._tcp", 631);
    link.runFor(5 * kSec);
    // Scans the engine's storage for pointers into a block of the caller's.
    auto pointsInto = [&](const void *base, size_t size) {
        const uint8_t *m = reinterpret_cast<const uint8_t *>(&n.engine());
        uintptr_t lo = reinterpret_cast<uintptr_t>(base), hi = lo + size;
        // Steps by pointer alignment, and the bound keeps the last read inside the object. The
        // range is half open: an address inside the block counts as well as its start, but one
        // just past its end does not. memcpy reads the bytes as an integer without breaking the
        // aliasing rules.
        for (size_t off = 0; off + sizeof(uintptr_t) <= sizeof(mDNS); off += alignof(void *)) {
            uintptr_t v;
            memcpy(&v, m + off, sizeof v);
            if (v >= lo && v < hi) return true;
        }
        return false;
    };
    // Shows that the scan can find a pointer at all; without this, the EXPECT_FALSE checks after
    // exit would pass even if the scan never matched.
    ASSERT_TRUE(pointsInto(&a.set, sizeof a.set));  // while it runs, of course
    link.log.clear();
    n.engine().exit(link.now);
    auto r = link.sentBy(0, true);
    ASSERT_EQ(r.size(), 1u);
    for (auto &x : r[0]->msg.answers) EXPECT_EQ(x.ttl, 0u);
    EXPECT_TRUE(r[0]->msg.hasAnswer("alpha.local. A 192.0.2.1"));
    EXPECT_TRUE(r[0]->msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local."));
    EXPECT_EQ(a.statuses.back(), mStatus_MemFree);
    // None is left after exit: not to the record set, the sink or the random source.
    EXPECT_FALSE(pointsInto(&a.set, sizeof a.set));
    EXPECT_FALSE(pointsInto(&n, sizeof n));
    EXPECT_FALSE(pointsInto(&link.random, sizeof link.random));
    EXPECT_EQ(n.engine().nextWake(), mdns::kNever);
    EXPECT_FALSE(n.engine().running());
    // Calls after exit are refused and send nothing.
    EXPECT_EQ(n.registerService(a, "Printer", "_ipp._tcp", 631), mStatus_NotInitializedErr);
    n.engine().run(link.now + kSec);
    // The log still holds the goodbye packet from exit. That is the one counted here, so a packet
    // sent by the refused registration or by run would make it two.
    EXPECT_EQ(link.sentBy(0).size(), 1u);

    // The same storage (engine and record set) serves a new cycle.
    link.log.clear();
    // Clears the NoError and MemFree of the first cycle, so the comparison below covers the second
    // cycle alone.
    a.statuses.clear();
    n.engine().init(nullptr, &n, &link.random, "alpha", true, link.now);
    n.engine().setInterface(n.config, link.now);
    ASSERT_EQ(n.registerService(a, "Printer", "_ipp._tcp", 631), mStatus_NoError);
    link.runFor(5 * kSec);
    EXPECT_EQ(a.statuses, std::vector<mStatus>{mStatus_NoError});
    // The two announcements, sent one second apart once probing is won; the probes are not in this
    // count.
    EXPECT_EQ(link.sentBy(0, true).size(), 2u);
}

TEST(Lifecycle, CallbacksMayReenterTheEngine) {
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service &a = n.addService("Printer", "_ipp._tcp", 631);
    Service &b = n.addService("Scanner", "_ipp._tcp", 632);
    // On winning, a withdraws itself and registers b's storage anew... and b,
    // on winning, withdraws a second time (refused) without harm.
    a.onStatus = [&](Service &s, mStatus st) {
        // This call reports MemFree through the same callback before it returns. The test on st
        // keeps that nested call from withdrawing the set again.
        if (st == mStatus_NoError) EXPECT_EQ(s.engine->deregisterService(&s.set, link.now), mStatus_NoError);
    };
    b.onStatus = [&](Service &s, mStatus st) {
        // Relies on the order of the callbacks: a was registered first and hears of its win first,
        // so its set is already gone when b tries to withdraw it.
        if (st == mStatus_NoError) EXPECT_EQ(s.engine->deregisterService(&a.set, link.now), mStatus_BadReferenceErr);
    };
    link.runFor(5 * kSec);
    EXPECT_EQ(a.statuses, (std::vector<mStatus>{mStatus_NoError, mStatus_MemFree}));
    EXPECT_EQ(b.statuses, std::vector<mStatus>{mStatus_NoError});
    // The storage of a may be used again at once.
    ASSERT_EQ(n.registerService(a, "Console", "_ssh._tcp", 22), mStatus_NoError);
    // Must be cleared before the link runs, or a would withdraw itself again on winning the new
    // name. Doing it after registerService is early enough, because NoError comes only after
    // probing.
    a.onStatus = nullptr;
    link.runFor(5 * kSec);
    EXPECT_EQ(a.statuses.back(), mStatus_NoError);
    EXPECT_EQ(a.name(), "Console._ssh._tcp.local.");
}

TEST(Lifecycle, InterfaceAddressesComeAndGo) {
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    link.runFor(5 * kSec);
    link.log.clear();
    // A second address: announced. The first one removed: goodbye.
    mdns::InterfaceConfig c = n.config;
    c.numAddresses = 2;
    c.addresses[1].addr = ipv4(192, 0, 2, 2);
    c.addresses[1].prefixLen = 24;
    n.engine().setInterface(c, link.now);
    link.runFor(3 * kSec);
    auto r = link.sentBy(0, true);
    ASSERT_GE(r.size(), 1u);
    EXPECT_TRUE(r[0]->msg.hasAnswer("alpha.local. A 192.0.2.2"));
    link.log.clear();
    c.addresses[0] = c.addresses[1];
    c.numAddresses = 1;
    n.engine().setInterface(c, link.now);
    r = link.sentBy(0, true);
    ASSERT_GE(r.size(), 1u);
    // The address record and its reverse-mapping PTR, both sent during setInterface, before any
    // time passes.
    ASSERT_EQ(r[0]->msg.answers.size(), 2u);
    EXPECT_TRUE(r[0]->msg.hasAnswer("alpha.local. A 192.0.2.1"));
    EXPECT_EQ(r[0]->msg.answers[0].ttl, 0u);
    // The interface goes: goodbye for the rest, and no more packets there.
    link.runFor(3 * kSec);
    link.log.clear();
    n.engine().removeInterface(c.index, link.now);
    r = link.sentBy(0, true);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0]->msg.hasAnswer("alpha.local. A 192.0.2.2"));
    n.engine().receive(c.index, endpoint(ipv4(192, 0, 2, 50)), true,
                       PacketBuilder().question("alpha.local.", w::kTypeA).bytes().data(), 33, link.now);
    link.runFor(5 * kSec);
    // The goodbye from removeInterface is still in the log, so a count of one means that nothing
    // was sent after it.
    EXPECT_EQ(link.sentBy(0).size(), 1u);
}

// A host on a dual-stack link whose IPv6 socket is not open yet (config
// c), with the service "Printer" registered.
Node &servedOverIPv4Alone(Link &link, mdns::InterfaceConfig &c) {
    Node &n = link.addNode("alpha", {{ipv4(192, 0, 2, 1), 24}, {ipv6("fe80::1"), 64}});
    c = n.config;
    c.ipv6 = false;
    n.engine().setInterface(c, link.now);
    n.addService("Printer", "_ipp._tcp", 631);
    return n;
}

// A family whose socket opens after the start (its port was held): the
// names are probed and announced over it, and stay answered over the other
// family meanwhile.
TEST(Lifecycle, FamilyOpenedLaterIsAnnouncedOn) {
    Link link;
    mdns::InterfaceConfig c;
    Node &n = servedOverIPv4Alone(link, c);
    link.runFor(5 * kSec);
    for (auto &x : link.log) EXPECT_EQ(x.dst.addr.family, 4) << "sent over a family with no socket";
    link.log.clear();
    c.ipv6 = true;
    n.engine().setInterface(c, link.now);
    link.runFor(100 * kMs);
    link.inject(n, endpoint(ipv4(192, 0, 2, 50)), PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV).bytes());
    bool answered = false;
    for (auto *x : link.sentBy(0, true)) answered |= x->msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local.");
    EXPECT_TRUE(answered) << "not answered over IPv4 while probed for IPv6";
    link.runFor(5 * kSec);
    bool ptr6 = false, aaaa6 = false;
    for (auto *x : link.sentBy(0, true)) {
        if (x->dst.addr.family != 6) continue;
        ptr6 |= x->msg.hasAnswer("_ipp._tcp.local. PTR Printer._ipp._tcp.local.");
        aaaa6 |= x->msg.hasAnswer("alpha.local. AAAA fe800000000000000000000000000001");
    }
    EXPECT_TRUE(ptr6);
    EXPECT_TRUE(aaaa6);
    EXPECT_EQ(n.hostName(), "alpha.local.");
    EXPECT_EQ(n.services[0]->name(), "Printer._ipp._tcp.local.");
}

// An IPv6 address (and with it the family) that comes while the names are
// still probed, as a link-local address after duplicate address detection
// does at boot: the probes go on, not from the start, and the names are
// announced over both families when they would have been without it.
TEST(Lifecycle, FamilyGainedWhileProbingDelaysNothing) {
    auto announced = [](bool gain, bool &both) {
        Link link;
        mdns::InterfaceConfig c;
        Node &n = servedOverIPv4Alone(link, c);
        link.runFor(300 * kMs);
        if (gain) n.engine().setInterface(n.config, link.now);
        link.runFor(5 * kSec);
        Time first = mdns::kNever;
        std::set<int> families;
        for (auto *x : link.sentBy(0, true))
            if (x->msg.hasAnswer("_ipp._tcp.local. PTR Printer._ipp._tcp.local.")) {
                if (first == mdns::kNever) first = x->at;
                families.insert(x->dst.addr.family);
            }
        both = families == std::set<int>{4, 6};
        return first;
    };
    bool both = false;
    Time plain = announced(false, both);
    Time gained = announced(true, both);
    EXPECT_NE(plain, mdns::kNever);
    EXPECT_EQ(gained, plain);
    EXPECT_TRUE(both) << "not announced over IPv6";
}

// The input itself: Records.RegistrationInput.
TEST(Lifecycle, RegistrationInputChecks) {
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service bad;
    EXPECT_EQ(n.registerService(bad, "Printer", "_ipp._sctp", 1), mStatus_Invalid);
    Service s;
    ASSERT_EQ(n.registerService(s, "Printer", "_ipp._tcp", 1), mStatus_NoError);
    EXPECT_EQ(n.registerService(s, "Printer", "_ipp._tcp", 1), mStatus_AlreadyRegistered);
    n.engine().deregisterService(&s.set, link.now);
}

TEST(Lifecycle, EmptyTxtIsOneZeroByte) {
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    n.addService("Printer", "_ipp._tcp", 631, "");
    link.runFor(5 * kSec);
    auto r = link.sentBy(0, true);
    ASSERT_FALSE(r.empty());
    // Without the flag, a packet with no TXT record would pass, as the check in the loop would
    // never run.
    bool found = false;
    for (auto &a : r[0]->msg.answers)
        if (a.type == w::kTypeTXT) {
            found = true;
            EXPECT_EQ(a.data, "");  // one empty string: the single zero byte
        }
    EXPECT_TRUE(found);
    EXPECT_NE(std::find(r[0]->bytes.begin(), r[0]->bytes.end(), 0), r[0]->bytes.end());
}

TEST(Lifecycle, GeneratedHostNameForLocalhost) {
    for (const char *host : {"", "localhost", "LocalHost"}) {
        Link link;
        // Queued before addNode, because the name is drawn while the node is being set up:
        // hostName is checked without running the link. The value appears as six lowercase hex
        // digits. LocalHost shows that the comparison ignores case.
        link.random.push(0xABCDEF);
        Node &n = link.addNode(host, ipv4(192, 0, 2, 1));
        EXPECT_EQ(n.hostName(), "device-abcdef.local.") << host;
    }
}

}  // namespace
