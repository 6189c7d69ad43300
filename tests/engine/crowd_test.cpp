// Crowds of engines with the same names on one link, as when every device of
// a building comes back at once after a power cut with its factory names:
// they converge in a bounded number of probe rounds, no engine sends a record
// that names a host name it has not won, and an engine's own packets with
// records it has since changed are no conflict.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "crowd.h"
#include "link.h"

using namespace fakes;
using mdns::wire::Section;
namespace w = mdns::wire;

namespace {

bool isPrinter(const std::string &name) { return name.find("._ipp._tcp.local.") != std::string::npos; }
bool isOwnService(const std::string &name) { return name.find("._ssh._tcp.local.") != std::string::npos; }

// The addresses of the i-th engine of a crowd: 192.0.2.(10 + i), or for a
// crowd larger than that subnet holds the IPv6 link-local fe80::1:i, or
// both.
enum class Net { kIpv4, kIpv6, kBoth };
std::vector<mdns::InterfaceAddress> crowdAddresses(int i, Net net) {
    std::vector<mdns::InterfaceAddress> v;
    if (net != Net::kIpv6) v.push_back({ipv4(192, 0, 2, uint8_t(10 + i)), 24});
    char text[32];
    snprintf(text, sizeof text, "fe80::1:%x", unsigned(i + 1));
    if (net != Net::kIpv4) v.push_back({ipv6(text), 64});
    return v;
}

// N engines, each on its own address with the instance name all of them
// share ("Printer", _ipp._tcp) and one of its own ("Node i", _ssh._tcp); the
// host names are all "node" or "node0" ... "nodeN-1". Started together, or
// one after another with join().
struct Crowd {
    Link link;
    int n = 0;
    bool sameHost;
    Net net;
    std::vector<Service *> printers, own;
    std::vector<std::string> ownNames;
    std::vector<Time> joined;

    Crowd(int count, bool sameHost, uint64_t seed, Net net = Net::kIpv4, bool together = true)
        : sameHost(sameHost), net(net) {
        link.seededPerNode(seed);
        for (int i = 0; together && i < count; i++) join(i);
    }

    void join(int i) {
        std::string host = sameHost ? "node" : "node" + std::to_string(i);
        Node &nd = link.addNode(host.c_str(), crowdAddresses(i, net));
        printers.push_back(&nd.addService("Printer", "_ipp._tcp", 631));
        own.push_back(&nd.addService(("Node " + std::to_string(i)).c_str(), "_ssh._tcp", 22));
        ownNames.push_back("Node " + std::to_string(i) + "._ssh._tcp.local.");
        joined.push_back(link.now);
        n++;
    }

    const std::string &ownName(int i) const { return ownNames[size_t(i)]; }

    // Every service holds the name it won last, all names distinct, and each
    // engine's own service kept its name.
    bool settled() const {
        std::set<std::string> hosts, names;
        for (int i = 0; i < n; i++) {
            for (Service *s : {printers[size_t(i)], own[size_t(i)]})
                if (s->statuses.empty() || s->statuses.back() != mStatus_NoError) return false;
            hosts.insert(link.nodes[size_t(i)]->hostName());
            names.insert(printers[size_t(i)]->name());
            if (own[size_t(i)]->name() != ownName(i)) return false;
        }
        return int(hosts.size()) == n && int(names.size()) == n;
    }

    // What every engine holds now, to compare before and after.
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (int i = 0; i < n; i++) {
            v.push_back(link.nodes[size_t(i)]->hostName());
            v.push_back(printers[size_t(i)]->name());
            v.push_back(own[size_t(i)]->name());
        }
        return v;
    }
};

// The herd spreads over as many names as it has members in one round; the
// few that picked the same name again are a shrinking remainder. Two rounds
// and a logarithm of the crowd bound the names an engine tries, with room to
// spare; taking the lost names one by one, as a plain "(2)", "(3)" ... does,
// needs as many as the crowd. A lost tie-break repeats a round of probing for
// the same name, so probe rounds may reach twice the names tried.
// (In whole numbers: on soft-float MIPS under qemu, the musl sysroot's shared
// libc returns 0.0 from log2() and ceil(), which made the bound 2.)
int nameBound(int n) {
    int bits = 0;
    while ((1 << bits) < n) bits++;
    return 2 + bits;
}

