// Unicast replies (legacy, QU, direct): one packet each, filled in priority
// order, and no more bytes to any one address than its credit allows, so a
// forged source cannot turn the responder into an amplifier.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core_limits.h"
#include "link.h"

using namespace fakes;
using mdns::wire::Section;
namespace w = mdns::wire;
namespace lim = mdns::limits;

namespace {

const mdns::IpAddress kVictim = ipv4(192, 0, 2, 40);

// A host with `count` services of one type, all won and announced; the log
// is cleared.
struct Crowd {
    Link link;
    Node *node;
    explicit Crowd(int count, uint16_t mtu = 1500) {
        node = &link.addNode("alpha", ipv4(192, 0, 2, 1));
        if (mtu != 1500) {
            node->config.mtu = mtu;
            node->engine().setInterface(node->config, link.now);
        }
        for (int i = 0; i < count; i++) {
            char name[32];
            snprintf(name, sizeof name, "Service %03d", i);
            node->addService(name, "_http._tcp", uint16_t(8000 + i), std::string("\x06path=/", 7));
        }
        link.runFor(10 * kSec);
        link.log.clear();
    }
    // What went to dst by unicast since the log was cleared.
    std::vector<const Sent *> unicastTo(const mdns::IpAddress &dst) const {
        std::vector<const Sent *> out;
        for (auto *s : link.sentBy(0, true))
            if (!s->multicast() && addrText(s->dst.addr) == addrText(dst)) out.push_back(s);
        return out;
    }
};

std::vector<uint8_t> ptrQuery(uint16_t id, bool qu = false) {
    return PacketBuilder(id).question("_http._tcp.local.", w::kTypePTR, qu).bytes();
}

// The additional section follows RFC 6763 12: every SRV of the answered
// instances before any TXT, every TXT before any address; what is left out
// is the end of that list.
void expectPriorityOrder(const Decoded &m) {
    std::set<std::string> answered, srv, txt;
    bool address = false;
    for (auto &a : m.answers) answered.insert(a.data);
    for (auto &x : m.additional) {
        if (x.type == w::kTypeSRV) srv.insert(x.name);
        if (x.type == w::kTypeTXT) txt.insert(x.name);
        address |= x.type == w::kTypeA;
    }
    if (!txt.empty()) EXPECT_EQ(srv, answered) << "a TXT went in before every SRV";
    if (address) EXPECT_EQ(txt, answered) << "an address went in before every TXT";
}

TEST(UnicastReply, OnePacketInPriorityOrder) {
    struct Case {
        const char *what;
        int services;
        uint16_t mtu;
        bool qu;            // a QU query from port 5353 rather than legacy
        size_t payload;     // the packet's limit on this link
        bool allAnswers;    // every PTR fits the one packet
        bool allExtras;     // and every additional record too
    } cases[] = {
        {"legacy, 3 services", 3, 1500, false, 1472, true, true},
        {"legacy, 25 services", 25, 1500, false, 1472, true, false},
        {"legacy, 200 services", 200, 1500, false, 1472, false, false},
        {"legacy, 200 services, MTU 1280", 200, 1280, false, 1252, false, false},
        {"QU, 200 services", 200, 1500, true, 1472, false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Crowd crowd(c.services, c.mtu);
        crowd.link.inject(*crowd.node, endpoint(kVictim, c.qu ? 5353 : 40000), ptrQuery(0x77, c.qu),
                          !c.qu);
        crowd.link.runFor(kSec);
        auto r = crowd.unicastTo(kVictim);
        ASSERT_EQ(r.size(), 1u) << "one packet";
        const Decoded &m = r[0]->msg;
        ASSERT_TRUE(m.ok);
        EXPECT_LE(r[0]->bytes.size(), c.payload);
        EXPECT_GT(r[0]->bytes.size(), c.allExtras ? 0 : c.payload - 100) << "filled";
        EXPECT_EQ(m.answers.size() == size_t(c.services), c.allAnswers);
        size_t extras = c.allExtras ? 2 * size_t(c.services) + 2 : m.additional.size();
        EXPECT_EQ(m.additional.size(), extras);  // SRV and TXT each, the A and the NSEC
        expectPriorityOrder(m);
        if (!c.qu) {
            EXPECT_EQ(m.h.id, 0x77);
            ASSERT_EQ(m.questions.size(), 1u);
            // TC only when answers were left out (RFC 6762 18.5).
            EXPECT_EQ((m.h.flags & w::kFlagTC) != 0, !c.allAnswers);
            continue;
        }
        EXPECT_EQ(m.h.flags & w::kFlagTC, 0);
        // A QU querier gets what the packet could not hold by multicast.
        std::set<std::string> ptrs;
        for (auto *x : crowd.link.sentBy(0, true))
            for (auto &a : x->msg.answers) ptrs.insert(a.data);
        EXPECT_EQ(ptrs.size(), size_t(c.services));
    }
}

TEST(UnicastReply, LegacyEchoesEachQuestionOnce) {
    // 30 questions, 19 of them one long crafted name given again and again
    // through compression pointers, the rest ours, some twice.
    Crowd crowd(1);
    std::string crafted = std::string(63, 'x') + "." + std::string(63, 'y') + "." +
                          std::string(63, 'z') + ".local.";
    PacketBuilder b(0x1234);
    for (int i = 0; i < 19; i++) b.question(crafted.c_str(), w::kTypeANY);
    struct Q { const char *name; uint16_t type; } ours[] = {
        {"Service 000._http._tcp.local.", w::kTypeSRV}, {"alpha.local.", w::kTypeA},
        {"_http._tcp.local.", w::kTypePTR}, {"Service 000._http._tcp.local.", w::kTypeTXT}};
    for (int i = 0; i < 11; i++) b.question(ours[i % 4].name, ours[i % 4].type);
    auto query = b.bytes();
    crowd.link.inject(*crowd.node, endpoint(kVictim, 40000), query, false);
    auto r = crowd.unicastTo(kVictim);
    ASSERT_EQ(r.size(), 1u);
    const Decoded &m = r[0]->msg;
    std::set<std::string> distinct;
    for (auto &q : m.questions) distinct.insert(q.name + " " + typeName(q.type));
    EXPECT_EQ(distinct.size(), m.questions.size()) << "a question echoed twice";
    EXPECT_EQ(m.questions.size(), 1u + 4u);
    EXPECT_TRUE(m.hasAnswer("Service 000._http._tcp.local. SRV 8000 alpha.local."));
    EXPECT_TRUE(m.hasAnswer("alpha.local. A 192.0.2.1"));
    EXPECT_TRUE(m.hasAnswer("_http._tcp.local. PTR Service 000._http._tcp.local."));
    EXPECT_EQ(m.h.flags & w::kFlagTC, 0);
    // The reply stays within a few times the query, not tens of times.
    EXPECT_LT(r[0]->bytes.size(), 2 * query.size());
}

TEST(UnicastBudget, AClientAskingAFewQuestionsASecondIsNeverLimited) {
    Crowd crowd(3);
    const mdns::IpAddress client = ipv4(192, 0, 2, 20);
    struct Ask { const char *name; uint16_t type; bool qu; } asks[] = {
        {"_http._tcp.local.", w::kTypePTR, false},
        {"Service 001._http._tcp.local.", w::kTypeSRV, false},
        {"alpha.local.", w::kTypeA, true},
    };
    std::map<std::string, size_t> sizes;  // the full reply to each question
    for (int second = 0; second < 60; second++) {
        for (auto &a : asks) {
            SCOPED_TRACE(std::to_string(second) + " " + a.name);
            crowd.link.log.clear();
            crowd.link.inject(*crowd.node, endpoint(client, a.qu ? 5353 : 40000),
                              PacketBuilder(7).question(a.name, a.type, a.qu).bytes(), !a.qu);
            auto r = crowd.unicastTo(client);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0]->msg.h.flags & w::kFlagTC, 0);
            auto [it, first] = sizes.emplace(a.name, r[0]->bytes.size());
            EXPECT_EQ(r[0]->bytes.size(), it->second) << "the reply lost records";
            if (first) EXPECT_FALSE(r[0]->msg.additional.empty());
        }
        crowd.link.runFor(kSec);
    }
}

