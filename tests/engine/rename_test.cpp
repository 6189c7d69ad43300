// The names tried after a conflict: the lowest free number first, then a
// number drawn from a window of free numbers that widens with each further
// conflict; names other responders claimed while we probed are skipped, and
// a chosen name claimed before our first probe of it is changed at once;
// host names and instance names seen claimed are kept apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "engine/claims.h"
#include "link.h"

using namespace fakes;
using mdns::wire::Section;
namespace w = mdns::wire;

namespace {

const mdns::Endpoint kRival = endpoint(ipv4(192, 0, 2, 77));

std::string instance(int n) { return n < 2 ? "Printer._ipp._tcp.local." : "Printer (" + std::to_string(n) + ")._ipp._tcp.local."; }

struct Host : SettledHost {
    // A rival's announcement of the instance names numbered ns.
    void announce(std::initializer_list<int> ns) {
        PacketBuilder b(0, w::kFlagQR | w::kFlagAA);
        for (int n : ns) b.srv(Section::Answer, instance(n).c_str(), 9, "rival.local.", 120);
        link.inject(*node, kRival, b.bytes());
    }
    // The same for a name we have won: the announcement sends it back to
    // probing (RFC 6762 9), and the same records then defend it.
    void claim(std::initializer_list<int> ns) {
        PacketBuilder b(0, w::kFlagQR | w::kFlagAA);
        for (int n : ns) b.srv(Section::Answer, instance(n).c_str(), 9, "rival.local.", 120);
        ASSERT_TRUE(link.claim(*node, kRival, b.bytes()));
    }
    // A rival's probe, with data later than ours (it wins a tie-break).
    void probeFor(int n) {
        PacketBuilder b;
        b.question(instance(n).c_str(), w::kTypeANY, true);
        b.srv(Section::Authority, instance(n).c_str(), 9000, "rival.local.", 120);
        link.inject(*node, kRival, b.bytes());
    }
    bool windowAsked(uint32_t size) const {
        auto &r = link.random.ranges;
        return std::find(r.begin(), r.end(), std::make_pair(0u, size - 1)) != r.end();
    }
    // The instance names our probes asked for, in order.
    std::vector<std::string> probed() const {
        std::vector<std::string> v;
        for (auto *x : link.sentBy(0))
            if (!x->msg.isResponse() && !x->msg.authority.empty())
                for (auto &q : x->msg.questions)
                    if (q.unicastResponse && q.name.find("_ipp") != std::string::npos) v.push_back(q.name);
        return v;
    }
};

TEST(Renames, FreeNamesFromAWideningWindow) {
    Host h;
    // First rename: the lowest free number.
    h.claim({1});
    EXPECT_EQ(h.printer->name(), instance(2));
    h.link.runFor(10 * kMs);  // its first probe is out: it takes part
    // While it probes, a probe claims (3), an answer (4); a goodbye, a
    // reverse-mapping PTR and unnumbered names claim nothing that matters.
    h.probeFor(3);
    h.announce({4});
    PacketBuilder other(0, w::kFlagQR | w::kFlagAA);
    other.srv(Section::Answer, instance(5).c_str(), 9, "rival.local.", 0);
    other.ptr(Section::Answer, "6.2.0.192.in-addr.arpa.", "Printer (6).local.", 120);
    h.link.inject(*h.node, kRival, other.bytes());
    // Second conflict: a window of 8 free numbers (2, 3 and 4 are taken,
    // so 5 to 12); the draw skips one of them.
    h.link.random.push(1);
    h.announce({2});
    EXPECT_TRUE(h.windowAsked(8));
    EXPECT_EQ(h.printer->name(), instance(6));
    // Third: 32; drawn at the start of the window, the lowest free.
    h.link.runFor(100 * kMs);
    h.announce({6});
    EXPECT_TRUE(h.windowAsked(32));
    EXPECT_EQ(h.printer->name(), instance(5));
    h.link.runFor(5 * kSec);
    EXPECT_EQ(h.printer->statuses, (std::vector<mStatus>{mStatus_NoError, mStatus_NameConflict, mStatus_NameConflict,
                                                   mStatus_NameConflict, mStatus_NoError}));
    EXPECT_EQ(h.printer->name(), instance(5));
}

TEST(Renames, ANameClaimedBeforeOurFirstProbeIsChangedAtOnce) {
    // A crowd that lost "Printer" picks "Printer (2)" all at once; the one
    // whose first probe comes later sees it claimed and takes another free
    // name before it probes: no round lost, no conflict, no tie-break.
    Host h;
    h.link.random.push(0);    // the name won is probed again at once
    h.link.random.push(200);  // our first probe of the new name waits 200 ms
    h.claim({1});
    ASSERT_EQ(h.printer->name(), instance(2));
    h.link.runFor(50 * kMs);
    h.probeFor(2);  // a rival's later data: we would lose a tie-break
    h.link.runFor(5 * kSec);
    EXPECT_EQ(h.printer->name(), instance(3));
    // The name won, probed again after the claim; then the third.
    EXPECT_EQ(h.probed(), (std::vector<std::string>{instance(1), instance(1), instance(3)}));
    EXPECT_EQ(h.printer->statuses, (std::vector<mStatus>{mStatus_NoError, mStatus_NameConflict, mStatus_NoError}));
}

TEST(Renames, ClaimsOfEveryNameKeepTheChoiceBounded) {
    // A rival claims 3,000 numbered names while we probe (3) to (3002),
    // then our name: the
    // table holds the latest claims only, so the choice costs no more
    // whatever was claimed, and skips those; the older claims have given way.
    Host h;
    h.claim({1});
    h.link.runFor(10 * kMs);
    for (int n = 3; n < 3003; n += 50) {
        PacketBuilder b(0, w::kFlagQR | w::kFlagAA);
        for (int k = n; k < n + 50; k++) b.srv(Section::Answer, instance(k).c_str(), 9, "r.local.", 120);
        h.link.inject(*h.node, kRival, b.bytes());
    }
    // The second conflict draws from a window of 8: the last of them. The
    // ring holds (2), just lost, and the 255 latest claims: 3 to 2747 are
    // free again.
    h.link.random.push(7);
    h.announce({2});
    EXPECT_TRUE(h.windowAsked(8));
    EXPECT_EQ(h.printer->name(), instance(10));
}

TEST(Renames, TheWindowWidensPastTheTableOfClaims) {
    // Each further conflict widens the window fourfold, past the 256 claims
    // the table holds: a crowd larger than the table spreads over more names
    // than it has members all the same. Drawn at the end of each window, the
    // number skips the names lost before it (2, 10, 35, ...).
    Host h;
    h.claim({1});
    ASSERT_EQ(h.printer->name(), instance(2));
    struct Step { uint32_t window; int number; } steps[] = {
        {8, 10}, {32, 35}, {128, 132}, {512, 517}, {2048, 2054}, {8192, 8199}, {32768, 32776}, {32768, 32777},
    };
    int current = 2;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.window);
        h.link.runFor(10 * kMs);  // the first probe of the name is out
        h.link.random.push(st.window - 1);
        h.announce({current});
        EXPECT_TRUE(h.windowAsked(st.window));
        EXPECT_EQ(h.printer->name(), instance(st.number));
        current = st.number;
    }
}

