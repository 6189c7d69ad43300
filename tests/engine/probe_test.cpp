// Claiming names: probes, announcements, tie-breaks, conflicts and renames.
#include <gtest/gtest.h>

#include <algorithm>

#include "link.h"

using namespace fakes;
using mdns::wire::Section;
namespace w = mdns::wire;

namespace {

std::vector<const Sent *> probes(const Link &link, int node) {
    std::vector<const Sent *> v;
    for (auto *s : link.sentBy(node))
        if (!s->msg.isResponse() && !s->msg.authority.empty()) v.push_back(s);
    return v;
}

std::vector<const Sent *> announcements(const Link &link, int node) {
    return link.sentBy(node, true);
}

TEST(Probing, ThreeProbesThenTwoAnnouncements) {
    Link link;
    link.random.push(100);  // the host's first probe at 100 ms; the service joins it
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service &s = n.addService("Printer", "_ipp._tcp", 631, std::string("\x06rp=ipp", 7));
    link.runFor(4 * kSec);

    auto p = probes(link, 0);
    ASSERT_EQ(p.size(), 3u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p[size_t(i)]->at, 100 * kMs + i * 250 * kMs);
        const Decoded &m = p[size_t(i)]->msg;
        // All names share one probe packet, the reverse-mapping name too.
        ASSERT_EQ(m.questions.size(), 3u);
        EXPECT_EQ(m.questions[0].name, "alpha.local.");
        EXPECT_EQ(m.questions[1].name, "1.2.0.192.in-addr.arpa.");
        EXPECT_EQ(m.questions[2].name, "Printer._ipp._tcp.local.");
        for (auto &q : m.questions) {
            EXPECT_EQ(q.type, w::kTypeANY);
            EXPECT_EQ(q.unicastResponse, i == 0);  // QU on the first probe only
        }
        ASSERT_EQ(m.authority.size(), 4u);
        EXPECT_EQ(m.authority[0].text(), "alpha.local. A 192.0.2.1");
        EXPECT_EQ(m.authority[1].text(), "1.2.0.192.in-addr.arpa. PTR alpha.local.");
        EXPECT_EQ(m.authority[2].text(), "Printer._ipp._tcp.local. SRV 631 alpha.local.");
        EXPECT_EQ(m.authority[3].text(), "Printer._ipp._tcp.local. TXT rp=ipp");
    }
    // Won 250 ms after the third probe: the callback, then the announcements.
    ASSERT_EQ(s.statuses, std::vector<mStatus>{mStatus_NoError});
    auto a = announcements(link, 0);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]->at, 850 * kMs);
    EXPECT_EQ(a[1]->at, 1850 * kMs);
    for (auto *x : a) {
        const Decoded &m = x->msg;
        EXPECT_EQ(m.h.flags, w::kFlagQR | w::kFlagAA);
        EXPECT_EQ(m.h.id, 0);
        EXPECT_TRUE(m.questions.empty());
        EXPECT_TRUE(m.hasAnswer("alpha.local. A 192.0.2.1"));
        EXPECT_TRUE(m.hasAnswer("1.2.0.192.in-addr.arpa. PTR alpha.local."));
        EXPECT_TRUE(m.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local."));
        EXPECT_TRUE(m.hasAnswer("Printer._ipp._tcp.local. TXT rp=ipp"));
        EXPECT_TRUE(m.hasAnswer("_ipp._tcp.local. PTR Printer._ipp._tcp.local."));
        EXPECT_TRUE(m.hasAnswer("_services._dns-sd._udp.local. PTR _ipp._tcp.local."));
        for (auto &r : m.answers) {
            SCOPED_TRACE(r.text());
            bool shared = r.type == w::kTypePTR && r.name.find("arpa") == std::string::npos;
            EXPECT_EQ(r.cacheFlush, !shared);
            EXPECT_EQ(r.ttl, r.type == w::kTypeA || r.type == w::kTypeSRV ||
                                     r.name.find("arpa") != std::string::npos
                                 ? 120u
                                 : 4500u);
        }
    }
    EXPECT_EQ(link.log.size(), 5u);  // nothing else on a quiet link
    // The random start was asked for in the 0-250 ms range.
    ASSERT_FALSE(link.random.ranges.empty());
    EXPECT_EQ(link.random.ranges[0], std::make_pair(0u, 250u));
}