TEST(UnicastBudget, ForgedFloodGetsAboutTwiceWhatItSends) {
    // Forged queries from the victim's address whose full reply would be a
    // whole packet: 100 a second for 20 s, by legacy unicast and by QU.
    for (bool qu : {false, true}) {
        SCOPED_TRACE(qu ? "QU" : "legacy");
        Crowd crowd(200);
        size_t in = 0, out = 0, packets = 0;
        const int seconds = 20, rate = 100;
        for (int i = 0; i < seconds * rate; i++) {
            auto q = ptrQuery(uint16_t(i), qu);
            in += q.size();
            crowd.link.inject(*crowd.node, endpoint(kVictim, qu ? 5353 : 40000), q, !qu);
            crowd.link.runFor(kSec / rate);
        }
        for (auto *s : crowd.unicastTo(kVictim)) {
            out += s->bytes.size();
            packets++;
            EXPECT_TRUE(s->msg.ok);
        }
        double ratio = double(out) / double(in);
        // Twice the bytes sent, plus the steady allowance and one burst.
        EXPECT_LE(out, lim::kUnicastEarnFactor * in + lim::kUnicastAllowance * seconds +
                           lim::kUnicastBurst);
        EXPECT_LT(ratio, 2.7);
        EXPECT_GT(ratio, 1.0) << "the victim's own questions would still be answered";
        EXPECT_LE(packets, size_t(seconds * rate));
        // What the unicast replies could not hold went by multicast under the
        // one-second limit: each PTR about once a second.
        if (qu) {
            size_t multicast = 0;
            for (auto *s : crowd.link.sentBy(0, true))
                if (s->multicast()) multicast += s->msg.answers.size();
            EXPECT_LE(multicast, size_t(200 * (seconds + 1)));
        }
    }
}

