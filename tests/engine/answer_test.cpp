// Answering: timing, suppression, rate limit, unicast and legacy replies,
// negative answers, additional records, interfaces and the source check.
#include <gtest/gtest.h>

#include <set>

#include "link.h"

using namespace fakes;
using mdns::wire::Section;
namespace w = mdns::wire;

namespace {

const mdns::Endpoint kPeer = endpoint(ipv4(192, 0, 2, 50));
constexpr uint16_t kTXT = w::kTypeTXT;

// A host with one service whose names are won and whose announcements are
// over; the log is cleared.
struct Established {
    Link link;
    Node *node;
    Service *service;
    explicit Established(const std::vector<mdns::InterfaceAddress> &addrs = {}) {
        if (addrs.empty())
            node = &link.addNode("alpha", ipv4(192, 0, 2, 1));
        else
            node = &link.addNode("alpha", addrs);
        service = &node->addService("Printer", "_ipp._tcp", 631, std::string("\x03q=1", 4));
        link.runFor(5 * kSec);
        link.log.clear();
    }
    void query(const PacketBuilder &b, mdns::Endpoint from = kPeer, bool multicast = true) {
        link.inject(*node, from, b.bytes(), multicast);
    }
    std::vector<const Sent *> responses() const { return link.sentBy(0, true); }
};

TEST(Answering, UniqueAtOnceSharedAfterRandomDelay) {
    struct Case { const char *name; uint16_t type; uint32_t scripted; Time expectDelay; } cases[] = {
        {"Printer._ipp._tcp.local.", w::kTypeSRV, 0, 0},
        {"alpha.local.", w::kTypeA, 0, 0},
        {"_ipp._tcp.local.", w::kTypePTR, 20, 20 * kMs},
        {"_ipp._tcp.local.", w::kTypePTR, 120, 120 * kMs},
        {"_services._dns-sd._udp.local.", w::kTypePTR, 77, 77 * kMs},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + typeName(c.type));
        Established e;
        e.link.random.push(c.scripted);
        e.link.random.ranges.clear();
        Time t0 = e.link.now;
        e.query(PacketBuilder().question(c.name, c.type));
        e.link.runFor(200 * kMs);
        auto r = e.responses();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]->at - t0, c.expectDelay);
        EXPECT_TRUE(r[0]->multicast());
        if (c.expectDelay > 0) {
            ASSERT_EQ(e.link.random.ranges.size(), 1u);
            EXPECT_EQ(e.link.random.ranges[0], std::make_pair(20u, 120u));
        } else {
            EXPECT_TRUE(e.link.random.ranges.empty());
        }
    }
}

TEST(Answering, AdditionalRecords) {
    Established e;
    e.query(PacketBuilder().question("_ipp._tcp.local.", w::kTypePTR));
    e.link.runFor(200 * kMs);
    auto r = e.responses();
    ASSERT_EQ(r.size(), 1u);
    const Decoded &m = r[0]->msg;
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.answers[0].text(), "_ipp._tcp.local. PTR Printer._ipp._tcp.local.");
    EXPECT_FALSE(m.answers[0].cacheFlush);
    ASSERT_EQ(m.additional.size(), 4u);
    EXPECT_TRUE(m.hasAdditional("Printer._ipp._tcp.local. SRV 631 alpha.local."));
    EXPECT_TRUE(m.hasAdditional("Printer._ipp._tcp.local. TXT q=1"));
    EXPECT_TRUE(m.hasAdditional("alpha.local. A 192.0.2.1"));
    // An IPv4-only host says in the same packet that it has no AAAA (RFC 6762 6.1).
    EXPECT_TRUE(m.hasAdditional("alpha.local. NSEC alpha.local. A"));

    // SRV and TXT asked together: the addresses follow, nothing is repeated.
    Established f;
    f.query(PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV)
                .question("Printer._ipp._tcp.local.", kTXT)
                .question("Printer._ipp._tcp.local.", w::kTypeSRV));
    auto s = f.responses();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]->msg.answers.size(), 2u);
    ASSERT_EQ(s[0]->msg.additional.size(), 2u);
    EXPECT_EQ(s[0]->msg.additional[0].text(), "alpha.local. A 192.0.2.1");
    EXPECT_EQ(s[0]->msg.additional[1].text(), "alpha.local. NSEC alpha.local. A");
}