TEST(Renames, HostAndInstanceNamesClaimedAreKeptApart) {
    // A rival's probe claims "alpha-3" while our host probes "alpha-2";
    // then 300 instance names are claimed. Those fill a table of their own:
    // the host's next rename still skips "alpha-3".
    Host h;
    ASSERT_TRUE(h.link.claim(*h.node, kRival, PacketBuilder(0, w::kFlagQR | w::kFlagAA).a(Section::Answer, "alpha.local.", ipv4(192, 0, 2, 77), 120).bytes()));
    ASSERT_EQ(h.node->hostName(), "alpha-2.local.");
    h.link.runFor(10 * kMs);
    h.link.inject(*h.node, kRival, PacketBuilder().question("alpha-3.local.", w::kTypeANY, true).a(Section::Authority, "alpha-3.local.", ipv4(192, 0, 2, 77), 120).bytes());
    for (int n = 3; n < 303; n += 50) {
        PacketBuilder b(0, w::kFlagQR | w::kFlagAA);
        for (int k = n; k < n + 50; k++) b.srv(Section::Answer, instance(k).c_str(), 9, "r.local.", 120);
        h.link.inject(*h.node, kRival, b.bytes());
    }
    h.link.inject(*h.node, kRival, PacketBuilder(0, w::kFlagQR | w::kFlagAA).a(Section::Answer, "alpha-2.local.", ipv4(192, 0, 2, 77), 120).bytes());
    EXPECT_EQ(h.node->hostName(), "alpha-4.local.");
}

}  // namespace

// A record of the root name (a crafted packet may carry one) is noted and
// looked up without reading past its one byte; the heap copy lets a
// sanitizer build see any read beyond it.
TEST(ClaimedNames, RootNameReadsOnlyItself) {
    mdns::ClaimedNames claims;
    std::unique_ptr<uint8_t[]> root(new uint8_t[1]{0});
    claims.note(root.get());
    EXPECT_TRUE(claims.has(root.get()));
    const uint8_t other[] = "\1a\5local";
    EXPECT_FALSE(claims.has(other));
}