TEST(UnicastBudget, NewcomersTakeTheirCreditFromOnePool) {
    Crowd crowd(200);
    auto ask = [&](int host) {
        mdns::IpAddress a = ipv4(192, 0, 2, uint8_t(host));
        crowd.link.log.clear();
        crowd.link.inject(*crowd.node, endpoint(a, 40000), ptrQuery(1), false);
        auto r = crowd.unicastTo(a);
        return r.empty() ? size_t(0) : r[0]->bytes.size();
    };
    // A first question from anyone gets a full packet.
    EXPECT_GT(ask(100), 1400u);
    // A flood spread over more forged sources than the table holds drains
    // the newcomers' pool...
    const int sources = lim::kUnicastDestinations + 8;
    for (int round = 0; round < 6; round++)
        for (int i = 0; i < sources; i++) ask(101 + i);
    // ...so another newcomer gets little more than it earns.
    EXPECT_LT(ask(200), 200u);
    // Once the flood is over, the pool refills: a newcomer gets it all.
    crowd.link.runFor(5 * kSec);
    EXPECT_GT(ask(201), 1400u);

    // A newcomer never takes over the credit of the entry it replaces:
    // drained entries, the pool full...
    crowd.link.runFor(10 * kSec);
    for (int i = 0; i < lim::kUnicastDestinations; i++) ask(1 + i);
    crowd.link.runFor(10 * kSec);
    for (int round = 0; round < 4; round++)
        for (int i = 0; i < lim::kUnicastDestinations; i++) ask(1 + i);
    EXPECT_LT(ask(1), 200u) << "the table's entries are drained";
    EXPECT_GT(ask(210), 1400u);
    // ...or full entries, the pool drained by newcomers.
    crowd.link.runFor(10 * kSec);
    int n = 0;
    while (ask(220 + n) > 1400u) n++;
    EXPECT_EQ(size_t(n), size_t(lim::kUnicastNewcomerPool / lim::kUnicastNewcomer));
    EXPECT_LT(ask(230), 200u) << "the replaced entry held a full credit";
}

}  // namespace