int conflicts(const Service &s) { return int(std::count(s.statuses.begin(), s.statuses.end(), mStatus_NameConflict)); }

void expectNoRepeatedMulticast(const Link &link, Time slack = 0);

// With a delay, each packet reaches each engine from none to that much later.
void convergesInBoundedRounds(int n, bool sameHost, Net net = Net::kIpv4, Time delay = 0) {
    Crowd c(n, sameHost, 0x5EED + uint64_t(n), net, false);
    if (delay > 0) c.link.delayed(0, delay, 0xDE1A);
    for (int i = 0; i < n; i++) c.join(i);
    // The goal on a real link is 30 s for 200 devices; 50 engines on a link
    // without delays have no excuse to need longer.
    Time settledAt = mdns::kNever;
    for (Time t = 100 * kMs; t <= 30 * kSec && settledAt == mdns::kNever; t += 100 * kMs) {
        c.link.runUntil(t);
        if (c.settled()) settledAt = t;
    }
    int bound = nameBound(n), hostNames = 0, printerNames = 0, hostRounds = 0, printerRounds = 0, ownRounds = 0;
    for (int i = 0; i < n; i++) {
        hostNames = std::max(hostNames, int(c.link.nodes[size_t(i)]->engine().hostRenames()) + 1);
        printerNames = std::max(printerNames, conflicts(*c.printers[size_t(i)]) + 1);
        hostRounds = std::max(hostRounds, probeRounds(c.link, i, isHostName));
        printerRounds = std::max(printerRounds, probeRounds(c.link, i, isPrinter));
        ownRounds = std::max(ownRounds, probeRounds(c.link, i, isOwnService));
    }
    ASSERT_NE(settledAt, mdns::kNever) << "not settled within 30 s: an engine tried up to " << hostNames
                                       << " host names and " << printerNames << " instance names";
    EXPECT_LE(hostNames, bound) << "settled at " << settledAt / kMs << " ms";
    EXPECT_LE(printerNames, bound) << "settled at " << settledAt / kMs << " ms";
    EXPECT_LE(hostRounds, 2 * bound);
    EXPECT_LE(printerRounds, 2 * bound);
    // The name no one else has is won in its first round, whatever its host
    // went through meanwhile.
    EXPECT_EQ(ownRounds, 1);
    for (int i = 0; i < n; i++) EXPECT_EQ(conflicts(*c.own[size_t(i)]), 0) << c.ownName(i);

    // Settled for good: a minute later no name has changed and no one probes.
    auto before = c.names();
    Time quietFrom = c.link.now;
    c.link.runFor(60 * kSec);
    EXPECT_EQ(c.names(), before);
    int probes = 0;
    for (auto *s : c.link.since(quietFrom)) probes += !s->msg.isResponse() && !s->msg.authority.empty();
    EXPECT_EQ(probes, 0);
    expectNoRepeatedMulticast(c.link, delay);
}

TEST(Crowd, ThreeWithTheSameNamesConverge) { convergesInBoundedRounds(3, true); }
TEST(Crowd, TenWithTheSameNamesConverge) { convergesInBoundedRounds(10, true); }
TEST(Crowd, FiftyWithTheSameNamesConverge) { convergesInBoundedRounds(50, true); }
TEST(Crowd, FiftyWithTheSameInstanceNameConverge) { convergesInBoundedRounds(50, false); }
// More than the table of names seen claimed holds (core_limits.h): the
// renames go on spreading the crowd all the same.
TEST(Crowd, FourHundredWithTheSameNamesConverge) { convergesInBoundedRounds(400, true, Net::kIpv6); }
// On both families, as a crowd on an IPv4 link is, with each packet reaching
// each engine up to 80 ms late: the copies of a probe come in apart, and
// what an engine sends crosses what it has not yet heard.
TEST(Crowd, HundredOnBothFamiliesOverASlowLinkConverge) { convergesInBoundedRounds(100, true, Net::kBoth, 80 * kMs); }