TEST(Probing, OwnLoopedBackPacketsAreNoConflict) {
    // Every packet comes back to its sender (multicast loopback), and a second
    // interface of the same host on the link sees the first one's records.
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service &s = n.addService("Printer", "_ipp._tcp", 631);
    mdns::InterfaceConfig second = n.config;
    second.index = 2;
    second.addresses[0].addr = ipv4(192, 0, 2, 9);
    n.engine().setInterface(second, link.now);
    link.runFor(5 * kSec);
    EXPECT_EQ(s.statuses, std::vector<mStatus>{mStatus_NoError});
    EXPECT_EQ(n.hostName(), "alpha.local.");
    EXPECT_EQ(s.name(), "Printer._ipp._tcp.local.");
}

struct ConflictCase {
    const char *what;
    bool hostName;      // the peer claims the host name (else the service name)
    Time at;            // when the peer's response arrives
    bool defended;      // the peer answers our probe of the name again
    const char *expectHost;
    const char *expectService;
    std::vector<mStatus> statuses;
};

TEST(Probing, ConflictsAndRenames) {
    // While a name is probed, another host's record of it takes it from us.
    // Once it is won, a conflicting record sends it back to probing under
    // the same name (RFC 6762 9): kept when nobody answers those probes,
    // given up when the peer defends it.
    const ConflictCase cases[] = {
        {"service name during probing", false, 300 * kMs, false, "alpha.local.",
         "Printer (2)._ipp._tcp.local.", {mStatus_NameConflict, mStatus_NoError}},
        {"host name during probing", true, 300 * kMs, false, "alpha-2.local.", "Printer._ipp._tcp.local.",
         {mStatus_NoError}},
        {"service name after it was won", false, 3 * kSec, false, "alpha.local.",
         "Printer._ipp._tcp.local.", {mStatus_NoError}},
        {"host name after it was won", true, 3 * kSec, false, "alpha.local.", "Printer._ipp._tcp.local.",
         {mStatus_NoError}},
        {"service name after it was won, defended", false, 3 * kSec, true, "alpha.local.",
         "Printer (2)._ipp._tcp.local.", {mStatus_NoError, mStatus_NameConflict, mStatus_NoError}},
        {"host name after it was won, defended", true, 3 * kSec, true, "alpha-2.local.",
         "Printer._ipp._tcp.local.", {mStatus_NoError}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
        Service &s = n.addService("Printer", "_ipp._tcp", 631);
        link.runUntil(c.at);
        PacketBuilder b(0, w::kFlagQR | w::kFlagAA);
        const char *claimed = c.hostName ? "alpha.local." : "Printer._ipp._tcp.local.";
        if (c.hostName)
            b.a(Section::Answer, claimed, ipv4(192, 0, 2, 77), 120);
        else
            b.srv(Section::Answer, claimed, 80, "other.local.", 120);
        mdns::Endpoint peer = endpoint(ipv4(192, 0, 2, 77));
        if (c.defended)
            ASSERT_TRUE(link.claim(n, peer, b.bytes()));
        else
            link.inject(n, peer, b.bytes());
        link.runFor(10 * kSec);
        EXPECT_EQ(n.hostName(), c.expectHost);
        EXPECT_EQ(n.engine().hostRenames(), std::string(c.expectHost) == "alpha.local." ? 0u : 1u);
        EXPECT_EQ(s.name(), c.expectService);
        EXPECT_EQ(s.statuses, c.statuses);
        // The last announcement carries the names in use, the SRV target too.
        auto a = link.sentBy(0, true);
        ASSERT_FALSE(a.empty());
        std::string srv = std::string(c.expectService) + " SRV 631 " + c.expectHost;
        bool found = false;
        for (auto *x : a) found |= x->msg.hasAnswer(srv);
        EXPECT_TRUE(found) << srv;
        if (c.at < 3 * kSec || c.defended) continue;
        // The claimed name was probed three more times, then announced.
        std::vector<Time> again;
        for (auto *x : probes(link, 0))
            for (auto &q : x->msg.questions)
                if (x->at >= c.at && q.name == claimed) again.push_back(x->at);
        ASSERT_EQ(again.size(), 3u);
        EXPECT_LE(again[0] - c.at, 250 * kMs);
        std::string record = c.hostName ? "alpha.local. A 192.0.2.1" : srv;
        Time announced = mdns::kNever;
        for (auto *x : a)
            if (x->at > again[2] && x->msg.hasAnswer(record) && announced == mdns::kNever) announced = x->at;
        EXPECT_EQ(announced, again[2] + 250 * kMs);
    }
}

TEST(Probing, SimultaneousProbeTieBreak) {
    // Two hosts probe "Printer" at the same moment; their SRV data differ in
    // the port. The lexicographically later set wins (RFC 6762 8.2).
    Link link;
    link.random.push(0);
    link.random.push(0);
    Node &a = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Node &b = link.addNode("bravo", ipv4(192, 0, 2, 2));
    Service &sa = a.addService("Printer", "_ipp._tcp", 631);  // later rdata (port 0x0277)
    Service &sb = b.addService("Printer", "_ipp._tcp", 80);
    link.runFor(10 * kSec);
    EXPECT_EQ(sa.statuses, std::vector<mStatus>{mStatus_NoError});
    EXPECT_EQ(sa.name(), "Printer._ipp._tcp.local.");
    // The loser backed off for a second, probed again and found the name
    // taken: renamed, and then won.
    EXPECT_EQ(sb.statuses, (std::vector<mStatus>{mStatus_NameConflict, mStatus_NoError}));
    EXPECT_EQ(sb.name(), "Printer (2)._ipp._tcp.local.");
    // bravo probed "Printer" once: it lost the tie-break and was to wait a
    // second, but alpha's announcement came first and took the name.
    int printerProbes = 0;
    for (auto *x : probes(link, 1))
        for (auto &q : x->msg.questions) printerProbes += q.name == "Printer._ipp._tcp.local.";
    EXPECT_EQ(printerProbes, 1);
}

TEST(Probing, TieBreakAgainstScriptedPeer) {
    // A peer probes the same name with a set that is earlier (loses) or later
    // (wins) than ours; identical sets are no conflict at all.
    struct Case { const char *what; uint16_t port; bool weLose; } cases[] = {
        {"peer earlier", 80, false},
        {"peer later", 9000, true},
        {"identical", 631, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
        Service &s = n.addService("Printer", "_ipp._tcp", 631);
        link.runUntil(10 * kMs);  // our first probe is out
        PacketBuilder b;
        b.question("Printer._ipp._tcp.local.", w::kTypeANY, true);
        b.srv(Section::Authority, "Printer._ipp._tcp.local.", c.port, "alpha.local.", 120);
        b.record(Section::Authority, "Printer._ipp._tcp.local.", w::kTypeTXT, 4500, {0});
        link.inject(n, endpoint(ipv4(192, 0, 2, 50)), b.bytes());
        link.runUntil(700 * kMs);
        auto p = probes(link, 0);
        int printerProbes = 0;
        for (auto *x : p)
            for (auto &q : x->msg.questions) printerProbes += q.name == "Printer._ipp._tcp.local.";
        // Losing restarts the three probes one second later.
        EXPECT_EQ(printerProbes, c.weLose ? 1 : 3);
        link.runFor(5 * kSec);
        EXPECT_EQ(s.statuses, std::vector<mStatus>{mStatus_NoError});
    }
}

TEST(Probing, ConflictRateLimit) {
    // After 15 conflicts within 10 s, each further attempt waits 5 s.
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service &s = n.addService("Printer", "_ipp._tcp", 631);
    auto serviceProbes = [&] {
        std::vector<Time> v;
        for (auto *x : probes(link, 0))
            if (x->msg.questions.back().name.find("Printer") == 0) v.push_back(x->at);
        return v;
    };
    // The peer claims every name the service probes, at once.
    std::vector<Time> gaps;
    for (int round = 0; round < 17; round++) {
        size_t before = serviceProbes().size();
        Time start = link.now;
        while (serviceProbes().size() == before && link.now < start + 10 * kSec) link.runFor(10 * kMs);
        ASSERT_GT(serviceProbes().size(), before);
        if (round > 0) gaps.push_back(serviceProbes().back() - start);
        PacketBuilder b(0, w::kFlagQR | w::kFlagAA);
        b.srv(Section::Answer, s.name().c_str(), 1, "rival.local.", 120);
        link.inject(n, endpoint(ipv4(192, 0, 2, 77)), b.bytes());
    }
    ASSERT_EQ(s.statuses.size(), 17u);
    ASSERT_EQ(gaps.size(), 16u);
    for (size_t i = 0; i < 14; i++) EXPECT_LE(gaps[i], 260 * kMs) << i;  // conflicts 1-14
    for (size_t i = 14; i < 16; i++) EXPECT_GE(gaps[i], 5 * kSec) << i;  // 15th and later
}

}  // namespace

TEST(Probing, NamesAreProbedAgainOnANewLink) {
    // RFC 6762 13: a link that comes up may hold another owner of our names,
    // so they are probed there before being announced; meanwhile the first
    // link keeps its answers. A conflict found on the new link is a conflict.
    enum Claim { kNone, kHost, kService };
    struct Case { const char *what; Claim claim; const char *host; std::vector<mStatus> statuses; } cases[] = {
        {"no other owner", kNone, "alpha.local.", {mStatus_NoError}},
        {"host name taken there", kHost, "alpha-2.local.", {mStatus_NoError}},
        {"service name taken there", kService, "alpha.local.", {mStatus_NoError, mStatus_NameConflict, mStatus_NoError}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
        Service &s = n.addService("Printer", "_ipp._tcp", 631);
        link.runFor(5 * kSec);
        link.log.clear();
        mdns::InterfaceConfig second{};
        second.index = 7;
        second.ipv4 = true;
        second.numAddresses = 1;
        second.addresses[0] = {ipv4(198, 51, 100, 1), 24};
        Time t0 = link.now;
        n.engine().setInterface(second, link.now);
        link.runFor(100 * kMs);
        // Still answered on the first link while the names are probed.
        link.inject(n, endpoint(ipv4(192, 0, 2, 50)), PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV).bytes());
        auto answered = link.sentBy(0, true);
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(answered[0]->ifIndex, 1u);
        if (c.claim != kNone) {
            link.runUntil(t0 + 400 * kMs);
            PacketBuilder b(0, 0x8400);
            if (c.claim == kHost)
                b.a(Section::Answer, "alpha.local.", ipv4(198, 51, 100, 99), 120);
            else
                b.srv(Section::Answer, "Printer._ipp._tcp.local.", 80, "other.local.", 120);
            auto bytes = b.bytes();
            n.engine().receive(7, endpoint(ipv4(198, 51, 100, 99)), true, bytes.data(), bytes.size(), link.now);
            link.flushQueue();
        }
        link.runFor(5 * kSec);
        EXPECT_EQ(n.hostName(), c.host);
        EXPECT_EQ(s.statuses, c.statuses);
        if (c.claim != kNone) continue;
        // Three probes of each name on the new link, then the announcements.
        int hostProbes = 0, serviceProbes = 0;
        Time lastProbe = 0, firstAnnouncement = 0;
        for (auto &x : link.log) {
            if (x.ifIndex != 7) continue;
            for (auto &q : x.msg.questions) {
                hostProbes += q.name == "alpha.local." && q.type == w::kTypeANY;
                serviceProbes += q.name == "Printer._ipp._tcp.local." && q.type == w::kTypeANY;
                lastProbe = x.at;
            }
            if (firstAnnouncement == 0 && x.msg.hasAnswer("alpha.local. A 198.51.100.1"))
                firstAnnouncement = x.at;
        }
        EXPECT_EQ(hostProbes, 3);
        EXPECT_EQ(serviceProbes, 3);
        EXPECT_GE(firstAnnouncement, lastProbe + 250 * kMs);
    }
}

TEST(Probing, ARoundOfProbesBegunAgainKeepsThem250msApart) {
    // The names are probed again on every link when a link comes up or an
    // address is added (RFC 6762 13), also while their probes are out: the
    // new round's first probe comes no sooner than the next one was due, so
    // probes of a name stay 250 ms apart (8.1), and three of the new round
    // go out before the name is won.
    struct Case { const char *what; bool newLink; } cases[] = {{"a new link", true}, {"a new address", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
        n.addService("Printer", "_ipp._tcp", 631);
        link.runFor(300 * kMs);  // probes at 0 and 250 ms
        if (c.newLink) {
            n.engine().setInterface(interfaceWith(7, ipv4(198, 51, 100, 1)), link.now);
        } else {
            mdns::InterfaceConfig cfg = n.config;
            cfg.addresses[cfg.numAddresses++] = {ipv4(192, 0, 2, 5), 24};
            n.engine().setInterface(cfg, link.now);
        }
        link.flushQueue();
        link.runFor(5 * kSec);
        for (const char *name : {"alpha.local.", "Printer._ipp._tcp.local."}) {
            SCOPED_TRACE(name);
            std::vector<Time> at;
            for (auto *x : probes(link, 0))
                for (auto &q : x->msg.questions)
                    if (x->ifIndex == 1 && q.name == name) at.push_back(x->at);
            if (!c.newLink && std::string(name) != "alpha.local.") {
                EXPECT_EQ(at.size(), 3u);  // the service's probing is not begun again
                continue;
            }
            ASSERT_EQ(at.size(), 5u);  // two of the first round, three of the second
            for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], 250 * kMs) << i;
        }
    }
}