// Subtypes (RFC 6763 7.1): one more shared PTR each, announced and said
// goodbye to with the service; a browser of the subtype finds only the
// services that have it, with the same additional records as for the type,
// and its known answers hold like the type's.
TEST(Answering, Subtypes) {
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service &printer = n.addService("Printer", "_http._tcp,_printer,_admin", 80);
    n.addService("Plain", "_http._tcp", 81);
    n.addService("Copier", "_http._tcp,_printer", 82);
    link.runFor(5 * kSec);
    const std::string sub = "_printer._sub._http._tcp.local. PTR ";
    int announced = 0;
    for (auto *x : link.sentBy(0, true))
        announced += x->msg.hasAnswer(sub + "Printer._http._tcp.local.") &&
                     x->msg.hasAnswer("_admin._sub._http._tcp.local. PTR Printer._http._tcp.local.");
    EXPECT_EQ(announced, 2) << "two announcements (RFC 6762 8.3)";

    link.log.clear();
    link.inject(n, kPeer, PacketBuilder().question("_printer._sub._http._tcp.local.", w::kTypePTR).bytes());
    link.runFor(200 * kMs);
    auto r = link.sentBy(0, true);
    ASSERT_EQ(r.size(), 1u);
    std::set<std::string> answers;
    for (auto &a : r[0]->msg.answers) answers.insert(a.text());
    EXPECT_EQ(answers, (std::set<std::string>{sub + "Printer._http._tcp.local.", sub + "Copier._http._tcp.local."}));
    EXPECT_TRUE(r[0]->msg.hasAdditional("Printer._http._tcp.local. SRV 80 alpha.local."));
    EXPECT_TRUE(r[0]->msg.hasAdditional("Copier._http._tcp.local. TXT "));
    EXPECT_TRUE(r[0]->msg.hasAdditional("alpha.local. A 192.0.2.1"));
    EXPECT_FALSE(r[0]->msg.hasAdditional("Plain._http._tcp.local. SRV 81 alpha.local."));

    // Printer's subtype PTR known: only Copier's goes out.
    link.runFor(2 * kSec);
    link.log.clear();
    PacketBuilder known;
    known.question("_printer._sub._http._tcp.local.", w::kTypePTR);
    known.ptr(Section::Answer, "_printer._sub._http._tcp.local.", "Printer._http._tcp.local.", 4500);
    link.inject(n, kPeer, known.bytes());
    link.runFor(200 * kMs);
    r = link.sentBy(0, true);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0]->msg.answers.size(), 1u);
    EXPECT_EQ(r[0]->msg.answers[0].text(), sub + "Copier._http._tcp.local.");

    // The withdrawal says goodbye to the subtypes too; Copier's stays.
    link.log.clear();
    n.engine().deregisterService(&printer.set, link.now);
    link.flushQueue();
    r = link.sentBy(0, true);
    ASSERT_EQ(r.size(), 1u);
    std::set<std::string> gone;
    for (auto &a : r[0]->msg.answers) {
        EXPECT_EQ(a.ttl, 0u) << a.text();
        gone.insert(a.text());
    }
    EXPECT_TRUE(gone.count(sub + "Printer._http._tcp.local."));
    EXPECT_TRUE(gone.count("_admin._sub._http._tcp.local. PTR Printer._http._tcp.local."));
    link.runFor(2 * kSec);
    link.log.clear();
    link.inject(n, kPeer, PacketBuilder().question("_admin._sub._http._tcp.local.", w::kTypePTR).bytes());
    link.inject(n, kPeer, PacketBuilder().question("_printer._sub._http._tcp.local.", w::kTypePTR).bytes());
    link.runFor(200 * kMs);
    answers.clear();
    for (auto *x : link.sentBy(0, true))
        for (auto &a : x->msg.answers) answers.insert(a.text());
    EXPECT_EQ(answers, (std::set<std::string>{sub + "Copier._http._tcp.local."}));
}