void expectNoRecordForAHostNotHeld(const Link &link);

// When each engine was named from its joining: it held the host name it
// holds at the end (crowd.h) and had won both its services' names for good.
std::vector<Time> timesToName(Crowd &c, std::vector<Time> &won) {
    std::vector<Time> waits;
    for (int i = 0; i < c.n; i++) {
        auto held = hostsHeld(c.link, i, 1);
        Time named = held.empty() || held.back().until != mdns::kNever ? mdns::kNever : held.back().from;
        waits.push_back(std::max({named, won[size_t(2 * i)], won[size_t(2 * i + 1)]}) - c.joined[size_t(i)]);
    }
    return waits;
}

TEST(Crowd, EnginesJoiningOneByOneAreEachNamedWithinTheBound) {
    // After a power cut the devices come back one every 100 ms, as their
    // leases do, all with the same names. In address order each newcomer's
    // data is later than that of all before it, so it wins every tie-break
    // against them (RFC 6762 8.2): each loss restarts the loser's wait of a
    // second, and without a bound on the losses no one before the last would
    // be named until the joining stops (6 s here). With it, each engine is
    // named within 4 s of joining: a first probe within 250 ms, the losses,
    // a few renames that meet a defence at once, three probes, and perhaps
    // the second of waiting after a tie-break its services lost on the way.
    struct Case { const char *what; bool shuffled; } cases[] = {{"in address order", false}, {"in random order", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const int n = 60;
        Crowd c(n, true, 0x57A6, Net::kIpv4, false);
        std::vector<int> order(n);
        for (int i = 0; i < n; i++) order[size_t(i)] = i;
        ScriptedRandom shuffle;
        shuffle.seed(0x5u);
        for (int i = n - 1; k.shuffled && i > 0; i--) std::swap(order[size_t(i)], order[shuffle.between(0, uint32_t(i))]);
        std::vector<Time> won(2 * n, mdns::kNever);
        for (int j = 0; j < n; j++) {
            c.link.runUntil(j * 100 * kMs);
            c.join(order[size_t(j)]);
            for (int s = 0; s < 2; s++)
                (s ? c.own : c.printers).back()->onStatus = [&won, &c, j, s](Service &, mStatus st) {
                    won[size_t(2 * j + s)] = st == mStatus_NoError ? c.link.now : mdns::kNever;
                };
        }
        c.link.runFor(10 * kSec);
        ASSERT_TRUE(c.settled());
        auto waits = timesToName(c, won);
        for (int j = 0; j < n; j++) EXPECT_LE(waits[size_t(j)], 4 * kSec) << "engine " << j << " of the order, on " << c.link.nodes[size_t(j)]->hostName();
        expectNoRecordForAHostNotHeld(c.link);
        expectNoRepeatedMulticast(c.link);
    }
}

TEST(Crowd, APeerThatAlwaysWinsTheTieBreakCostsANameNotTheNaming) {
    // A peer probes our names with data that wins every simultaneous-probe
    // tie-break (RFC 6762 8.2) and never announces them: a device stuck
    // probing our factory names, or one that mirrors each probe of ours. A
    // name that lost three tie-breaks in a row is given up as after a
    // conflict: against the first, the new names are won at once; against
    // the second, each name costs three probe rounds and the renames go on
    // at the pace of the lost tie-breaks, and once the peer falls silent the
    // names are won.
    struct Case { const char *what; bool mirror; } cases[] = {{"stuck on our names", false}, {"mirroring every probe", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Link link;
        Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
        Service &s = n.addService("Printer", "_ipp._tcp", 631);
        const auto rival = endpoint(ipv4(192, 0, 2, 200));
        auto winningProbe = [](const std::vector<std::string> &names) {
            PacketBuilder b;
            for (auto &name : names) b.question(name.c_str(), w::kTypeANY, true);
            for (auto &name : names)
                isHostName(name) ? b.a(Section::Authority, name.c_str(), ipv4(192, 0, 2, 200), 120)
                                 : b.srv(Section::Authority, name.c_str(), 9000, "rival.local.", 120);
            return b.bytes();
        };
        size_t seen = 0;
        Time quietFrom = 20 * kSec;
        while (link.now < quietFrom) {
            link.runFor(k.mirror ? 5 * kMs : 250 * kMs);
            if (!k.mirror) {
                link.inject(n, rival, winningProbe({"alpha.local.", "Printer._ipp._tcp.local."}));
                continue;
            }
            for (; seen < link.log.size(); seen++) {
                const Sent &x = link.log[seen];
                if (x.from != 0 || x.msg.isResponse() || x.msg.authority.empty() || x.dst.addr.family != 4) continue;
                std::vector<std::string> names;
                for (auto &q : x.msg.questions)
                    if (q.name.find(".arpa.") == std::string::npos) names.push_back(q.name);
                link.inject(n, rival, winningProbe(names));
            }
        }
        link.runFor(5 * kSec);
        // Each name probed in at most three rounds.
        std::map<std::string, int> rounds;
        for (auto *x : link.sentBy(0))
            for (auto &q : x->msg.questions) rounds[q.name] += !x->msg.isResponse() && q.unicastResponse && q.name.find(".arpa.") == std::string::npos;
        for (auto &[name, r] : rounds) EXPECT_LE(r, 3) << name;
        if (!k.mirror) {
            EXPECT_EQ(n.hostName(), "alpha-2.local.");
            EXPECT_EQ(s.name(), "Printer (2)._ipp._tcp.local.");
            EXPECT_EQ(s.statuses, (std::vector<mStatus>{mStatus_NameConflict, mStatus_NoError}));
            // Won within three seconds: three losses in the first second,
            // then three probes of each new name.
            Time won = mdns::kNever;
            for (auto *x : link.sentBy(0, true))
                if (won == mdns::kNever && x->msg.hasAnswer("Printer (2)._ipp._tcp.local. SRV 631 alpha-2.local.")) won = x->at;
            EXPECT_LE(won, 3 * kSec);
        } else {
            // Renamed again and again while the peer went on, every name
            // given up after its three rounds; named once it fell silent.
            EXPECT_GE(n.engine().hostRenames(), 5u);
            EXPECT_EQ(s.statuses.back(), mStatus_NoError);
            EXPECT_GE(std::count(s.statuses.begin(), s.statuses.end(), mStatus_NameConflict), 5);
            bool announced = false;
            for (auto *x : link.sentBy(0, true)) announced |= x->at >= quietFrom && x->msg.hasAnswer(s.name() + " SRV 631 " + n.hostName());
            EXPECT_TRUE(announced);
        }
        expectNoRecordForAHostNotHeld(link);
    }
}

// No record multicast twice within a second outside a defence, nor twice
// within 250 ms (RFC 6762 6.2), over every packet of the scenario.
void expectNoRepeatedMulticast(const Link &link, Time slack) {
    auto bad = repeatedMulticasts(link, slack);
    std::string first;
    for (size_t i = 0; i < bad.size() && i < 8; i++) first += "\n  " + bad[i];
    EXPECT_TRUE(bad.empty()) << bad.size() << " records multicast again too soon, such as:" << first;
}

void expectNoRecordForAHostNotHeld(const Link &link) {
    auto bad = recordsForHostsNotHeld(link);
    std::string first;
    for (size_t i = 0; i < bad.size() && i < 8; i++) first += "\n  " + bad[i];
    EXPECT_TRUE(bad.empty()) << bad.size() << " records name a host name not won, such as:" << first;
}

TEST(Crowd, TwoWithTheSameNamesLeaveTheWinnerItsNames) {
    // Both probe "node" and "Printer" at the same moments; their service
    // probes are identical (SRV 631 node.local.), so only the host names
    // decide: the winner's announcement costs the loser its host name and,
    // pointing "Printer" at a host the loser no longer names, its service
    // name. The winner keeps both and never sees a conflict.
    Link link;
    Node &a = link.addNode("node", ipv4(192, 0, 2, 1));
    Node &b = link.addNode("node", ipv4(192, 0, 2, 2));  // later address: wins the host name
    Service &pa = a.addService("Printer", "_ipp._tcp", 631);
    Service &pb = b.addService("Printer", "_ipp._tcp", 631);
    link.runFor(10 * kSec);
    EXPECT_EQ(b.hostName(), "node.local.");
    EXPECT_EQ(pb.name(), "Printer._ipp._tcp.local.");
    EXPECT_EQ(pb.statuses, std::vector<mStatus>{mStatus_NoError});
    EXPECT_EQ(a.hostName(), "node-2.local.");
    EXPECT_EQ(pa.name(), "Printer (2)._ipp._tcp.local.");
    EXPECT_EQ(pa.statuses, (std::vector<mStatus>{mStatus_NameConflict, mStatus_NoError}));
    expectNoRecordForAHostNotHeld(link);
}

TEST(Crowd, AServiceProbesOnceMoreForItsHostsNewName) {
    // The host name is lost after the service's three probes, which all
    // proposed the old SRV target and so claimed nothing for the new one:
    // the service waits for the host's new name, probes once more with it
    // (no new round), and only then wins.
    Link link;
    Node &n = link.addNode("node", ipv4(192, 0, 2, 1));
    Service &s = n.addService("Printer", "_ipp._tcp", 631);
    link.runUntil(600 * kMs);  // probes at 0, 250 and 500 ms
    link.inject(n, endpoint(ipv4(192, 0, 2, 77)),
                PacketBuilder(0, w::kFlagQR | w::kFlagAA).a(Section::Answer, "node.local.", ipv4(192, 0, 2, 77), 120).bytes());
    ASSERT_EQ(n.hostName(), "node-2.local.");
    link.runFor(5 * kSec);
    EXPECT_EQ(s.statuses, std::vector<mStatus>{mStatus_NoError});
    EXPECT_EQ(probeRounds(link, 0, isPrinter), 1);
    std::vector<std::string> targets;
    Time lastProbe = 0, won = 0;
    for (auto *x : link.sentBy(0)) {
        for (auto &r : x->msg.authority)
            if (r.type == w::kTypeSRV) targets.push_back(r.data), lastProbe = x->at;
        for (auto &r : x->msg.answers)
            if (r.type == w::kTypeSRV && !won) won = x->at;
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"631 node.local.", "631 node.local.", "631 node.local.", "631 node-2.local."}));
    // The last probe follows the host's win: three host probes from 600 ms.
    EXPECT_GE(lastProbe, 600 * kMs + 750 * kMs);
    EXPECT_EQ(won, lastProbe + 250 * kMs);
    expectNoRecordForAHostNotHeld(link);
}