TEST(Probing, ProbesForOurNamesAreDefendedOncePerPacket) {
    // A probe for names we hold gets one multicast reply at once (RFC 6762
    // 8.1) holding each record once, however many times the probe names them:
    // no amplification from a packet full of repeated questions.
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    n.addService("Printer", "_ipp._tcp", 631, std::string("\x03q=1", 4));
    link.runFor(5 * kSec);
    link.log.clear();
    PacketBuilder b;
    for (int i = 0; i < 100; i++) {
        b.question("alpha.local.", w::kTypeANY, true);
        b.question("Printer._ipp._tcp.local.", w::kTypeANY);
    }
    b.a(Section::Authority, "alpha.local.", ipv4(192, 0, 2, 77), 120);
    b.srv(Section::Authority, "Printer._ipp._tcp.local.", 9, "rival.local.", 120);
    link.inject(n, endpoint(ipv4(192, 0, 2, 77)), b.bytes());
    auto r = link.sentBy(0, true);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0]->multicast());
    std::vector<std::string> answers;
    for (auto &a : r[0]->msg.answers) answers.push_back(a.text());
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"Printer._ipp._tcp.local. SRV 631 alpha.local.",
                                                 "Printer._ipp._tcp.local. TXT q=1",
                                                 "alpha.local. A 192.0.2.1"}));
    EXPECT_EQ(n.hostName(), "alpha.local.");
}