TEST(Answering, KnownAnswerSuppression) {
    // RFC 6762 7.1: a known answer with at least half our TTL suppresses ours.
    struct Case { uint32_t ttl; bool answered; } cases[] = {{4500, false}, {2250, false}, {2249, true}, {10, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.ttl);
        Established e;
        PacketBuilder b;
        b.question("_ipp._tcp.local.", w::kTypePTR);
        b.ptr(Section::Answer, "_ipp._tcp.local.", "Printer._ipp._tcp.local.", c.ttl);
        e.query(b);
        e.link.runFor(500 * kMs);
        EXPECT_EQ(e.responses().size(), c.answered ? 1u : 0u);
    }
    // A known answer for another instance of the type suppresses nothing.
    Established e;
    PacketBuilder b;
    b.question("_ipp._tcp.local.", w::kTypePTR);
    b.ptr(Section::Answer, "_ipp._tcp.local.", "Other._ipp._tcp.local.", 4500);
    e.query(b);
    e.link.runFor(500 * kMs);
    EXPECT_EQ(e.responses().size(), 1u);
}

TEST(Answering, DuplicateAnswerSuppression) {
    // RFC 6762 7.4: another responder multicasts our pending answer first.
    struct Case { uint32_t ttl; bool answered; } cases[] = {{4500, false}, {2250, false}, {100, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.ttl);
        Established e;
        e.link.random.push(100);
        e.query(PacketBuilder().question("_ipp._tcp.local.", w::kTypePTR));
        e.link.runFor(50 * kMs);
        PacketBuilder resp(0, w::kFlagQR | w::kFlagAA);
        resp.ptr(Section::Answer, "_ipp._tcp.local.", "Printer._ipp._tcp.local.", c.ttl);
        e.query(resp, endpoint(ipv4(192, 0, 2, 60)));
        e.link.runFor(500 * kMs);
        EXPECT_EQ(e.responses().size(), c.answered ? 1u : 0u);
    }
}

// Two services of one type: a known answer or a duplicate names one
// instance, and only that one's PTR is held back; a PTR to our instance on
// another owner name holds back nothing.
TEST(Answering, SuppressionTakesOnlyTheNamedInstance) {
    struct Case { const char *owner, *target; bool duplicate; const char *left[2]; } cases[] = {
        {"_ipp._tcp.local.", "Printer._ipp._tcp.local.", false, {"Scanner"}},
        {"_IPP._tcp.local.", "scanner._ipp._TCP.local.", false, {"Printer"}},
        {"_http._tcp.local.", "Printer._ipp._tcp.local.", false, {"Printer", "Scanner"}},
        {"_ipp._tcp.local.", "Scanner._ipp._tcp.local.", true, {"Printer"}},
        {"_ipp._tcp.local.", "Other._ipp._tcp.local.", true, {"Printer", "Scanner"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.owner) + " " + c.target + (c.duplicate ? " duplicate" : ""));
        Established e;
        e.node->addService("Scanner", "_ipp._tcp", 632);
        e.link.runFor(5 * kSec);
        e.link.log.clear();
        e.link.random.push(100);
        PacketBuilder q;
        q.question("_ipp._tcp.local.", w::kTypePTR);
        if (!c.duplicate) q.ptr(Section::Answer, c.owner, c.target, 4500);
        e.query(q);
        if (c.duplicate) {
            e.link.runFor(50 * kMs);
            PacketBuilder resp(0, w::kFlagQR | w::kFlagAA);
            resp.ptr(Section::Answer, c.owner, c.target, 4500);
            e.query(resp, endpoint(ipv4(192, 0, 2, 60)));
        }
        e.link.runFor(500 * kMs);
        auto r = e.responses();
        ASSERT_EQ(r.size(), 1u);
        std::set<std::string> got, want;
        for (auto &a : r[0]->msg.answers) got.insert(a.text());
        for (const char *i : c.left)
            if (i) want.insert(std::string("_ipp._tcp.local. PTR ") + i + "._ipp._tcp.local.");
        EXPECT_EQ(got, want);
    }
}

