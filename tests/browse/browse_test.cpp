// veskmdns-browse's packet intake, record table and question schedule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet.h"
#include "plan.h"
#include "records.h"
#include "wire/constants.h"
#include "wire/name.h"
#include "wire/writer.h"

namespace browse {
namespace {

using namespace mdns::wire;
using Bytes = std::vector<uint8_t>;

Bytes fromHex(const char *hex) {
    Bytes b;
    for (; hex[0] && hex[1]; hex += 2) b.push_back(uint8_t(std::stoi(std::string(hex, 2), nullptr, 16)));
    return b;
}

domainname name(const char *text) {
    domainname n;
    EXPECT_NE(makeNameFromPresentation(&n, text), nullptr) << text;
    return n;
}

std::string text(const uint8_t *wire) {
    char out[1024];
    formatName(wire, out, sizeof out);
    return out;
}

// python3-zeroconf's unicast reply to a one-shot PTR query for _ipp._tcp
// (ID 0x1234): PTR, then A, TXT, NSEC (with an empty bitmap block) and SRV
// as additional records, all names compressed.
const char *kZeroconfReply =
    "123484000001000100000004045f697070045f746370056c6f63616c00000c0001c00c000c00010000119400"
    "110e4f6666696365205072696e746572c00c067a63686f7374c01600010001000000780004c000020ac02d00"
    "1000010000119400160c72703d6970702f7072696e740874793d4c6162656cc03e002f000100001194000ac0"
    "3e0000000400000008c02d00210001000000780008000000000277c03e";

TEST(Intake, TakesEveryUsefulRecordOfAZeroconfReply) {
    Bytes pkt = fromHex(kZeroconfReply);
    static RecordTable t;
    t = {};
    ASSERT_TRUE(takeResponse(pkt.data(), pkt.size(), 0x1234, t));
    ASSERT_EQ(t.count, 4);  // the NSEC record is not kept
    domainname instance = name("Office Printer._ipp._tcp.local.");
    int ptr = findRecord(t, kTypePTR, name("_ipp._tcp.local.").c);
    ASSERT_GE(ptr, 0);
    EXPECT_EQ(text(t.records[ptr].rdata), "Office\\032Printer._ipp._tcp.local.");
    int srv = findRecord(t, kTypeSRV, instance.c);
    ASSERT_GE(srv, 0);
    EXPECT_EQ(t.records[srv].rdata[4] << 8 | t.records[srv].rdata[5], 631);
    EXPECT_EQ(text(recordTarget(t.records[srv])), "zchost.local.");
    int txt = findRecord(t, kTypeTXT, instance.c);
    ASSERT_GE(txt, 0);
    EXPECT_EQ(std::string((const char *)t.records[txt].rdata, t.records[txt].rdataLen),
              "\x0crp=ipp/print\x08ty=Label");
    int a = findRecord(t, kTypeA, name("zchost.local.").c);
    ASSERT_GE(a, 0);
    EXPECT_EQ(Bytes(t.records[a].rdata, t.records[a].rdata + 4), (Bytes{192, 0, 2, 10}));
    // The same reply again changes nothing.
    EXPECT_FALSE(takeResponse(pkt.data(), pkt.size(), 0x1234, t));
    EXPECT_EQ(t.count, 4);
}

TEST(Intake, IgnoresWholePacketsThatAreNotRepliesToUs) {
    Bytes good = fromHex(kZeroconfReply);
    Bytes otherId = good, query = good, badRcode = good, cut(good.begin(), good.end() - 1);
    otherId[1] = 0x35;
    query[2] = 0x00;      // QR clear
    badRcode[3] = 0x03;   // NXDOMAIN
    const struct { const char *what; Bytes pkt; } cases[] = {
        {"another ID", otherId}, {"a query", query}, {"an error code", badRcode},
        {"cut short", cut}};
    for (const auto &c : cases) {
        static RecordTable t;
        t = {};
        EXPECT_FALSE(takeResponse(c.pkt.data(), c.pkt.size(), 0x1234, t)) << c.what;
        EXPECT_EQ(t.count, 0) << c.what;
    }
}

Bytes reply(uint16_t id, const RecordOut *records, int n) {
    uint8_t buf[1500];
    MessageWriter w(buf, sizeof buf);
    w.begin(id, kFlagQR | kFlagAA);
    for (int i = 0; i < n; i++) EXPECT_TRUE(w.writeRecord(Section::Answer, records[i]));
    return Bytes(buf, buf + w.size());
}

TEST(Intake, GoodbyeRemovesWhatWasHeard) {
    domainname type = name("_ssh._tcp.local."), a = name("A._ssh._tcp.local."),
               b = name("B._ssh._tcp.local.");
    RecordOut ra{type.c, kTypePTR, kClassIN, 4500, RdataKind::Name, nullptr, 0, a.c};
    RecordOut rb{type.c, kTypePTR, kClassIN, 4500, RdataKind::Name, nullptr, 0, b.c};
    static RecordTable t;
    t = {};
    RecordOut both[] = {ra, rb};
    Bytes p1 = reply(7, both, 2);
    ASSERT_TRUE(takeResponse(p1.data(), p1.size(), 7, t));
    ASSERT_EQ(t.count, 2);
    ra.ttl = 0;
    Bytes bye = reply(7, &ra, 1);
    EXPECT_TRUE(takeResponse(bye.data(), bye.size(), 7, t));
    ASSERT_EQ(t.count, 1);
    EXPECT_EQ(text(t.records[0].rdata), "B._ssh._tcp.local.");
}

// A link-local address means a host on the link it was heard on: the same
// address heard on two interfaces is two records, and a goodbye removes only
// the one of its own interface. Other addresses do not depend on it.
TEST(Intake, LinkLocalAddressesKeepTheirInterface) {
    domainname host = name("box.local.");
    const uint8_t linkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t global[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    RecordOut ll{host.c, kTypeAAAA, kClassIN, 120, RdataKind::Raw, linkLocal, 16, nullptr};
    RecordOut gl{host.c, kTypeAAAA, kClassIN, 120, RdataKind::Raw, global, 16, nullptr};
    RecordOut both[] = {ll, gl};
    Bytes p = reply(9, both, 2);
    static RecordTable t;
    t = {};
    Intake eth0, eth1;
    eth0.id = eth1.id = 9;
    eth0.ifIndex = 2;
    eth1.ifIndex = 3;
    ASSERT_TRUE(takeResponse(p.data(), p.size(), eth0, t));
    ASSERT_TRUE(takeResponse(p.data(), p.size(), eth1, t));
    ASSERT_EQ(t.count, 3);  // fe80::1 on each interface, 2001:db8::1 once
    EXPECT_TRUE(isLinkLocal(t.records[0]));
    EXPECT_EQ(t.records[0].ifIndex, 2u);
    EXPECT_FALSE(isLinkLocal(t.records[1]));
    EXPECT_EQ(t.records[2].ifIndex, 3u);
    ll.ttl = 0;
    Bytes bye = reply(9, &ll, 1);
    ASSERT_TRUE(takeResponse(bye.data(), bye.size(), eth0, t));
    ASSERT_EQ(t.count, 2);
    EXPECT_EQ(t.records[1].ifIndex, 3u);
}

// Follow mode: a multicast response counts whatever its ID (RFC 6762 18.1),
// and only the followed name's PTR records are kept, so a busy link cannot
// fill the table with records nobody asked for.
TEST(Intake, FollowKeepsOnlyTheListFromAnyResponse) {
    domainname type = name("_ssh._tcp.local."), other = name("_ipp._tcp.local."),
               a = name("A._ssh._tcp.local."), p = name("P._ipp._tcp.local.");
    domainname box = name("box.local.");
    RecordOut records[] = {
        {type.c, kTypePTR, kClassIN, 4500, RdataKind::Name, nullptr, 0, a.c},
        {other.c, kTypePTR, kClassIN, 4500, RdataKind::Name, nullptr, 0, p.c},
        {a.c, kTypeSRV, kClassIN, 120, RdataKind::Srv, nullptr, 0, box.c, 0, 0, 22}};
    Bytes announcement = reply(0, records, 3);
    Bytes otherId = reply(0x4242, records, 3);
    static RecordTable t;
    t = {};
    Intake heard;
    heard.onlyPtrOwner = type.c;
    ASSERT_TRUE(takeResponse(announcement.data(), announcement.size(), heard, t));
    ASSERT_EQ(t.count, 1);
    EXPECT_EQ(text(t.records[0].rdata), "A._ssh._tcp.local.");
    t = {};
    EXPECT_TRUE(takeResponse(otherId.data(), otherId.size(), heard, t));
    // A unicast reply must still echo our query's ID.
    t = {};
    heard.id = 7;
    EXPECT_FALSE(takeResponse(otherId.data(), otherId.size(), heard, t));
}

TEST(Plan, ResolveAsksForWhatIsStillMissing) {
    Options o;
    o.mode = Mode::Resolve;
    o.instanceName = name("Web._http._tcp.local.");
    domainname host = name("box.local.");
    static RecordTable t;
    t = {};
    Question q[kMaxQuestions];
    ASSERT_EQ(openQuestions(o, t, q, kMaxQuestions), 2);
    EXPECT_EQ(q[0].type, kTypeSRV);
    EXPECT_EQ(q[1].type, kTypeTXT);

    uint8_t srv[6 + 256] = {0, 0, 0, 0, 0, 80};
    size_t hostLen = copyName(srv + 6, host.c);
    addRecord(t, kTypeSRV, o.instanceName.c, srv, 6 + hostLen, false);
    int n = openQuestions(o, t, q, kMaxQuestions);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(q[0].type, kTypeTXT);
    EXPECT_EQ(q[1].type, kTypeA);
    EXPECT_EQ(q[2].type, kTypeAAAA);
    EXPECT_EQ(text(q[2].name), "box.local.");
    EXPECT_FALSE(resolveComplete(o, t));

    const uint8_t empty[] = {0}, v6[16] = {0xfe, 0x80};
    addRecord(t, kTypeTXT, o.instanceName.c, empty, 1, false);
    addRecord(t, kTypeAAAA, host.c, v6, 16, false);  // one family is enough
    EXPECT_EQ(openQuestions(o, t, q, kMaxQuestions), 0);
    EXPECT_TRUE(resolveComplete(o, t));
}

TEST(Plan, RepeatsEachQuestionAtDoublingIntervals) {
    Question open[2] = {};
    copyName(open[0].name, name("_ipp._tcp.local.").c);
    open[0].type = kTypePTR;
    copyName(open[1].name, name("box.local.").c);
    open[1].type = kTypeA;
    static Schedule s;
    s = {};
    Question due[kMaxQuestions];
    Micros next;
    const Micros sec = 1000000;
    EXPECT_EQ(dueQuestions(s, open, 1, 0, due, next), 1);
    EXPECT_EQ(next, 1 * sec);
    EXPECT_EQ(dueQuestions(s, open, 1, sec / 2, due, next), 0);
    // A question that opens later is asked at once, on its own schedule.
    EXPECT_EQ(dueQuestions(s, open, 2, sec / 2, due, next), 1);
    EXPECT_EQ(due[0].type, kTypeA);
    EXPECT_EQ(next, 1 * sec);
    // 1 s, then 2 s, then 4 s after each asking (RFC 6762 5.2).
    const struct { Micros at; int due; Micros next; } steps[] = {
        {1 * sec, 1, 3 * sec / 2}, {3 * sec / 2, 1, 3 * sec}, {3 * sec, 1, 7 * sec / 2},
        {7 * sec / 2, 1, 7 * sec}, {6 * sec, 0, 7 * sec}, {7 * sec, 1, 15 * sec / 2}};
    for (const auto &st : steps) {
        EXPECT_EQ(dueQuestions(s, open, 2, st.at, due, next), st.due) << st.at;
        EXPECT_EQ(next, st.next) << st.at;
    }
    // Followed for long, the interval stops growing at an hour.
    Micros at = 7 * sec;
    for (int i = 0; i < 20; i++) {
        dueQuestions(s, open, 1, at, due, next);
        at = next;
    }
    EXPECT_EQ(dueQuestions(s, open, 1, at, due, next), 1);
    EXPECT_EQ(next - at, 3600 * sec);
}

}  // namespace
}  // namespace browse