TEST(Probing, ReverseNameHeldByAnotherHostIsLeftToIt) {
    // Another host answers for our address's reverse-mapping name (it uses
    // the same address). Renaming would not free that name: the host keeps
    // its name and address record and stops claiming the reverse name.
    for (Time at : {300 * kMs, 3 * kSec}) {  // during probing, after the name is won
        SCOPED_TRACE(at);
        Link link;
        Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
        link.runUntil(at);
        link.inject(n, endpoint(ipv4(192, 0, 2, 70)),
                    PacketBuilder(0, 0x8400).ptr(Section::Answer, "1.2.0.192.in-addr.arpa.",
                                                 "beta.local.", 120).bytes());
        link.runFor(5 * kSec);
        EXPECT_EQ(n.hostName(), "alpha.local.");
        link.log.clear();
        link.inject(n, endpoint(ipv4(192, 0, 2, 50)),
                    PacketBuilder().question("1.2.0.192.in-addr.arpa.", w::kTypePTR).bytes());
        link.inject(n, endpoint(ipv4(192, 0, 2, 50)),
                    PacketBuilder().question("alpha.local.", w::kTypeA).bytes());
        link.runFor(kSec);
        auto r = link.sentBy(0, true);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_TRUE(r[0]->msg.hasAnswer("alpha.local. A 192.0.2.1"));
        for (auto &x : r[0]->msg.answers) EXPECT_NE(x.type, w::kTypePTR) << x.text();
    }
    // Our own reverse record coming back is no such claim.
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    link.runFor(3 * kSec);
    link.inject(n, endpoint(ipv4(192, 0, 2, 70)),
                PacketBuilder(0, 0x8400).ptr(Section::Answer, "1.2.0.192.in-addr.arpa.",
                                             "Alpha.local.", 120).bytes());
    link.log.clear();
    link.inject(n, endpoint(ipv4(192, 0, 2, 50)),
                PacketBuilder().question("1.2.0.192.in-addr.arpa.", w::kTypePTR).bytes());
    auto r = link.sentBy(0, true);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0]->msg.hasAnswer("1.2.0.192.in-addr.arpa. PTR alpha.local."));
}