TEST(Answering, OneSecondMulticastRateLimit) {
    Established e;
    Time t0 = e.link.now;
    auto ask = [&] { e.query(PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV)); };
    ask();                       // answered at once
    e.link.runFor(200 * kMs);
    ask();                       // held until a second has passed
    e.link.runFor(300 * kMs);
    ask();                       // joins the one already held
    e.link.runFor(2 * kSec);
    auto r = e.responses();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->at - t0, 0);
    EXPECT_EQ(r[1]->at - t0, kSec);
    // A probe for the name is answered at once even so, 250 ms after the
    // last answer (RFC 6762 6.2).
    e.link.log.clear();
    ask();
    e.link.runFor(250 * kMs);
    PacketBuilder probe;
    probe.question("Printer._ipp._tcp.local.", w::kTypeANY, true);
    probe.srv(Section::Authority, "Printer._ipp._tcp.local.", 9, "rival.local.", 120);
    e.query(probe);
    auto p = e.responses();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1]->at, e.link.now);
    EXPECT_TRUE(p[1]->msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local."));
    // Authority records on a name that is not ours make no probe of ours:
    // the one-second limit holds.
    e.link.runFor(2 * kSec);
    e.link.log.clear();
    ask();
    e.link.runFor(300 * kMs);
    PacketBuilder other;
    other.question("Printer._ipp._tcp.local.", w::kTypeSRV);
    other.srv(Section::Authority, "Stranger._ipp._tcp.local.", 9, "rival.local.", 120);
    Time asked = e.link.now;
    e.query(other);
    e.link.runFor(2 * kSec);
    auto o = e.responses();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[1]->at - asked, 700 * kMs);
}

TEST(Answering, TheEnumerationPtrGoesOutOnceASecond) {
    // Two services of one type, registered 300 ms apart, each announced
    // twice with the enumeration PTR they share: it goes out with the
    // first's announcements only, a second apart. Asked for meanwhile, it
    // waits for the second to pass.
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    n.addService("Web", "_http._tcp", 80);
    link.runUntil(300 * kMs);
    n.addService("Admin", "_http._tcp", 8080);
    link.runUntil(2100 * kMs);
    link.inject(n, kPeer, PacketBuilder().question("_services._dns-sd._udp.local.", w::kTypePTR).bytes());
    link.runFor(3 * kSec);
    std::vector<Time> sent;
    for (auto *x : link.sentBy(0, true))
        if (x->msg.hasAnswer("_services._dns-sd._udp.local. PTR _http._tcp.local.")) sent.push_back(x->at);
    EXPECT_EQ(sent, (std::vector<Time>{750 * kMs, 1750 * kMs, 2750 * kMs}));
}

TEST(Answering, AForgedGoodbyeOfTheEnumerationPtrIsAnsweredWhicheverCopyWentLast) {
    // The second service of a type is announced with the enumeration PTR
    // more than a second after the first's copy went out; a goodbye of it
    // forged right after is answered at once all the same.
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    n.addService("Web", "_http._tcp", 80);
    link.runUntil(2 * kSec);
    n.addService("Admin", "_http._tcp", 8080);
    link.runUntil(2900 * kMs);
    const std::string record = "_services._dns-sd._udp.local. PTR _http._tcp.local.";
    std::vector<Time> sent;
    for (auto *x : link.sentBy(0, true))
        if (x->msg.hasAnswer(record)) sent.push_back(x->at);
    ASSERT_EQ(sent, (std::vector<Time>{750 * kMs, 1750 * kMs, 2750 * kMs}));
    link.inject(n, kPeer, PacketBuilder(0, w::kFlagQR | w::kFlagAA).ptr(Section::Answer, "_services._dns-sd._udp.local.", "_http._tcp.local.", 0).bytes());
    link.runFor(kMs);
    auto last = link.sentBy(0, true).back();
    EXPECT_EQ(last->at, 2900 * kMs);
    EXPECT_TRUE(last->msg.hasAnswer(record));
}

// Some responders probe by asking for the service type's PTR with their
// claim in the Authority section. Right after our PTR was multicast, the
// answer must still come within the shared delay, not after the one-second
// rate limit: the prober decides long before that.
TEST(Answering, TypeProbeAnsweredDespiteTheRateLimit) {
    Established e;
    e.query(PacketBuilder().question("_ipp._tcp.local.", w::kTypePTR));
    e.link.runFor(200 * kMs);
    ASSERT_EQ(e.responses().size(), 1u);
    Time asked = e.link.now;
    PacketBuilder probe;
    probe.question("_ipp._tcp.local.", w::kTypePTR);
    probe.ptr(Section::Authority, "_ipp._tcp.local.", "Printer._ipp._tcp.local.", 4500);
    e.query(probe);
    e.link.runFor(2 * kSec);
    auto r = e.responses();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_LE(r[1]->at - asked, 120 * kMs);
    EXPECT_TRUE(r[1]->msg.hasAnswer("_ipp._tcp.local. PTR Printer._ipp._tcp.local."));
}

