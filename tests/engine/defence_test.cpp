// Claims and probes from a hostile link: defences bounded by the 250 ms
// limit, one probe over two families taken once, announcements folded into
// a defence, one rename per packet however many names it claims, twins
// inside one core, and our own packets coming back after a rename.
#include <gtest/gtest.h>

#include <set>

#include "link.h"

using namespace fakes;
using mdns::wire::Section;
namespace w = mdns::wire;

namespace {

const mdns::Endpoint kRival = endpoint(ipv4(192, 0, 2, 77));

struct Host : SettledHost {
    Host() { link.log.clear(); }
    void inject(const PacketBuilder &b) { link.inject(*node, kRival, b.bytes()); }
    // When the host's address first went out under this name since t, or
    // kNever.
    Time answeredAs(const char *host, Time t) {
        for (auto *s : link.since(t))
            if (s->from == 0 && s->msg.hasAnswer(std::string(host) + " A 192.0.2.1")) return s->at;
        return mdns::kNever;
    }
};

TEST(Defence, ProbeFloodIsAnsweredAtMostEvery250ms) {
    // 5,000 probes a second for our service name, for two seconds, from a
    // moment between two milliseconds.
    Host h;
    h.link.runFor(300);
    PacketBuilder probe;
    probe.question("Printer._ipp._tcp.local.", w::kTypeANY, true);
    probe.srv(Section::Authority, "Printer._ipp._tcp.local.", 9, "rival.local.", 120);
    auto bytes = probe.bytes();
    Time t0 = h.link.now;
    for (int i = 0; i < 10000; i++) {
        h.link.inject(*h.node, kRival, bytes);
        h.link.runFor(200);
    }
    std::vector<Time> defences;
    size_t packets = 0;
    for (auto *s : h.link.sentBy(0, true)) {
        packets++;
        if (s->msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local.")) defences.push_back(s->at);
    }
    ASSERT_FALSE(defences.empty());
    EXPECT_EQ(defences.front(), t0) << "the first probe is defended at once";
    for (size_t i = 1; i < defences.size(); i++) {
        EXPECT_GE(defences[i] - defences[i - 1], 250 * kMs) << i;
        EXPECT_LE(defences[i] - defences[i - 1], 251 * kMs) << "a probe waited for its defence";
    }
    EXPECT_LE(defences.size(), 9u);
    EXPECT_LE(packets, 2 * defences.size()) << "other records were sent as often";
    EXPECT_EQ(h.printer->name(), "Printer._ipp._tcp.local.");
}

TEST(Defence, ADefenceGivesTheAnswerAlreadyScheduled) {
    // A truncated query schedules the SRV 450 ms on (RFC 6762 7.2); a probe
    // 300 ms on draws the defence at once. The record is then not multicast
    // again 150 ms later.
    Host h;
    h.link.runFor(2 * kSec);
    h.link.log.clear();
    h.link.random.push(450);
    Time t0 = h.link.now;
    h.inject(PacketBuilder(0, w::kFlagTC).question("Printer._ipp._tcp.local.", w::kTypeSRV));
    h.link.runFor(300 * kMs);
    PacketBuilder probe;
    probe.question("Printer._ipp._tcp.local.", w::kTypeANY);
    probe.srv(Section::Authority, "Printer._ipp._tcp.local.", 9, "rival.local.", 120);
    h.inject(probe);
    h.link.runFor(2 * kSec);
    std::vector<Time> sent;
    for (auto *s : h.link.sentBy(0, true))
        if (s->msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local.")) sent.push_back(s->at - t0);
    EXPECT_EQ(sent, std::vector<Time>{300 * kMs});
}

TEST(Defence, AProbeOverBothFamiliesIsOneProbe) {
    // A host on both families sends each probe to both groups. For a name
    // in use each copy is defended over the family it came on, once; a probe
    // over IPv4 alone is defended over IPv4 alone (an answer goes where its
    // question came from). For a name still probed it is no second lost
    // tie-break: two
    // probes that win, each with its copy, are two losses of the three a
    // name may lose in a row, and the name is won after the wait.
    const std::vector<mdns::InterfaceAddress> ours = {{ipv4(192, 0, 2, 1), 24}, {ipv6("fe80::1"), 64}};
    const mdns::Endpoint rival4 = kRival, rival6 = endpoint(ipv6("fe80::77"));
    PacketBuilder probe;
    probe.question("Printer._ipp._tcp.local.", w::kTypeANY, true);
    probe.srv(Section::Authority, "Printer._ipp._tcp.local.", 9000, "rival.local.", 120);
    {
        SCOPED_TRACE("a name in use");
        Link link;
        Node &n = link.addNode("alpha", ours);
        n.addService("Printer", "_ipp._tcp", 631);
        link.runFor(5 * kSec);
        size_t from = link.log.size();
        link.inject(n, rival4, probe.bytes());
        link.inject(n, rival6, probe.bytes());
        link.runFor(2 * kSec);
        std::set<std::string> groups;
        for (size_t i = from; i < link.log.size(); i++) {
            EXPECT_TRUE(link.log[i].msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local."));
            EXPECT_EQ(link.log[i].at, link.log[from].at) << "a defence again";
            groups.insert(addrText(link.log[i].dst.addr));
        }
        EXPECT_EQ(link.log.size() - from, 2u);
        EXPECT_EQ(groups, (std::set<std::string>{"224.0.0.251", "ff02::fb"}));
        link.runFor(2 * kSec);
        from = link.log.size();
        link.inject(n, rival4, probe.bytes());
        link.runFor(2 * kSec);
        ASSERT_EQ(link.log.size() - from, 1u);
        EXPECT_EQ(addrText(link.log[from].dst.addr), "224.0.0.251");
    }
    {
        SCOPED_TRACE("a name being probed");
        Link link;
        Node &n = link.addNode("alpha", ours);
        Service &s = n.addService("Printer", "_ipp._tcp", 631);
        link.runFor(10 * kMs);  // our first probe is out
        for (int i = 0; i < 2; i++) {
            link.inject(n, rival4, probe.bytes());
            link.inject(n, rival6, probe.bytes());
            link.runFor(250 * kMs);
        }
        link.runFor(5 * kSec);
        EXPECT_EQ(s.name(), "Printer._ipp._tcp.local.");
        EXPECT_EQ(s.statuses, std::vector<mStatus>{mStatus_NoError});
    }
}

TEST(Defence, AnAnnouncementDueWithinASecondOfADefenceIsFoldedIntoIt) {
    // The service is won at 750 ms and announced; a probe 500 ms later
    // draws a defence of its SRV and TXT. The second announcement, a second
    // after the first, would send them again 500 ms after the defence: it
    // leaves them out and gives the rest (RFC 6762 6.2).
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    n.addService("Printer", "_ipp._tcp", 631);
    link.runUntil(750 * kMs);
    PacketBuilder probe;
    probe.question("Printer._ipp._tcp.local.", w::kTypeANY, true);
    probe.srv(Section::Authority, "Printer._ipp._tcp.local.", 9, "rival.local.", 120);
    link.runUntil(1250 * kMs);
    link.inject(n, kRival, probe.bytes());
    link.runFor(3 * kSec);
    auto sentAt = [&](const std::string &record) {
        std::vector<Time> v;
        for (auto *x : link.sentBy(0, true))
            if (x->msg.hasAnswer(record)) v.push_back(x->at);
        return v;
    };
    EXPECT_EQ(sentAt("Printer._ipp._tcp.local. SRV 631 alpha.local."), (std::vector<Time>{750 * kMs, 1250 * kMs}));
    EXPECT_EQ(sentAt("_ipp._tcp.local. PTR Printer._ipp._tcp.local."), (std::vector<Time>{750 * kMs, 1750 * kMs}));
}

TEST(Defence, OnePacketRenamesEachNameOnce) {
    // One response claims the host name and the 54 names that would follow
    // it, and the service name with 19 successors: it sends both names back
    // to probing, and the same packet in answer to those probes takes them.
    // Its numbered names, heard while we probe, are skipped.
    Host h;
    Time t0 = h.link.now;
    PacketBuilder b(0, w::kFlagQR | w::kFlagAA);
    b.a(Section::Answer, "alpha.local.", ipv4(192, 0, 2, 77), 120);
    for (int i = 2; i <= 55; i++)
        b.a(Section::Answer, ("alpha-" + std::to_string(i) + ".local.").c_str(), ipv4(192, 0, 2, 77), 120);
    b.srv(Section::Answer, "Printer._ipp._tcp.local.", 9, "rival.local.", 120);
    for (int i = 2; i <= 20; i++)
        b.srv(Section::Answer, ("Printer (" + std::to_string(i) + ")._ipp._tcp.local.").c_str(), 9,
              "rival.local.", 120);
    ASSERT_TRUE(h.link.claim(*h.node, kRival, b.bytes()));
    EXPECT_EQ(h.node->engine().hostRenames(), 1u);
    EXPECT_EQ(h.node->hostName(), "alpha-56.local.");
    // Announced under the new name once it is probed, within the probing time.
    h.link.runFor(5 * kSec);
    EXPECT_LE(h.answeredAs("alpha-56.local.", t0) - t0, 2500 * kMs);
    EXPECT_EQ(h.node->hostName(), "alpha-56.local.");
    EXPECT_EQ(h.printer->name(), "Printer (21)._ipp._tcp.local.");
    EXPECT_EQ(h.printer->statuses,
              (std::vector<mStatus>{mStatus_NoError, mStatus_NameConflict, mStatus_NoError}));
    // The packets counted two conflicts per name toward the 15-in-10-s
    // limit: a further claim of the new host name is still probed at once.
    Time t1 = h.link.now;
    ASSERT_TRUE(h.link.claim(*h.node, kRival, PacketBuilder(0, w::kFlagQR | w::kFlagAA)
                                                   .a(Section::Answer, "alpha-56.local.", ipv4(192, 0, 2, 77), 120)
                                                   .bytes()));
    EXPECT_EQ(h.node->hostName(), "alpha-57.local.");
    h.link.runFor(5 * kSec);
    EXPECT_LE(h.answeredAs("alpha-57.local.", t1) - t1, 2500 * kMs);
    // And asked, it answers.
    Time t2 = h.link.now;
    h.inject(PacketBuilder().question("alpha-57.local.", w::kTypeA));
    EXPECT_EQ(h.answeredAs("alpha-57.local.", t2), t2);
}

TEST(Defence, TwinRegistrationsInOneCore) {
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service &first = n.addService("Twin", "_http._tcp", 80);
    Service &second = n.addService("Twin", "_http._tcp", 81);
    Service &third = n.addService("Twin", "_http._tcp", 82);
    // Renamed at once, before probing: no packet ever names them alike.
    EXPECT_EQ(first.name(), "Twin._http._tcp.local.");
    EXPECT_EQ(second.name(), "Twin (2)._http._tcp.local.");
    EXPECT_EQ(third.name(), "Twin (3)._http._tcp.local.");
    link.runFor(30 * kSec);
    for (Service *s : {&first, &second, &third})
        EXPECT_EQ(s->statuses, std::vector<mStatus>{mStatus_NoError}) << s->name();
    EXPECT_EQ(second.name(), "Twin (2)._http._tcp.local.");
    // A rename after a conflict skips the names held here too.
    ASSERT_TRUE(link.claim(n, kRival, PacketBuilder(0, w::kFlagQR | w::kFlagAA)
                                          .srv(Section::Answer, "Twin._http._tcp.local.", 9, "rival.local.", 120)
                                          .bytes()));
    link.runFor(5 * kSec);
    EXPECT_EQ(first.name(), "Twin (4)._http._tcp.local.");
    EXPECT_EQ(second.statuses, std::vector<mStatus>{mStatus_NoError});
    EXPECT_EQ(third.statuses, std::vector<mStatus>{mStatus_NoError});
}

TEST(Defence, OwnPacketAfterARenameIsNoConflict) {
    // Our announcement of the service, as the link could bring it back late,
    // after the host was renamed and the SRV's target changed with it.
    Link link;
    Node &n = link.addNode("alpha", ipv4(192, 0, 2, 1));
    Service &s = n.addService("Printer", "_ipp._tcp", 631);
    link.runFor(1500 * kMs);
    std::vector<uint8_t> announcement;
    for (auto *x : link.sentBy(0, true))
        if (x->msg.hasAnswer("Printer._ipp._tcp.local. SRV 631 alpha.local.")) announcement = x->bytes;
    ASSERT_FALSE(announcement.empty());
    ASSERT_TRUE(link.claim(n, kRival, PacketBuilder(0, w::kFlagQR | w::kFlagAA)
                                          .a(Section::Answer, "alpha.local.", ipv4(192, 0, 2, 77), 120)
                                          .bytes()));
    link.runFor(5 * kSec);
    ASSERT_EQ(n.hostName(), "alpha-2.local.");
    link.inject(n, endpoint(n.address()), announcement);
    link.runFor(5 * kSec);
    EXPECT_EQ(s.statuses, std::vector<mStatus>{mStatus_NoError});
    // The same bytes from another host are another host's claim.
    ASSERT_TRUE(link.claim(n, kRival, announcement));
    link.runFor(5 * kSec);
    EXPECT_EQ(s.statuses, (std::vector<mStatus>{mStatus_NoError, mStatus_NameConflict, mStatus_NoError}));
}

}  // namespace