TEST(Crowd, NoRecordNamesAHostNameNotWonInAHerd) {
    // Ten engines named alike, and a browser asking for the printers and
    // their host now and then: what they announce and answer may only point
    // at host names they have won.
    Crowd c(10, true, 0xB0A7);
    for (Time t = 0; t < 30 * kSec; t += 500 * kMs) {
        c.link.runUntil(t);
        c.link.injectAll(endpoint(ipv4(192, 0, 2, 250)),
                         PacketBuilder()
                             .question("_ipp._tcp.local.", w::kTypePTR)
                             .question("Printer._ipp._tcp.local.", w::kTypeSRV)
                             .question("node.local.", w::kTypeA)
                             .bytes());
    }
    c.link.runFor(5 * kSec);
    expectNoRecordForAHostNotHeld(c.link);
    expectNoRepeatedMulticast(c.link);
    EXPECT_TRUE(c.settled());
}

TEST(Crowd, NoRecordNamesAHostNameNotWonAfterAHostRename) {
    // The host name is taken from an established host: its services wait
    // for the new name to be won before they point at it, also when asked
    // meanwhile.
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service &s = n.addService("Printer", "_ipp._tcp", 631);
    link.runFor(5 * kSec);
    ASSERT_TRUE(link.claim(n, endpoint(ipv4(192, 0, 2, 77)),
                           PacketBuilder(0, w::kFlagQR | w::kFlagAA).a(Section::Answer, "alpha.local.", ipv4(192, 0, 2, 77), 120).bytes()));
    for (int i = 0; i < 20; i++) {
        link.runFor(100 * kMs);
        link.inject(n, endpoint(ipv4(192, 0, 2, 50)),
                    PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV).question("_ipp._tcp.local.", w::kTypePTR).bytes());
    }
    link.runFor(5 * kSec);
    EXPECT_EQ(n.hostName(), "alpha-2.local.");
    EXPECT_EQ(s.statuses, std::vector<mStatus>{mStatus_NoError});
    // Pointed at the new name in the end.
    bool announced = false;
    for (auto *x : link.sentBy(0, true)) announced |= x->msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha-2.local.");
    EXPECT_TRUE(announced);
    expectNoRecordForAHostNotHeld(link);
}