TEST(Answering, TruncatedQueryWaitsForItsKnownAnswers) {
    struct Case { const char *what; bool continuationListsUs; bool answered; } cases[] = {
        {"continuation lists our PTR", true, false},
        {"continuation lists another", false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Established e;
        e.link.random.push(450);
        Time t0 = e.link.now;
        PacketBuilder first(0, w::kFlagTC);
        first.question("_ipp._tcp.local.", w::kTypePTR);
        first.ptr(Section::Answer, "_ipp._tcp.local.", "A._ipp._tcp.local.", 4500);
        e.query(first);
        e.link.runFor(100 * kMs);
        EXPECT_TRUE(e.responses().empty());
        PacketBuilder more;
        more.ptr(Section::Answer, "_ipp._tcp.local.",
                 c.continuationListsUs ? "Printer._ipp._tcp.local." : "B._ipp._tcp.local.", 4500);
        e.query(more);
        e.link.runFor(kSec);
        auto r = e.responses();
        ASSERT_EQ(r.size(), c.answered ? 1u : 0u);
        if (c.answered) EXPECT_EQ(r[0]->at - t0, 450 * kMs);
        EXPECT_EQ(e.link.random.ranges.back(), std::make_pair(400u, 500u));
    }
}

TEST(Answering, QuestionsAskingForUnicast) {
    // A QU question gets a unicast reply when the record was multicast here
    // within a quarter of its TTL; otherwise the answer is multicast.
    struct Case { Time wait; bool unicast; } cases[] = {{10 * kSec, true}, {31 * kSec, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.wait);
        Established e;  // the SRV (TTL 120 s) was last announced about 4 s ago
        e.link.runFor(c.wait - 4 * kSec);
        e.link.log.clear();
        e.query(PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV, true));
        auto r = e.responses();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(!r[0]->multicast(), c.unicast);
        if (c.unicast) {
            EXPECT_EQ(addrText(r[0]->dst.addr), "192.0.2.50");
            EXPECT_EQ(r[0]->dst.port, 5353);
        }
        EXPECT_TRUE(r[0]->msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local."));
    }
}

TEST(Answering, LegacyUnicast) {
    Established e;
    e.query(PacketBuilder(0x4242).question("_ipp._tcp.local.", w::kTypePTR),
            endpoint(ipv4(192, 0, 2, 50), 40000), false);
    auto r = e.responses();
    ASSERT_EQ(r.size(), 1u);  // at once, not after the shared delay
    const Sent &s = *r[0];
    EXPECT_EQ(addrText(s.dst.addr), "192.0.2.50");
    EXPECT_EQ(s.dst.port, 40000);
    EXPECT_EQ(s.msg.h.id, 0x4242);
    ASSERT_EQ(s.msg.questions.size(), 1u);
    EXPECT_EQ(s.msg.questions[0].name, "_ipp._tcp.local.");
    EXPECT_EQ(s.msg.questions[0].type, w::kTypePTR);
    EXPECT_TRUE(s.msg.hasAnswer("_ipp._tcp.local. PTR Printer._ipp._tcp.local."));
    // The additional records that resolve the answer (RFC 6763 12): clients
    // that ask by legacy unicast rely on them.
    std::vector<std::string> extra;
    for (auto &x : s.msg.additional) extra.push_back(x.text());
    EXPECT_EQ(extra, (std::vector<std::string>{"Printer._ipp._tcp.local. SRV 631 alpha.local.",
                                               "Printer._ipp._tcp.local. TXT q=1",
                                               "alpha.local. A 192.0.2.1",
                                               "alpha.local. NSEC alpha.local. A"}));
    EXPECT_EQ(s.msg.h.flags & w::kFlagTC, 0);
    for (auto *sec : {&s.msg.answers, &s.msg.additional})
        for (auto &rec : *sec) {
            EXPECT_LE(rec.ttl, 10u) << rec.text();
            EXPECT_FALSE(rec.cacheFlush) << rec.text();
        }
    // Two questions: both are echoed, and both answered.
    e.link.log.clear();
    e.query(PacketBuilder(7).question("alpha.local.", w::kTypeA).question("Printer._ipp._tcp.local.", kTXT),
            endpoint(ipv4(192, 0, 2, 50), 40001), false);
    auto two = e.responses();
    ASSERT_EQ(two.size(), 1u);
    ASSERT_EQ(two[0]->msg.questions.size(), 2u);
    EXPECT_EQ(two[0]->msg.questions[1].name, "Printer._ipp._tcp.local.");
    EXPECT_TRUE(two[0]->msg.hasAnswer("alpha.local. A 192.0.2.1"));
    EXPECT_TRUE(two[0]->msg.hasAnswer("Printer._ipp._tcp.local. TXT q=1"));
}

TEST(Answering, NegativeAnswerForMissingType) {
    // AAAA asked of an IPv4-only host: NSEC saying only A exists, at once.
    Established e;
    e.query(PacketBuilder().question("alpha.local.", w::kTypeAAAA));
    auto r = e.responses();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0]->msg.answers.size(), 1u);
    EXPECT_EQ(r[0]->msg.answers[0].text(), "alpha.local. NSEC alpha.local. A");
    EXPECT_TRUE(r[0]->msg.answers[0].cacheFlush);
    // A name we do not own gets nothing.
    e.link.log.clear();
    e.query(PacketBuilder().question("stranger.local.", w::kTypeAAAA));
    e.link.runFor(kSec);
    EXPECT_TRUE(e.responses().empty());
}

