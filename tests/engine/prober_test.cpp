// The prober alone, over a context of its own and a sink that keeps what is
// sent: names due together, more than one round of them (limits::kProbeBatch)
// and more than a packet holds, go out in the same call, each name once a
// round with all of its proposed records in the packet of its question (a
// tie-break, RFC 6762 8.2, compares the whole set), every packet within the
// link's payload; the next round waits 250 ms in the time queue, and the
// third probe's round makes every name won.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "engine/announcer.h"
#include "engine/conflicts.h"
#include "engine/context.h"
#include "engine/output.h"
#include "engine/prober.h"
#include "wire/name.h"

using namespace mdns;

namespace {

struct Capture : PacketSink {
    void send(const OutPacket &p) override { packets.emplace_back(p.data, p.data + p.len); }
    std::vector<std::vector<uint8_t>> packets;
};

struct LowRandom : RandomSource {
    uint32_t between(uint32_t lo, uint32_t) override { return lo; }
};

// A prober with its context on one IPv4 link of the given MTU, the host
// "alpha" at 192.0.2.1 and `count` services with long instance names.
struct ProberAlone {
    Capture sink;
    LowRandom random;
    std::unique_ptr<Context> c{new Context()};
    Output out{*c};
    Conflicts conflicts{*c};
    Announcer announcer{*c, out};
    Prober prober{*c, out, announcer, conflicts};
    std::vector<std::unique_ptr<Service>> services;
    Time now = 0;

    ProberAlone(int count, uint16_t mtu) {
        c->sink = &sink;
        c->random = &random;
        c->advertise = true;
        conflicts.init("alpha");
        HostSlot &hs = c->slots[0];
        hs.used = true;
        hs.config.index = 1;
        hs.config.mtu = mtu;
        hs.config.ipv4 = true;
        InterfaceAddress a;
        a.addr = {4, {192, 0, 2, 1}};
        a.prefixLen = 24;
        hs.config.addresses[0] = a;
        hs.config.numAddresses = 1;
        HostAddress *e = hs.newEntry();
        initHostAddress(*e, a, 0, c->hostName, &c->hostGroup);
        c->storeHostAddress(*e);
        prober.start(c->hostGroup, now);
        for (int i = 0; i < count; i++) add(i);
    }

    void add(int i) {
        std::string label = "A printer with a long name, number " + std::to_string(i) + " of many";
        domainlabel l;
        domainname type, domain;
        wire::makeLabelFromLiteral(&l, label.c_str());
        wire::makeNameFromPresentation(&type, "_ipp._tcp");
        wire::makeNameFromPresentation(&domain, "local.");
        ServiceParams p;
        p.name = &l;
        p.type = &type;
        p.domain = &domain;
        p.port.b[1] = 99;
        services.emplace_back(new Service());
        Service &s = *services.back();
        ASSERT_EQ(setupService(s, p, c->hostName), mStatus_NoError);
        s.prev = c->servicesTail;
        (c->servicesTail ? c->servicesTail->next : c->services) = &s;
        c->servicesTail = &s;
        c->storeService(s);
        prober.start(s.group, now);
    }

    // What the engine's run does for the probes at its next wake.
    std::vector<fakes::Decoded> wake() {
        now = c->timers.head();
        size_t from = sink.packets.size();
        c->timers.takeDue(now);
        prober.run(now);
        c->requeueTaken();
        std::vector<fakes::Decoded> sent;
        for (size_t i = from; i < sink.packets.size(); i++) {
            EXPECT_LE(sink.packets[i].size(), c->slots[0].payload());
            sent.push_back(fakes::decode(sink.packets[i]));
        }
        return sent;
    }

    std::vector<Group *> groups() {
        std::vector<Group *> v{&c->hostGroup};
        for (auto &s : services) v.push_back(&s->group);
        return v;
    }
};

TEST(ProberAlone, ARoundOfManyNamesGoesOutWholeEachNameWithItsRecords) {
    struct Case {
        int services;
        uint16_t mtu;
    };
    for (Case k : {Case{3, 1500}, Case{limits::kProbeBatch + 8, 1500}, Case{2 * limits::kProbeBatch, 1280}}) {
        SCOPED_TRACE("services " + std::to_string(k.services) + ", MTU " + std::to_string(k.mtu));
        ProberAlone p(k.services, k.mtu);
        for (int round = 1; round <= 3; round++) {
            Time at = p.c->timers.head();
            EXPECT_EQ(at, round == 1 ? 0 : 250 * kMs * (round - 1));
            std::vector<fakes::Decoded> sent = p.wake();
            // Each name once, its SRV and TXT (the host's: its A record)
            // in the packet of its question, and no record without it.
            std::map<std::string, int> asked;
            for (const auto &m : sent) {
                ASSERT_TRUE(m.ok);
                EXPECT_FALSE(m.isResponse());
                std::map<std::string, int> records, questions;
                for (const auto &q : m.questions) {
                    asked[q.name]++;
                    questions[q.name]++;
                    EXPECT_EQ(q.unicastResponse, round == 1) << q.name;
                }
                for (const auto &r : m.authority) records[r.name]++;
                for (const auto &[name, n] : records) {
                    EXPECT_EQ(questions.count(name), 1u) << name << " proposed without its question";
                    bool reverse = name.find(".in-addr.arpa.") != std::string::npos;
                    EXPECT_EQ(n, name == "alpha.local." || reverse ? 1 : 2) << name;
                }
            }
            EXPECT_EQ(asked.size(), size_t(k.services) + 2);  // and the reverse name
            for (const auto &[name, n] : asked) EXPECT_EQ(n, 1) << name;
            if (k.services > 8) EXPECT_GT(sent.size(), 1u);
            for (Group *g : p.groups()) {
                EXPECT_EQ(g->probesSent, round);
                EXPECT_EQ(g->phase, Phase::Probing);
            }
            EXPECT_EQ(p.out.dropped, 0u);
        }
        // 250 ms after the third probe every name is won and announced.
        EXPECT_TRUE(p.wake().empty());
        EXPECT_EQ(p.now, 750 * kMs);
        for (Group *g : p.groups()) EXPECT_EQ(g->phase, Phase::Announcing);
        int won = 0;
        for (Service *s = p.c->events; s; s = s->eventNext) won += s->events == kEventWon;
        EXPECT_EQ(won, k.services);
    }
}

}  // namespace