TEST(Crowd, NoRecordNamesAHostNameNotWonOnANewLink) {
    // A second link comes up (RFC 6762 13): the host name is probed there
    // before anything points at it there; the first link keeps its answers.
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    n.addService("Printer", "_ipp._tcp", 631);
    link.runFor(5 * kSec);
    n.engine().setInterface(interfaceWith(7, ipv4(198, 51, 100, 1)), link.now);
    for (int i = 0; i < 20; i++) {
        link.runFor(100 * kMs);
        auto q = PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV).bytes();
        n.engine().receive(7, endpoint(ipv4(198, 51, 100, 9)), true, q.data(), q.size(), link.now);
        link.flushQueue();
    }
    link.runFor(5 * kSec);
    bool onNewLink = false;
    for (auto *x : link.sentBy(0, true))
        onNewLink |= x->ifIndex == 7 && x->msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local.");
    EXPECT_TRUE(onNewLink);
    expectNoRecordForAHostNotHeld(link);
}

TEST(Crowd, AHostProbingAgainHoldsNoServiceWhereItsNameIsWon) {
    // A service is on its third probe when the host probes its name again:
    // for a new address (the name stays won on the link), or for a new link
    // the service is not on. The service wins 250 ms after its third probe,
    // pointing at the host where the host holds its name, without waiting
    // for the host's probes to end.
    struct Case {
        const char *what;
        bool newLink;
        uint32_t serviceIf;
    } cases[] = {{"a new address", false, 0}, {"a new link", true, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SettledHost h;
        Link &link = h.link;
        Node &n = *h.node;
        Service &s = *n.services.emplace_back(new Service());
        s.ifIndex = c.serviceIf;
        ASSERT_EQ(n.registerService(s, "Scanner", "_scanner._tcp", 6566), mStatus_NoError);
        Time registered = link.now;  // probes at once, 250 and 500 ms later
        link.runFor(600 * kMs);
        if (c.newLink) {
            n.engine().setInterface(interfaceWith(7, ipv4(198, 51, 100, 1)), link.now);
        } else {
            mdns::InterfaceConfig cfg = n.config;
            cfg.addresses[cfg.numAddresses++] = {ipv4(192, 0, 2, 5), 24};
            n.engine().setInterface(cfg, link.now);
        }
        link.flushQueue();
        link.runFor(5 * kSec);
        EXPECT_EQ(s.statuses, std::vector<mStatus>{mStatus_NoError});
        Time won = 0, hostProbed = 0;
        for (auto *x : link.sentBy(0)) {
            if (x->at < registered) continue;
            if (!won && x->msg.hasAnswer("Scanner._scanner._tcp.local. SRV 6566 alpha.local.")) won = x->at;
            for (auto &r : x->msg.authority)
                if (r.type == w::kTypeA) hostProbed = x->at;
        }
        EXPECT_EQ(won, registered + 750 * kMs);
        // The host's probing went on after the service's win: it held nothing back.
        EXPECT_GT(hostProbed, won);
        expectNoRecordForAHostNotHeld(link);
    }
}

TEST(Crowd, AHostLosingATieBreakOnANewLinkKeepsItsNameOnTheOthers) {
    // Probing its name on a new link, the host loses a simultaneous-probe
    // tie-break there (RFC 6762 8.2): it waits and probes again, and the
    // first link, where the name is won, keeps its answers meanwhile.
    SettledHost h;
    Link &link = h.link;
    Node &n = *h.node;
    n.engine().setInterface(interfaceWith(7, ipv4(198, 51, 100, 1)), link.now);
    link.runFor(100 * kMs);  // our first probe there is out
    auto rival = PacketBuilder()
                     .question("alpha.local.", w::kTypeANY)
                     .a(Section::Authority, "alpha.local.", ipv4(198, 51, 100, 200), 120)
                     .bytes();
    n.engine().receive(7, endpoint(ipv4(198, 51, 100, 200)), true, rival.data(), rival.size(), link.now);
    link.flushQueue();
    link.runFor(300 * kMs);
    size_t from = link.log.size();
    link.inject(n, endpoint(ipv4(192, 0, 2, 50)),
                PacketBuilder().question("Printer._ipp._tcp.local.", w::kTypeSRV).question("alpha.local.", w::kTypeA).bytes());
    link.runFor(200 * kMs);
    bool srv = false, a = false;
    for (size_t i = from; i < link.log.size(); i++) {
        const Sent &x = link.log[i];
        if (x.from != 0 || x.ifIndex != 1) continue;
        srv |= x.msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local.");
        a |= x.msg.hasAnswer("alpha.local. A 192.0.2.1");
    }
    EXPECT_TRUE(srv);
    EXPECT_TRUE(a);
    link.runFor(5 * kSec);
    EXPECT_EQ(n.hostName(), "alpha.local.");
    expectNoRecordForAHostNotHeld(link);
}

TEST(Crowd, OwnAnnouncementWithTheOldSrvTargetIsNoConflict) {
    // The host is renamed; its own announcement from before, pointing the
    // service at the old host name, comes back late (multicast loopback, a
    // queued packet): that is no claim on the service's name, also when more
    // of our packets went out meanwhile than the ring of sent packets
    // remembers (a busy link, many services announcing). A real claim still
    // is.
    struct Case { Time late; int answersBetween; } cases[] = {{10 * kMs, 0}, {1 * kSec, 0}, {1 * kSec, 40}};
    for (auto [late, answersBetween] : cases) {
        SCOPED_TRACE(answersBetween);
        SCOPED_TRACE(late);
        Link link;
        Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
        Service &s = n.addService("Printer", "_ipp._tcp", 631);
        link.runFor(5 * kSec);
        std::vector<uint8_t> old;
        for (auto *x : link.sentBy(0, true))
            if (x->msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local.")) old = x->bytes;
        ASSERT_FALSE(old.empty());
        ASSERT_TRUE(link.claim(n, endpoint(ipv4(192, 0, 2, 77)),
                               PacketBuilder(0, w::kFlagQR | w::kFlagAA).a(Section::Answer, "alpha.local.", ipv4(192, 0, 2, 77), 120).bytes()));
        ASSERT_EQ(n.hostName(), "alpha-2.local.");
        link.runFor(late);
        size_t sent = link.sentBy(0, true).size();
        for (int i = 0; i < answersBetween; i++) {  // a second apart: one packet each
            link.inject(n, endpoint(ipv4(192, 0, 2, 50)), PacketBuilder().question("_ipp._tcp.local.", w::kTypePTR).bytes());
            link.runFor(1100 * kMs);
        }
        ASSERT_GE(link.sentBy(0, true).size(), sent + size_t(answersBetween));
        link.inject(n, endpoint(n.address()), old);
        link.runFor(5 * kSec);
        EXPECT_EQ(s.name(), "Printer._ipp._tcp.local.");
        EXPECT_EQ(s.statuses, std::vector<mStatus>{mStatus_NoError});

        ASSERT_TRUE(link.claim(n, endpoint(ipv4(192, 0, 2, 78)),
                               PacketBuilder(0, w::kFlagQR | w::kFlagAA).srv(Section::Answer, "Printer._ipp._tcp.local.", 80, "other.local.", 120).bytes()));
        link.runFor(5 * kSec);
        EXPECT_EQ(s.name(), "Printer (2)._ipp._tcp.local.");
    }
}

}  // namespace