TEST(Answering, NegativeAnswersOncePerSecondAndBesideAddresses) {
    // RFC 6762 6.2: the same NSEC is multicast on a link at most once a second;
    // a QU question still gets its unicast one.
    Established e;
    struct Step { Time at; bool qu; size_t multicast, unicast; } steps[] = {
        {0, false, 1, 0}, {300 * kMs, false, 0, 0}, {600 * kMs, true, 0, 1}, {1001 * kMs, false, 1, 0},
    };
    Time t0 = e.link.now;
    for (auto &s : steps) {
        SCOPED_TRACE(s.at);
        e.link.runUntil(t0 + s.at);
        e.link.log.clear();
        e.query(PacketBuilder().question("alpha.local.", w::kTypeAAAA, s.qu));
        size_t mc = 0, uc = 0;
        for (auto *r : e.responses()) {
            ASSERT_EQ(r->msg.answers.size(), 1u);
            EXPECT_EQ(r->msg.answers[0].text(), "alpha.local. NSEC alpha.local. A");
            (r->multicast() ? mc : uc)++;
        }
        EXPECT_EQ(mc, s.multicast);
        EXPECT_EQ(uc, s.unicast);
    }
    // A dual-stack link has both families: no NSEC goes with its addresses.
    Established d({{ipv4(192, 0, 2, 1), 24}, {ipv6("fe80::1"), 64}});
    d.query(PacketBuilder().question("alpha.local.", w::kTypeA));
    auto r = d.responses();
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(r[0]->msg.hasAdditional("alpha.local. AAAA fe800000000000000000000000000001"));
    for (auto &x : r[0]->msg.additional) EXPECT_NE(x.type, w::kTypeNSEC) << x.text();
}

TEST(Answering, SourceCheckAndMalformedPackets) {
    struct Case { const char *what; mdns::Endpoint from; bool answered; } cases[] = {
        {"on-link", endpoint(ipv4(192, 0, 2, 200)), true},
        {"other subnet", endpoint(ipv4(198, 51, 100, 7)), false},
        {"IPv6 link-local on an IPv4-only link", endpoint(ipv6("fe80::1")), false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Established e;
        e.query(PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV), c.from);
        EXPECT_EQ(e.responses().size(), c.answered ? 1u : 0u);
    }
    // A valid question followed by a broken record: the packet is dropped whole.
    Established e;
    PacketBuilder b;
    b.question("Printer._ipp._tcp.local.", w::kTypeSRV);
    auto bytes = b.bytes();
    bytes[7] = 1;  // one answer that is not there
    e.query(PacketBuilder());  // (an empty query does nothing either)
    e.link.inject(*e.node, kPeer, bytes);
    // A response-code or opcode other than 0 is ignored.
    PacketBuilder op(0, 0x2800);
    op.question("Printer._ipp._tcp.local.", w::kTypeSRV);
    e.query(op);
    e.link.runFor(kSec);
    EXPECT_TRUE(e.responses().empty());
}

