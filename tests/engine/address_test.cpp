// The interface address table: which addresses a full table keeps, and how
// often address changes on a link that is up may make the host probe and
// announce (RFC 6762 6.2, 8.1, 8.4).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "engine/address_table.h"
#include "link.h"

using namespace fakes;
namespace w = mdns::wire;

namespace {

using mdns::InterfaceAddress;
using mdns::InterfaceConfig;
constexpr int kTable = mdns::kMaxAddressesPerInterface;

InterfaceAddress v4(uint8_t last) { return {ipv4(192, 0, 2, last), 24}; }
InterfaceAddress v6(const char *text) { return {ipv6(text), 64}; }
const InterfaceAddress kLinkLocal = v6("fe80::1");

// The i-th address of a router-advertised prefix: 2001:db8:<i>::1.
InterfaceAddress global(int i) {
    char text[48];
    snprintf(text, sizeof text, "2001:db8:%x::1", i);
    return v6(text);
}

// The table that the interface reader builds from addresses in this order.
InterfaceConfig tableOf(const std::vector<InterfaceAddress> &addrs,
                        const InterfaceConfig *current = nullptr) {
    InterfaceConfig c;
    c.index = 1;
    for (const InterfaceAddress &a : addrs) {
        mdns::offerAddress(c, a, current);
        (a.addr.family == 4 ? c.ipv4 : c.ipv6) = true;
    }
    return c;
}

std::set<std::string> kept(const InterfaceConfig &c) {
    std::set<std::string> s;
    for (int i = 0; i < c.numAddresses; i++) s.insert(addrText(c.addresses[i].addr));
    return s;
}

std::string hex(const mdns::IpAddress &a) {
    std::string s;
    char b[3];
    for (int i = 0; i < (a.family == 4 ? 4 : 16); i++) {
        snprintf(b, sizeof b, "%02x", a.bytes[i]);
        s += b;
    }
    return s;
}

// "1.0.0...8.e.f.ip6.arpa." or "1.2.0.192.in-addr.arpa."
std::string reverseName(const mdns::IpAddress &a) {
    std::string s;
    char b[8];
    if (a.family == 4) {
        for (int i = 3; i >= 0; i--) s += std::to_string(a.bytes[i]) + ".";
        return s + "in-addr.arpa.";
    }
    for (int i = 15; i >= 0; i--) {
        snprintf(b, sizeof b, "%x.%x.", a.bytes[i] & 15, a.bytes[i] >> 4);
        s += b;
    }
    return s + "ip6.arpa.";
}

std::vector<InterfaceAddress> globals(int from, int to) {
    std::vector<InterfaceAddress> v;
    for (int i = from; i < to; i++) v.push_back(global(i));
    return v;
}

std::vector<InterfaceAddress> join(std::initializer_list<std::vector<InterfaceAddress>> parts) {
    std::vector<InterfaceAddress> v;
    for (auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST(AddressTable, FullTableKeepsLinkLocalAndIPv4First) {
    std::vector<InterfaceAddress> manyV4;
    for (int i = 1; i <= kTable + 4; i++) manyV4.push_back(v4(uint8_t(i)));
    InterfaceConfig old = tableOf(join({{v4(1)}, globals(0, kTable - 2), {kLinkLocal}}));
    ASSERT_EQ(old.addressesLeftOut, 0);
    struct Case {
        const char *what;
        std::vector<InterfaceAddress> order;
        const InterfaceConfig *current;
        std::vector<InterfaceAddress> mustKeep, mustLeave;
        int leftOut;
    } cases[] = {
        // As the kernel lists them: IPv4 first, IPv6 by scope, link-local last.
        {"kernel order", join({{v4(1), v4(2)}, globals(0, 36), {kLinkLocal}}), nullptr,
         {v4(1), v4(2), kLinkLocal}, {}, 36 + 3 - kTable},
        {"IPv4 after the prefixes", join({globals(0, 36), {kLinkLocal, v4(1), v4(2)}}), nullptr,
         {v4(1), v4(2), kLinkLocal}, {}, 36 + 3 - kTable},
        {"more IPv4 than the table holds", join({manyV4, {kLinkLocal}}), nullptr,
         {kLinkLocal, v4(1)}, {v4(kTable + 4)}, 5},
        // Newer prefixes listed first do not push out the advertised ones.
        {"advertised prefixes stay", join({{v4(1)}, globals(100, 105), globals(0, kTable - 2), {kLinkLocal}}),
         &old, join({{v4(1), kLinkLocal}, globals(0, kTable - 2)}), globals(100, 105), 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InterfaceConfig t = tableOf(c.order, c.current);
        EXPECT_EQ(t.numAddresses, kTable);
        EXPECT_EQ(t.addressesLeftOut, c.leftOut);
        std::set<std::string> k = kept(t);
        EXPECT_EQ(k.size(), size_t(kTable)) << "an address twice";
        for (auto &a : c.mustKeep) EXPECT_EQ(k.count(addrText(a.addr)), 1u) << addrText(a.addr);
        for (auto &a : c.mustLeave) EXPECT_EQ(k.count(addrText(a.addr)), 0u) << addrText(a.addr);
    }
}

// A host on an interface with more addresses than its table: it probes
// every kept name with all its records (the host name's in one packet), and
// answers for its link-local and IPv4 addresses.
TEST(AddressTable, FullInterfaceProbesAndAnswersWhatItKept) {
    Link link;
    Node &n = link.addNode("alpha", join({{v4(1)}, globals(0, 40), {kLinkLocal}}));
    ASSERT_EQ(n.config.numAddresses, kTable);
    link.runFor(5 * kSec);
    EXPECT_EQ(n.engine().addressesLeftOut(), 42u - kTable);
    EXPECT_EQ(n.engine().droppedRecords(), 0u);

    // The first probe round: the host name once with every address record
    // in one packet, and each reverse-mapping name once.
    std::vector<const Sent *> round;
    for (auto *s : link.sentBy(0))
        if (!s->msg.isResponse() && s->at == link.sentBy(0)[0]->at && s->dst.addr.family == 4)
            round.push_back(s);
    ASSERT_GE(round.size(), 2u);
    std::multiset<std::string> questions;
    size_t proposed = 0;
    for (auto *s : round) {
        for (auto &q : s->msg.questions) questions.insert(q.name);
        proposed += s->msg.authority.size();
        EXPECT_LE(s->bytes.size(), 1452u);
    }
    EXPECT_EQ(questions.size(), size_t(1 + kTable));
    EXPECT_EQ(questions.count("alpha.local."), 1u);
    EXPECT_EQ(proposed, size_t(2 * kTable));
    size_t hostRecords = 0;
    for (auto &r : round[0]->msg.authority) hostRecords += r.name == "alpha.local.";
    EXPECT_EQ(hostRecords, size_t(kTable));

    link.log.clear();
    mdns::Endpoint legacy = endpoint(ipv4(192, 0, 2, 50), 40000);
    link.inject(n, legacy, PacketBuilder().question("alpha.local.", w::kTypeAAAA).bytes());
    link.inject(n, legacy, PacketBuilder().question("alpha.local.", w::kTypeA).bytes());
    std::string answered;
    for (auto *s : link.sentBy(0, true))
        for (auto &r : s->msg.answers) answered += r.text() + "\n";
    EXPECT_NE(answered.find("alpha.local. AAAA " + hex(kLinkLocal.addr)), std::string::npos) << answered;
    EXPECT_NE(answered.find("alpha.local. A 192.0.2.1"), std::string::npos) << answered;
}

// Router advertisements bring a new prefix every 250 ms while the oldest one
// expires, for a minute, on a full table. The host's records are updated at
// most ten times a minute (RFC 6762 8.4), no record is multicast again
// within a second (6.2), probes stay 250 ms apart (8.1), the services are
// not announced again, the link-local and IPv4 addresses are answered
// throughout, and the new prefixes still get announced.
TEST(AddressTable, RouterAdvertisementChurnStaysWithinTheRateLimits) {
    Link link;
    std::vector<InterfaceAddress> prefixes = globals(0, kTable - 2);  // oldest first
    auto kernelOrder = [&] {
        std::vector<InterfaceAddress> v{v4(1)};
        v.insert(v.end(), prefixes.rbegin(), prefixes.rend());  // newest first
        v.push_back(kLinkLocal);
        return v;
    };
    Node &n = link.addNode("alpha", kernelOrder());
    n.addService("Printer", "_ipp._tcp", 631);
    link.runFor(5 * kSec);
    link.log.clear();

    const Time start = link.now, end = start + 60 * kSec;
    mdns::Endpoint legacy = endpoint(ipv4(192, 0, 2, 50), 40000);
    const std::string linkLocalReverse = reverseName(kLinkLocal.addr);
    const std::string ipv4Reverse = reverseName(v4(1).addr);
    int next = kTable, asked = 0, linkLocalAnswered = 0, ipv4Answered = 0;
    std::string lastAdded;
    Time lastAddedAt = 0;
    while (link.now < end) {
        prefixes.erase(prefixes.begin());
        prefixes.push_back(global(next++));
        InterfaceConfig now = tableOf(kernelOrder(), &n.config);
        n.config = now;
        n.engine().setInterface(now, link.now);
        link.flushQueue();
        if (link.now <= end - 10 * kSec) {
            lastAdded = hex(prefixes.back().addr);
            lastAddedAt = link.now;
        }
        if ((link.now - start) % kSec == 0) {
            size_t before = link.log.size();
            link.inject(n, legacy, PacketBuilder()
                                       .question(linkLocalReverse.c_str(), w::kTypePTR)
                                       .question(ipv4Reverse.c_str(), w::kTypePTR)
                                       .bytes());
            asked++;
            for (size_t i = before; i < link.log.size(); i++) {
                linkLocalAnswered += link.log[i].msg.hasAnswer(linkLocalReverse + " PTR alpha.local.");
                ipv4Answered += link.log[i].msg.hasAnswer(ipv4Reverse + " PTR alpha.local.");
            }
        }
        link.runFor(250 * kMs);
    }
    EXPECT_EQ(linkLocalAnswered, asked);
    EXPECT_EQ(ipv4Answered, asked);

    std::map<std::string, Time> lastSent;  // record -> last multicast with a TTL
    std::set<std::string> goodbyes;
    std::vector<Time> probeTimes;
    std::vector<Time> updates;
    int services = 0, tooSoon = 0;
    bool lastAnnounced = false;
    for (auto *s : link.sentBy(0)) {
        if (!s->multicast() || s->dst.addr.family != 4) continue;  // one family is enough
        if (!s->msg.isResponse()) {
            if (probeTimes.empty() || probeTimes.back() != s->at) probeTimes.push_back(s->at);
            // The first probe of each update asks for unicast replies.
            if (!s->msg.questions.empty() && s->msg.questions[0].unicastResponse &&
                s->msg.questions[0].name == "alpha.local.")
                updates.push_back(s->at);
            continue;
        }
        for (auto &r : s->msg.answers) {
            std::string text = r.text();
            if (r.ttl == 0) {
                EXPECT_TRUE(goodbyes.insert(text).second) << "a second goodbye for " << text;
                continue;
            }
            services += r.type == w::kTypeSRV;
            auto it = lastSent.find(text);
            if (it != lastSent.end() && s->at - it->second < kSec) tooSoon++;
            lastSent[text] = s->at;
            if (text == "alpha.local. AAAA " + lastAdded && s->at > lastAddedAt) lastAnnounced = true;
        }
    }
    ASSERT_GE(updates.size(), 2u);
    for (size_t i = 1; i < updates.size(); i++)
        EXPECT_GE(updates[i] - updates[i - 1], 6 * kSec);  // so at most ten a minute
    EXPECT_EQ(tooSoon, 0);
    EXPECT_EQ(services, 0);
    for (size_t i = 1; i < probeTimes.size(); i++)
        EXPECT_GE(probeTimes[i] - probeTimes[i - 1], 250 * kMs);
    EXPECT_TRUE(lastAnnounced) << "a prefix added 10 s before the end was never announced";
}

}  // namespace