TEST(Probing, TwoHoldersOfANameWhenTheLinkJoinsThem) {
    // Two hosts won "Printer" apart (each deaf to the other), then meet: an
    // answer of each sends the other's name back to probing (RFC 6762 9),
    // and the probes decide: the later data wins the tie-break and keeps
    // the name, the other is answered by its defence and renames. Only one.
    Link link;
    Node &a = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Node &b = link.addNode("bravo", ipv4(192, 0, 2, 2));
    a.muted = b.muted = true;
    Service &sa = a.addService("Printer", "_ipp._tcp", 631);  // later rdata
    Service &sb = b.addService("Printer", "_ipp._tcp", 80);
    link.runFor(5 * kSec);
    ASSERT_EQ(sa.statuses, std::vector<mStatus>{mStatus_NoError});
    ASSERT_EQ(sb.statuses, std::vector<mStatus>{mStatus_NoError});
    a.muted = b.muted = false;
    link.injectAll(endpoint(ipv4(192, 0, 2, 50)),
                   PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV).bytes());
    link.runFor(10 * kSec);
    EXPECT_EQ(sa.name(), "Printer._ipp._tcp.local.");
    EXPECT_EQ(sa.statuses, std::vector<mStatus>{mStatus_NoError});
    EXPECT_EQ(sb.name(), "Printer (2)._ipp._tcp.local.");
    EXPECT_EQ(sb.statuses, (std::vector<mStatus>{mStatus_NoError, mStatus_NameConflict, mStatus_NoError}));
}