TEST(Answering, EachInterfaceWithItsOwnAddresses) {
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    mdns::InterfaceConfig second{};
    second.index = 7;
    second.ipv4 = true;
    second.numAddresses = 1;
    second.addresses[0].addr = ipv4(198, 51, 100, 1);
    second.addresses[0].prefixLen = 24;
    n.engine().setInterface(second, link.now);
    n.addService("Printer", "_ipp._tcp", 631);
    link.runFor(5 * kSec);
    link.log.clear();
    link.inject(n, kPeer, PacketBuilder().question("alpha.local.", w::kTypeA).bytes());
    mdns::Endpoint other = endpoint(ipv4(198, 51, 100, 9));
    n.engine().receive(7, other, true, PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV).bytes().data(),
                       PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV).bytes().size(), link.now);
    link.flushQueue();
    auto r = link.sentBy(0, true);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->ifIndex, 1u);
    ASSERT_EQ(r[0]->msg.answers.size(), 1u);
    EXPECT_EQ(r[0]->msg.answers[0].text(), "alpha.local. A 192.0.2.1");
    EXPECT_EQ(r[1]->ifIndex, 7u);
    ASSERT_EQ(r[1]->msg.additional.size(), 2u);
    EXPECT_EQ(r[1]->msg.additional[0].text(), "alpha.local. A 198.51.100.1");
    EXPECT_EQ(r[1]->msg.additional[1].text(), "alpha.local. NSEC alpha.local. A");
}

TEST(Answering, DualStack) {
    mdns::InterfaceAddress v4{ipv4(192, 0, 2, 1), 24}, ll{ipv6("fe80::1"), 64},
        global{ipv6("2001:db8::1"), 64};
    Established e({v4, ll, global});
    e.link.runFor(kSec);
    mdns::Endpoint peer6 = endpoint(ipv6("fe80::50"));
    e.query(PacketBuilder().question("alpha.local.", w::kTypeAAAA), peer6);
    auto r = e.responses();
    ASSERT_EQ(r.size(), 1u);  // on the family the question came over
    std::set<std::string> groups;
    for (auto *x : r) {
        groups.insert(addrText(x->dst.addr));
        EXPECT_EQ(x->msg.answers.size(), 2u);
        EXPECT_TRUE(x->msg.hasAnswer("alpha.local. AAAA fe800000000000000000000000000001"));
        EXPECT_TRUE(x->msg.hasAnswer("alpha.local. AAAA 20010db8000000000000000000000001"));
        EXPECT_TRUE(x->msg.hasAdditional("alpha.local. A 192.0.2.1"));
    }
    EXPECT_EQ(groups, (std::set<std::string>{"ff02::fb"}));
    e.link.log.clear();
    e.query(PacketBuilder().question(
                "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.", w::kTypePTR),
            peer6);
    r = e.responses();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->msg.answers[0].data, "alpha.local.");
    // An IPv6 source outside the link's prefixes is ignored.
    e.link.log.clear();
    e.query(PacketBuilder().question("alpha.local.", w::kTypeAAAA), endpoint(ipv6("2001:db8:99::5")));
    EXPECT_TRUE(e.responses().empty());
}

// The once-a-second limit (RFC 6762 6.2) holds for each family's caches:
// a question over IPv6 just after the same one over IPv4 is answered at
// once over IPv6, and a repeat over IPv4 waits out the second there.
TEST(Answering, RateLimitPerFamily) {
    Established e({{ipv4(192, 0, 2, 1), 24}, {ipv6("fe80::1"), 64}});
    e.link.runFor(2 * kSec);
    auto srv = PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV);
    Time t0 = e.link.now;
    e.query(srv);
    e.query(srv, endpoint(ipv6("fe80::50")));
    e.link.runFor(100 * kMs);
    e.query(srv);
    e.link.runFor(2 * kSec);
    std::vector<std::pair<std::string, Time>> sent;
    for (auto *x : e.responses())
        if (x->msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local."))
            sent.emplace_back(addrText(x->dst.addr), x->at - t0);
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, Time>>{
                        {"224.0.0.251", 0}, {"ff02::fb", 0}, {"224.0.0.251", kSec}}));
    // Quiet for 30 days (past half the range of the 32-bit millisecond
    // clock): still answered at once, not held as if sent just now.
    e.link.runFor(Time(30) * 24 * 3600 * kSec);
    e.link.log.clear();
    t0 = e.link.now;
    e.query(srv);
    e.link.runFor(2 * kSec);
    auto r = e.responses();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0]->at, t0);
}

TEST(Answering, ServiceOnOneInterface) {
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    mdns::InterfaceConfig second{};
    second.index = 7;
    second.ipv4 = true;
    second.numAddresses = 1;
    second.addresses[0] = {ipv4(198, 51, 100, 1), 24};
    n.engine().setInterface(second, link.now);
    n.services.emplace_back(new Service());
    Service &s = *n.services.back();
    s.ifIndex = 7;
    ASSERT_EQ(n.registerService(s, "Printer", "_ipp._tcp", 631), mStatus_NoError);
    link.runFor(5 * kSec);
    // Probes and announcements of the service went out on interface 7 only.
    int probes = 0, announcements = 0;
    for (auto &x : link.log) {
        for (auto &q : x.msg.questions)
            if (q.name.find("Printer") == 0) {
                probes++;
                EXPECT_EQ(x.ifIndex, 7u);
            }
        if (x.msg.hasAnswer("_ipp._tcp.local. PTR Printer._ipp._tcp.local.")) {
            announcements++;
            EXPECT_EQ(x.ifIndex, 7u);
        }
    }
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(announcements, 2);
    link.log.clear();
    auto q = PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV).bytes();
    n.engine().receive(1, endpoint(ipv4(192, 0, 2, 50)), true, q.data(), q.size(), link.now);
    EXPECT_TRUE(link.sentBy(0).empty());
    n.engine().receive(7, endpoint(ipv4(198, 51, 100, 50)), true, q.data(), q.size(), link.now);
    ASSERT_EQ(link.sentBy(0).size(), 1u);
    EXPECT_EQ(link.sentBy(0)[0]->ifIndex, 7u);
    // Another owner of the name on the other link is no conflict; on its own link it is.
    auto claim = PacketBuilder(0, 0x8400).srv(Section::Answer, "Printer._ipp._tcp.local.", 80,
                                              "other.local.", 120).bytes();
    n.engine().receive(1, endpoint(ipv4(192, 0, 2, 60)), true, claim.data(), claim.size(), link.now);
    EXPECT_EQ(s.statuses, std::vector<mStatus>{mStatus_NoError});
    // There it sends the name back to probing (RFC 6762 9), and the same
    // claim in answer to that probe takes it.
    n.engine().receive(7, endpoint(ipv4(198, 51, 100, 60)), true, claim.data(), claim.size(), link.now);
    EXPECT_EQ(s.statuses, std::vector<mStatus>{mStatus_NoError});
    link.runFor(300 * kMs);
    n.engine().receive(7, endpoint(ipv4(198, 51, 100, 60)), true, claim.data(), claim.size(), link.now);
    EXPECT_EQ(s.statuses, (std::vector<mStatus>{mStatus_NoError, mStatus_NameConflict}));
}

TEST(Answering, BrowseOfAThousandServicesLosesNothing) {
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    for (int i = 0; i < 1000; i++) {
        char name[32];
        snprintf(name, sizeof name, "Service %04d", i);
        n.addService(name, "_http._tcp", uint16_t(8000 + i));
    }
    link.runFor(10 * kSec);
    for (auto &s : n.services) ASSERT_EQ(s->statuses, std::vector<mStatus>{mStatus_NoError});
    link.log.clear();
    link.runFor(60 * kSec);  // past the rate limit and the announcements
    link.log.clear();
    link.inject(n, kPeer, PacketBuilder().question("_http._tcp.local.", w::kTypePTR).bytes());
    link.runFor(kSec);
    auto r = link.sentBy(0, true);
    ASSERT_GT(r.size(), 1u);
    std::set<std::string> ptrs, srvs;
    for (auto *x : r) {
        EXPECT_LE(x->bytes.size(), 1472u);
        ASSERT_TRUE(x->msg.ok);
        for (auto &a : x->msg.answers) ptrs.insert(a.data);
        for (auto &a : x->msg.additional)
            if (a.type == w::kTypeSRV) srvs.insert(a.name);
    }
    EXPECT_EQ(ptrs.size(), 1000u);
    EXPECT_EQ(srvs.size(), 1000u);
    EXPECT_EQ(n.engine().droppedRecords(), 0u);
}

}  // namespace
