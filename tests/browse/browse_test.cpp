// veskmdns-browse's packet intake, record table, question schedule, source
// check and escaping.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "escape.h"
#include "packet.h"
#include "plan.h"
#include "records.h"
#include "transport.h"
#include "wire/constants.h"
#include "wire/name.h"
#include "wire/writer.h"

namespace browse {
namespace {

using namespace mdns::wire;
using Bytes = std::vector<uint8_t>;
// Micros counts microseconds, so expressions such as 3 * kSec / 2 and kSec / 100 stay exact
// integers.
constexpr Micros kSec = 1000000;

// Each pass takes two digits, so "1234" gives 0x12, 0x34. The condition tests both characters, so
// an odd last digit is dropped without notice instead of being read together with the terminator.
Bytes fromHex(const char *hex) {
    Bytes b;
    for (; hex[0] && hex[1]; hex += 2) b.push_back(uint8_t(std::stoi(std::string(hex, 2), nullptr, 16)));
    return b;
}

// The check is an EXPECT because the ASSERT macros return without a value and cannot stand in a
// function that returns one. A name that does not parse therefore marks the test as failed, but
// the test goes on with whatever n holds.
domainname name(const char *text) {
    domainname n;
    EXPECT_NE(makeNameFromPresentation(&n, text), nullptr) << text;
    return n;
}

// The result is the escaped presentation form, which is why expected names in these tests spell a
// space as \032.
std::string text(const uint8_t *wire) {
    char out[1024];
    formatName(wire, out, sizeof out);
    return out;
}

Options browsing(const char *type, bool resolveAll = false) {
    Options o;
    o.mode = Mode::Browse;
    o.typeName = name(type);
    o.resolveAll = resolveAll;
    return o;
}

// The type is read out of the instance name by stepping over its first label: one length byte plus
// the bytes it counts. For "P._ipp._tcp.local." c[0] is 1, so the type starts at offset 2. The
// instance must have at least one label before its type.
Options resolving(const char *instance) {
    Options o;
    o.mode = Mode::Resolve;
    o.instanceName = name(instance);
    const uint8_t *type = o.instanceName.c + 1 + o.instanceName.c[0];
    copyName(o.typeName.c, type);
    return o;
}

// The ID is wider than the 16 bits of a DNS header so that -1 can mean a multicast response, for
// which no ID is expected; any other value must match the packet's. Interface index 0 is used
// where the test does not depend on the interface.
Intake replyTo(int32_t id, uint32_t ifIndex = 0) {
    Intake in;
    in.id = id;
    in.ifIndex = ifIndex;
    return in;
}

// python3-zeroconf's unicast reply to a one-shot PTR query for _ipp._tcp
// (ID 0x1234): PTR, then A, TXT, NSEC (with an empty bitmap block) and SRV
// as additional records, all names compressed.
const char *kZeroconfReply =
    "123484000001000100000004045f697070045f746370056c6f63616c00000c0001c00c000c00010000119400"
    "110e4f6666696365205072696e746572c00c067a63686f7374c01600010001000000780004c000020ac02d00"
    "1000010000119400160c72703d6970702f7072696e740874793d4c6162656cc03e002f000100001194000ac0"
    "3e0000000400000008c02d00210001000000780008000000000277c03e";

// The A record comes before the SRV record that names its host: it is kept
// all the same.
TEST(Intake, TakesEveryUsefulRecordOfAZeroconfReply) {
    Bytes pkt = fromHex(kZeroconfReply);
    // With resolveAll set, the browse also wants the SRV, TXT and address records behind each
    // instance; without it only the PTR record would be kept and the count of 4 below would fail.
    Options o = browsing("_ipp._tcp.local.", true);
    static RecordTable t;
    // The table is static and outlives the test body, so it has to be emptied here. Otherwise a
    // repeated run in the same process would find the old records and report Refreshed where Added
    // is expected.
    t = {};
    ASSERT_EQ(takeResponse(pkt.data(), pkt.size(), replyTo(0x1234), o, t, 0), Change::Added);
    ASSERT_EQ(t.count, 4);  // the NSEC record is not kept
    domainname instance = name("Office Printer._ipp._tcp.local.");
    int ptr = findRecord(t, kTypePTR, name("_ipp._tcp.local.").c);
    ASSERT_GE(ptr, 0);
    EXPECT_EQ(text(t.records[ptr].rdata), "Office\\032Printer._ipp._tcp.local.");
    EXPECT_EQ(t.records[ptr].ttl, 4500u);
    int srv = findRecord(t, kTypeSRV, instance.c);
    ASSERT_GE(srv, 0);
    // SRV data starts with priority, weight and port, two bytes each in network order, and the
    // target name follows at offset 6. Bytes 4 and 5 are 0x02 and 0x77, and 2 * 256 + 119 is 631.
    EXPECT_EQ(t.records[srv].rdata[4] << 8 | t.records[srv].rdata[5], 631);
    EXPECT_EQ(text(recordTarget(t.records[srv])), "zchost.local.");
    int txt = findRecord(t, kTypeTXT, instance.c);
    ASSERT_GE(txt, 0);
    // TXT data is compared raw, length bytes included: 0x0c counts the 12 characters of
    // "rp=ipp/print" and 0x08 the 8 of "ty=Label".
    EXPECT_EQ(std::string((const char *)t.records[txt].rdata, t.records[txt].rdataLen),
              "\x0crp=ipp/print\x08ty=Label");
    int a = findRecord(t, kTypeA, name("zchost.local.").c);
    ASSERT_GE(a, 0);
    EXPECT_EQ(Bytes(t.records[a].rdata, t.records[a].rdata + 4), (Bytes{192, 0, 2, 10}));
    // The record was heard at time 0 with a TTL of 0x78, 120 s. The second reception below, at 7
    // s, moves the expiry to 7 + 120 = 127 s without adding a record.
    EXPECT_EQ(expiryOf(t.records[a]), 120 * kSec);
    // The same reply again adds nothing; it starts the TTLs anew.
    EXPECT_EQ(takeResponse(pkt.data(), pkt.size(), replyTo(0x1234), o, t, 7 * kSec),
              Change::Refreshed);
    EXPECT_EQ(t.count, 4);
    EXPECT_EQ(expiryOf(t.records[a]), 127 * kSec);
}

TEST(Intake, IgnoresWholePacketsThatAreNotRepliesToUs) {
    Bytes good = fromHex(kZeroconfReply);
    // The cut packet loses only the last byte, which belongs to the target of the final SRV
    // record. The records before it are intact, so the expected count of 0 shows that a packet is
    // either read to its end or leaves nothing in the table.
    Bytes otherId = good, query = good, badRcode = good, cut(good.begin(), good.end() - 1);
    otherId[1] = 0x35;
    query[2] = 0x00;      // QR clear
    badRcode[3] = 0x03;   // NXDOMAIN
    const struct { const char *what; Bytes pkt; } cases[] = {
        {"another ID", otherId}, {"a query", query}, {"an error code", badRcode},
        {"cut short", cut}};
    Options o = browsing("_ipp._tcp.local.", true);
    for (const auto &c : cases) {
        static RecordTable t;
        // A static local is initialised once, not on each pass of the loop, so this assignment is
        // what gives every case an empty table.
        t = {};
        EXPECT_EQ(takeResponse(c.pkt.data(), c.pkt.size(), replyTo(0x1234), o, t, 0),
                  Change::None)
            << c.what;
        EXPECT_EQ(t.count, 0) << c.what;
    }
}

// All records go into the Answer section, in the order given, and the header carries the response
// and authoritative bits. The bytes are copied out, so a caller may change a record afterwards
// without touching a packet already built. A record that does not fit in the buffer fails the
// test; the flood of 256 records below needs the large size.
Bytes reply(uint16_t id, const RecordOut *records, int n) {
    uint8_t buf[9000];
    MessageWriter w(buf, sizeof buf);
    w.begin(id, kFlagQR | kFlagAA);
    for (int i = 0; i < n; i++) EXPECT_TRUE(w.writeRecord(Section::Answer, records[i]));
    return Bytes(buf, buf + w.size());
}

// A response carries whatever its sender likes; a run keeps only the records
// of what it looks for, so the rest takes no room in its table.
TEST(Intake, KeepsOnlyWhatTheRunLooksFor) {
    domainname services = name("_services._dns-sd._udp.local."), ipp = name("_ipp._tcp.local."),
               ssh = name("_ssh._tcp.local."), p = name("P._ipp._tcp.local."),
               q = name("Q._ipp._tcp.local."), s = name("S._ssh._tcp.local."),
               box = name("box.local."), other = name("other.local.");
    // The octal escape \3 ends at the letter a, so the text is one length byte and "a=1". The
    // records give its length as 4, which leaves out the terminating zero of the literal.
    const uint8_t v4[4] = {192, 0, 2, 7}, txt[] = "\3a=1";
    // The order runs backwards along the chain from PTR to SRV to address, so a record arrives
    // before the one that makes it wanted. Q has an SRV record of the browsed type, but no PTR
    // record here names it, so neither it nor the address of other.local may be kept, even with
    // -a.
    RecordOut records[] = {
        {box.c, kTypeA, kClassIN, 120, RdataKind::Raw, v4, 4},
        {other.c, kTypeA, kClassIN, 120, RdataKind::Raw, v4, 4},
        {p.c, kTypeSRV, kClassIN, 120, RdataKind::Srv, nullptr, 0, box.c, 0, 0, 631},
        {q.c, kTypeSRV, kClassIN, 120, RdataKind::Srv, nullptr, 0, other.c, 0, 0, 631},
        {p.c, kTypeTXT, kClassIN, 4500, RdataKind::Raw, txt, 4},
        {ipp.c, kTypePTR, kClassIN, 4500, RdataKind::Name, nullptr, 0, p.c},
        {ssh.c, kTypePTR, kClassIN, 4500, RdataKind::Name, nullptr, 0, s.c},
        {services.c, kTypePTR, kClassIN, 4500, RdataKind::Name, nullptr, 0, ipp.c},
    };
    Bytes pkt = reply(0, records, 8);
    // Left at its defaults, Options asks for the list of service types, so only the
    // _services._dns-sd._udp PTR record counts.
    Options types;
    const struct { const char *what; Options opts; std::vector<std::string> kept; } cases[] = {
        {"types", types, {"PTR _services._dns-sd._udp.local."}},
        {"a browse", browsing("_ipp._tcp.local."), {"PTR _ipp._tcp.local."}},
        {"a browse with -a", browsing("_ipp._tcp.local.", true),
         {"A box.local.", "SRV P._ipp._tcp.local.", "TXT P._ipp._tcp.local.",
          "PTR _ipp._tcp.local."}},
        {"a resolve", resolving("P._ipp._tcp.local."),
         {"A box.local.", "SRV P._ipp._tcp.local.", "TXT P._ipp._tcp.local."}},
    };
    for (const auto &c : cases) {
        static RecordTable t;
        t = {};
        takeResponse(pkt.data(), pkt.size(), replyTo(-1), c.opts, t, 0);
        std::vector<std::string> kept;
        for (int i = 0; i < t.count; i++) {
            // Anything that is not A, SRV or TXT is labelled PTR, so a record of an unexpected
            // type still shows up as a mismatch in the list and is not lost.
            const char *type = t.records[i].type == kTypeA     ? "A "
                               : t.records[i].type == kTypeSRV ? "SRV "
                               : t.records[i].type == kTypeTXT ? "TXT "
                                                               : "PTR ";
            kept.push_back(type + text(t.records[i].name));
        }
        // Both lists are sorted before they are compared, so the test fixes which records are kept
        // but not their order in the table.
        std::sort(kept.begin(), kept.end());
        std::vector<std::string> expected = c.kept;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(kept, expected) << c.what;
    }
}

// A multicast response counts whatever its ID (RFC 6762 18.1); a unicast
// reply must echo our query's.
TEST(Intake, MulticastResponsesCountWhateverTheirId) {
    domainname type = name("_ssh._tcp.local."), a = name("A._ssh._tcp.local.");
    RecordOut ptr{type.c, kTypePTR, kClassIN, 4500, RdataKind::Name, nullptr, 0, a.c};
    Bytes pkt = reply(0x4242, &ptr, 1);
    Options o = browsing("_ssh._tcp.local.");
    static RecordTable t;
    t = {};
    // The packet's ID is 0x4242 and the query's is 7, so the unicast reading is refused. The same
    // table is then used for the multicast reading: Added, not Refreshed, also proves that the
    // refused packet left nothing behind.
    EXPECT_EQ(takeResponse(pkt.data(), pkt.size(), replyTo(7), o, t, 0), Change::None);
    EXPECT_EQ(takeResponse(pkt.data(), pkt.size(), replyTo(-1), o, t, 0), Change::Added);
}

// RFC 6762 10.1: a goodbye leaves the record one more second, in which its
// responder may still answer for it; then it is gone.
TEST(Table, GoodbyeEndsARecordOneSecondLater) {
    domainname type = name("_ssh._tcp.local."), a = name("A._ssh._tcp.local."),
               b = name("B._ssh._tcp.local.");
    RecordOut ra{type.c, kTypePTR, kClassIN, 4500, RdataKind::Name, nullptr, 0, a.c};
    RecordOut rb{type.c, kTypePTR, kClassIN, 4500, RdataKind::Name, nullptr, 0, b.c};
    Options o = browsing("_ssh._tcp.local.");
    static RecordTable t;
    t = {};
    RecordOut both[] = {ra, rb};
    Bytes hello = reply(7, both, 2);
    ASSERT_EQ(takeResponse(hello.data(), hello.size(), replyTo(7), o, t, 0), Change::Added);
    // A TTL of 0 is what makes a record a goodbye; name, type and data must stay the same for it
    // to match the record that is held.
    ra.ttl = 0;
    Bytes bye = reply(7, &ra, 1);
    EXPECT_EQ(takeResponse(bye.data(), bye.size(), replyTo(7), o, t, 10 * kSec),
              Change::Refreshed);
    EXPECT_EQ(nextExpiry(t), 11 * kSec);
    // The moment of expiry is inclusive: one microsecond before 11 s the record is still held, and
    // at exactly 11 s it is removed.
    EXPECT_EQ(expireRecords(t, 11 * kSec - 1), 0);
    ASSERT_EQ(t.count, 2);
    EXPECT_EQ(expireRecords(t, 11 * kSec), 1);
    ASSERT_EQ(t.count, 1);
    EXPECT_EQ(text(t.records[0].rdata), "B._ssh._tcp.local.");
    // A goodbye of what is not held adds nothing; one answered within the
    // second keeps the record.
    EXPECT_EQ(takeResponse(bye.data(), bye.size(), replyTo(7), o, t, 12 * kSec), Change::None);
    // The TTL is switched to 0 for the goodbye and back to 4500 for the answer; each packet is a
    // finished copy, so the two do not affect each other.
    rb.ttl = 0;
    Bytes byeB = reply(7, &rb, 1);
    rb.ttl = 4500;
    Bytes answerB = reply(7, &rb, 1);
    takeResponse(byeB.data(), byeB.size(), replyTo(7), o, t, 20 * kSec);
    // The goodbye at 20 s would end B at 21 s. This answer at 20.5 s replaces that expiry with
    // 20.5 + 4500 = 4520.5 s, so nothing is removed at 30 s.
    takeResponse(answerB.data(), answerB.size(), replyTo(7), o, t, 20 * kSec + kSec / 2);
    EXPECT_EQ(expireRecords(t, 30 * kSec), 0);
    EXPECT_EQ(nextExpiry(t), 4520 * kSec + kSec / 2);
}

// An attacker's packet of 256 junk instances with a TTL of 1 s, and
// then the real printer. The printer is kept at once, and the junk is gone
// a second later.
TEST(Table, JunkFloodNeitherKeepsOutNorOutlivesTheRealRecord) {
    domainname type = name("_ipp._tcp.local."), printer = name("Office Printer._ipp._tcp.local.");
    // The vector gets its full size at once because each entry of flood keeps a pointer into one
    // of its names. Growing it with push_back could move the names and leave those pointers
    // dangling.
    std::vector<domainname> junk(256);
    std::vector<RecordOut> flood;
    for (int i = 0; i < 256; i++) {
        char text[32];
        snprintf(text, sizeof text, "junk%d._ipp._tcp.local.", i);
        junk[i] = name(text);
        flood.push_back({type.c, kTypePTR, kClassIN, 1, RdataKind::Name, nullptr, 0, junk[i].c});
    }
    RecordOut real{type.c, kTypePTR, kClassIN, 4500, RdataKind::Name, nullptr, 0, printer.c};
    Bytes junkPacket = reply(0, flood.data(), 256), printerPacket = reply(0, &real, 1);
    Options o = browsing("_ipp._tcp.local.");
    static RecordTable t;
    t = {};
    takeResponse(junkPacket.data(), junkPacket.size(), replyTo(-1), o, t, 0);
    // The 256 records share one owner name, so they are held to the share of a single name, and
    // the flag records that some found no room.
    EXPECT_EQ(t.count, kMaxRecordsPerName);
    EXPECT_TRUE(t.overflowed);
    EXPECT_EQ(takeResponse(printerPacket.data(), printerPacket.size(), replyTo(-1), o, t,
                           kSec / 10),
              Change::Added);
    bool listed = false;
    for (int i = 0; i < t.count; i++) listed |= sameName(t.records[i].rdata, printer.c);
    EXPECT_TRUE(listed);
    // More of the junk pushes out junk, never the printer.
    takeResponse(junkPacket.data(), junkPacket.size(), replyTo(-1), o, t, kSec / 5);
    // The junk repeated at 0.2 s with a TTL of 1 s lasts until 1.2 s at the latest, so all of it
    // goes here. It is one short of the full share because the printer, good until 4500.1 s, holds
    // the remaining place.
    EXPECT_EQ(expireRecords(t, kSec + kSec / 5), kMaxRecordsPerName - 1);
    ASSERT_EQ(t.count, 1);
    EXPECT_EQ(text(t.records[0].rdata), "Office\\032Printer._ipp._tcp.local.");
}

// Which record makes room when a name has its share or the table is full.
TEST(Table, RoomGoesToWhatLivesLonger) {
    // One batch of records with the same owner and TTL. The nth arrives at at + n * step, so a
    // step of 0 makes them all expire at the same moment.
    struct Fill {
        const char *owner;
        uint32_t ttl;
        Micros at;     // the first record's arrival
        int count;
        Micros step;   // between arrivals
    };
    // The counts 127, 64 and 128 suit a share of 128 records per name and a table of 256; if those
    // limits change, these rows must change too. In the row about the first to expire, fill 0
    // arrives from 0 s on and lives 10 s, so it ends between 10 and 10.63 s, while fill 1 arrives
    // at 1 s with a TTL of 5 s and ends at 6 s. The first record of fill 1 goes, though it was
    // heard later.
    const struct {
        const char *what;
        std::vector<Fill> fills;
        Fill newcomer;
        Change expected;
        const char *pushedOut;  // "owner#n", the nth record of that fill; "" for none
    } cases[] = {
        {"a name's share: its soonest-expiring record goes",
         {{"_ipp._tcp.local.", 4500, 0, 1, 0}, {"_ipp._tcp.local.", 1, 0, 127, 0}},
         {"_ipp._tcp.local.", 4500, kSec / 2, 1, 0}, Change::Added, "1#0"},
        {"a name's share: a newcomer that would expire first is dropped",
         {{"_ipp._tcp.local.", 4500, 0, kMaxRecordsPerName, 0}},
         {"_ipp._tcp.local.", 1, 0, 1, 0}, Change::None, ""},
        {"a name's share: of records that expire alike the oldest goes",
         {{"_ipp._tcp.local.", 120, 0, kMaxRecordsPerName, 0}},
         {"_ipp._tcp.local.", 120, 0, 1, 0}, Change::Added, "0#0"},
        {"a name's share: the first to expire goes, not the first heard",
         {{"_ipp._tcp.local.", 10, 0, 64, kSec / 100}, {"_ipp._tcp.local.", 5, kSec, 64, 0}},
         {"_ipp._tcp.local.", 120, 2 * kSec, 1, 0}, Change::Added, "1#0"},
        {"another name's flood leaves the rest of the table",
         {{"_ipp._tcp.local.", 4500, 0, 200, 0}},
         {"box.local.", 120, kSec, 1, 0}, Change::Added, ""},
        {"a full table: the soonest-expiring of any name goes",
         {{"a.local.", 4500, 0, kMaxRecordsPerName, 0}, {"b.local.", 4500, 0, 127, 0},
          {"c.local.", 120, 0, 1, 0}},
         {"d.local.", 4500, 0, 1, 0}, Change::Added, "2#0"},
        {"a full table: a newcomer that would expire first is dropped",
         {{"a.local.", 4500, 0, kMaxRecordsPerName, 0}, {"b.local.", 4500, 0, 128, 0}},
         {"d.local.", 120, 0, 1, 0}, Change::None, ""},
    };
    for (const auto &c : cases) {
        static RecordTable t;
        t = {};
        // Each record's data is a name that says which fill it belongs to.
        auto target = [](int fill, int n) {
            // The data differs for each pair, for example "f1n0.x." for fill 1, record 0. Equal
            // data would make addRecord refresh a held record and the fills would not reach their
            // counts.
            char text[32];
            snprintf(text, sizeof text, "f%dn%d.x.", fill, n);
            return name(text);
        };
        for (size_t f = 0; f < c.fills.size(); f++) {
            const Fill &fill = c.fills[f];
            domainname owner = name(fill.owner);
            for (int n = 0; n < fill.count; n++) {
                domainname data = target(int(f), n);
                addRecord(t, kTypePTR, owner.c, data.c, nameLength(data.c), fill.ttl,
                          fill.at + n * fill.step);
            }
        }
        // Counted after the fills, since a fill may leave fewer records than it offers: the 200
        // records under one name are cut to that name's share.
        int before = t.count;
        // No row has a fill numbered 99, so the newcomer's data cannot equal that of a record
        // already held.
        domainname owner = name(c.newcomer.owner), data = target(99, 0);
        EXPECT_EQ(addRecord(t, kTypePTR, owner.c, data.c, nameLength(data.c), c.newcomer.ttl,
                            c.newcomer.at),
                  c.expected)
            << c.what;
        auto held = [&](const domainname &d) {
            for (int i = 0; i < t.count; i++)
                if (sameName(t.records[i].rdata, d.c)) return true;
            return false;
        };
        EXPECT_EQ(held(data), c.expected == Change::Added) << c.what;
        std::string out = c.pushedOut;
        if (!out.empty()) {
            // "1#0" is read as fill 1, record 0. The fill is a single digit, so this notation
            // reaches no further than fill 9.
            int fill = out[0] - '0', n = std::stoi(out.substr(2));
            EXPECT_FALSE(held(target(fill, n))) << c.what;
            // Making room is one for one: the newcomer takes the place of exactly one record, so
            // the count stays as it was.
            EXPECT_EQ(t.count, before) << c.what;
        } else {
            EXPECT_EQ(t.count, before + (c.expected == Change::Added)) << c.what;
        }
    }
}

// A link-local address means a host on the link it was heard on: the same
// address heard on two interfaces is two records, and a goodbye ends only
// the one of its own interface. Other addresses do not depend on it.
TEST(Intake, LinkLocalAddressesKeepTheirInterface) {
    domainname host = name("box.local."), instance = name("X._ssh._tcp.local.");
    const uint8_t linkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t global[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    RecordOut srv{instance.c, kTypeSRV, kClassIN, 120, RdataKind::Srv, nullptr, 0, host.c, 0, 0, 22};
    RecordOut ll{host.c, kTypeAAAA, kClassIN, 120, RdataKind::Raw, linkLocal, 16, nullptr};
    RecordOut gl{host.c, kTypeAAAA, kClassIN, 120, RdataKind::Raw, global, 16, nullptr};
    // This order fixes the indexes checked below. The first packet, on interface 2, fills places 0
    // to 2 with the SRV, link-local and global records. The second, on interface 3, adds only its
    // link-local address, at place 3, since the other two are already held.
    RecordOut all[] = {srv, ll, gl};
    Bytes p = reply(9, all, 3);
    Options o = resolving("X._ssh._tcp.local.");
    static RecordTable t;
    t = {};
    ASSERT_EQ(takeResponse(p.data(), p.size(), replyTo(9, 2), o, t, 0), Change::Added);
    ASSERT_EQ(takeResponse(p.data(), p.size(), replyTo(9, 3), o, t, 0), Change::Added);
    ASSERT_EQ(t.count, 4);  // SRV, fe80::1 on each interface, 2001:db8::1 once
    EXPECT_TRUE(isLinkLocal(t.records[1]));
    EXPECT_EQ(t.records[1].ifIndex, 2u);
    EXPECT_FALSE(isLinkLocal(t.records[2]));
    EXPECT_EQ(t.records[3].ifIndex, 3u);
    ll.ttl = 0;
    Bytes bye = reply(9, &ll, 1);
    // The goodbye is heard on interface 2 alone, so it shortens the record at place 1 and leaves
    // its twin on interface 3 untouched.
    ASSERT_EQ(takeResponse(bye.data(), bye.size(), replyTo(9, 2), o, t, kSec), Change::Refreshed);
    EXPECT_EQ(expireRecords(t, 2 * kSec), 1);
    ASSERT_EQ(t.count, 3);
    // Removal keeps the order of the remaining records, so the one from interface 3 moves from
    // place 3 to place 2.
    EXPECT_EQ(t.records[2].ifIndex, 3u);
}

TEST(Plan, ResolveAsksForWhatIsStillMissing) {
    Options o = resolving("Web._http._tcp.local.");
    domainname host = name("box.local.");
    static RecordTable t;
    t = {};
    Question q[kMaxQuestions];
    // With nothing known there are only the SRV and TXT questions: the address questions need the
    // host name, which comes from the SRV record.
    ASSERT_EQ(openQuestions(o, t, q, kMaxQuestions), 2);
    EXPECT_EQ(q[0].type, kTypeSRV);
    EXPECT_EQ(q[1].type, kTypeTXT);

    // Priority and weight are 0 and the port is 80; the target name is copied in behind these six
    // bytes, so the data length is 6 plus the length of the name.
    uint8_t srv[6 + 256] = {0, 0, 0, 0, 0, 80};
    size_t hostLen = copyName(srv + 6, host.c);
    addRecord(t, kTypeSRV, o.instanceName.c, srv, 6 + hostLen, 120, 0);
    int n = openQuestions(o, t, q, kMaxQuestions);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(q[0].type, kTypeTXT);
    EXPECT_EQ(q[1].type, kTypeA);
    EXPECT_EQ(q[2].type, kTypeAAAA);
    EXPECT_EQ(text(q[2].name), "box.local.");
    EXPECT_FALSE(resolveComplete(o, t));

    // A service without attributes has TXT data of a single zero length byte. It counts as an
    // answer, so the TXT question closes.
    const uint8_t empty[] = {0}, v6[16] = {0xfe, 0x80};
    addRecord(t, kTypeTXT, o.instanceName.c, empty, 1, 4500, 0);
    addRecord(t, kTypeAAAA, host.c, v6, 16, 120, 0);  // one family is enough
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
    // This table is never filled, so no record brings a repeat forward and the doubling intervals
    // alone decide when a question is due.
    static RecordTable none;
    Question due[kMaxQuestions];
    Micros next;
    const Micros sec = kSec;
    EXPECT_EQ(dueQuestions(s, open, 1, none, 0, due, next), 1);
    EXPECT_EQ(next, 1 * sec);
    EXPECT_EQ(dueQuestions(s, open, 1, none, sec / 2, due, next), 0);
    // A question that opens later is asked at once, on its own schedule.
    EXPECT_EQ(dueQuestions(s, open, 2, none, sec / 2, due, next), 1);
    // Due questions are packed from the front of the array: the A question is second in open but
    // first in due. The next time is still 1 s because the PTR question, asked at 0 s, comes
    // before the A question's repeat at 1.5 s.
    EXPECT_EQ(due[0].type, kTypeA);
    EXPECT_EQ(next, 1 * sec);
    // 1 s, then 2 s, then 4 s after each asking (RFC 6762 5.2).
    const struct { Micros at; int due; Micros next; } steps[] = {
        {1 * sec, 1, 3 * sec / 2}, {3 * sec / 2, 1, 3 * sec}, {3 * sec, 1, 7 * sec / 2},
        {7 * sec / 2, 1, 7 * sec}, {6 * sec, 0, 7 * sec}, {7 * sec, 1, 15 * sec / 2}};
    // The two questions keep separate clocks: PTR is asked at 0, 1, 3 and 7 s, A at 0.5, 1.5 and
    // 3.5 s. The next time is the earlier of the two, so after PTR is asked at 3 s (then due at 7
    // s) it is 3.5 s, for A.
    for (const auto &st : steps) {
        EXPECT_EQ(dueQuestions(s, open, 2, none, st.at, due, next), st.due) << st.at;
        EXPECT_EQ(next, st.next) << st.at;
    }
    // Followed for long, the interval stops growing at an hour.
    Micros at = 7 * sec;
    // Only the PTR question is passed from here on. The first pass finds nothing due at 7 s and
    // moves to 15 s; the intervals then run 16, 32 and so on to 2048 s, where doubling would give
    // 4096 and the limit of 3600 takes over. Twenty passes go well beyond that point.
    for (int i = 0; i < 20; i++) {
        dueQuestions(s, open, 1, none, at, due, next);
        at = next;
    }
    EXPECT_EQ(dueQuestions(s, open, 1, none, at, due, next), 1);
    EXPECT_EQ(next - at, 3600 * sec);
}

// RFC 6762 5.2: a record that answers a question is asked for again at 80,
// 85, 90 and 95 % of its TTL, so that a live one is heard before it would
// expire; never twice within a second, and an answer starts over.
TEST(Plan, AsksAgainBeforeARecordExpires) {
    Options o = browsing("_ipp._tcp.local.");
    domainname type = name("_ipp._tcp.local."), p = name("P._ipp._tcp.local.");
    static RecordTable t;
    t = {};
    static Schedule s;
    s = {};
    Question open[kMaxQuestions], due[kMaxQuestions];
    int numOpen = openQuestions(o, t, open, kMaxQuestions);
    Micros next;
    ASSERT_EQ(dueQuestions(s, open, numOpen, t, 0, due, next), 1);
    addRecord(t, kTypePTR, type.c, p.c, nameLength(p.c), 10, 0);  // refresh at 8, 8.5, 9, 9.5 s
    // A heardTtl of 0 means that nothing arrives at that step. At 7 s the ordinary repeat would be
    // at 15 s, but the 80 % point at 8 s comes first. In the last row the renewed record would
    // bring a question at 9.7 + 8 = 17.7 s; the expected 17 s is earlier and agrees with the last
    // asking at 9 s plus the 8 s interval reached before.
    const struct { Micros at; uint32_t heardTtl; int due; Micros next; } steps[] = {
        {1 * kSec, 0, 1, 3 * kSec},
        {3 * kSec, 0, 1, 7 * kSec},
        {7 * kSec, 0, 1, 8 * kSec},            // before the next repeat at 15 s
        {8 * kSec, 0, 1, 9 * kSec},            // 8.5 s is within a second of 8
        {9 * kSec, 0, 1, 10 * kSec},           // the last point, 9.5 s, likewise
        {9 * kSec + kSec / 2, 0, 0, 10 * kSec},
        {9 * kSec + 7 * kSec / 10, 10, 0, 17 * kSec},  // answered: its points are 17.7 s on
    };
    for (const auto &st : steps) {
        // The record is added before the schedule is consulted, so that the refresh points are
        // worked out from the new arrival time.
        if (st.heardTtl) addRecord(t, kTypePTR, type.c, p.c, nameLength(p.c), st.heardTtl, st.at);
        EXPECT_EQ(dueQuestions(s, open, numOpen, t, st.at, due, next), st.due) << st.at;
        EXPECT_EQ(next, st.next) << st.at;
    }
}

// A colon occurs in IPv6 text and not in dotted IPv4, so it picks the family. IpAddress stores 4
// or 6, which has to be mapped to the AF_ constants for inet_pton.
mdns::IpAddress ip(const char *text) {
    mdns::IpAddress a;
    a.family = strchr(text, ':') ? 6 : 4;
    EXPECT_EQ(inet_pton(a.family == 4 ? AF_INET : AF_INET6, text, a.bytes), 1) << text;
    return a;
}

// RFC 6762 11: a response is taken only from a source on the link.
TEST(Source, OnLinkIsWithinThePrefixOfAnAddressOfTheInterface) {
    mdns::InterfaceConfig lan;
    lan.ipv4 = lan.ipv6 = true;
    lan.numAddresses = 3;
    lan.addresses[0] = {ip("192.0.2.21"), 24};
    lan.addresses[1] = {ip("2001:db8::21"), 64};
    lan.addresses[2] = {ip("198.51.100.130"), 25};
    mdns::InterfaceConfig v4only;
    v4only.ipv4 = true;
    v4only.numAddresses = 1;
    v4only.addresses[0] = {ip("192.0.2.21"), 0};  // no prefix known: the address alone
    const struct { const char *what; const mdns::InterfaceConfig &itf; const char *src; bool on; } cases[] = {
        {"in the /24", lan, "192.0.2.20", true},
        {"another network", lan, "198.51.100.20", false},
        {"next to the /24", lan, "192.0.3.20", false},
        {"in the /25", lan, "198.51.100.129", true},
        {"past the /25", lan, "198.51.100.127", false},
        {"IPv6 in the /64", lan, "2001:db8::99", true},
        {"IPv6 beyond the /64", lan, "2001:db8:0:1::99", false},
        {"IPv6 link-local", lan, "fe80::1", true},
        {"IPv6 link-local without IPv6", v4only, "fe80::1", false},
        {"no prefix: the address itself", v4only, "192.0.2.21", true},
        {"no prefix: not a neighbour", v4only, "192.0.2.20", false},
    };
    for (const auto &c : cases) EXPECT_EQ(onLink(c.itf, ip(c.src)), c.on) << c.what;
}

TEST(Escape, WhatCouldActOnATerminalIsEscaped) {
    // Escapes are three decimal digits per byte: U+202E is e2 80 ae, hence \226\128\174. Person
    // keeps spaces and printable UTF-8, Script also escapes spaces and double quotes, and Label
    // escapes spaces and dots. Some inputs are split into two literals because a hex escape would
    // otherwise swallow the digits or letters that follow it.
    const struct { const char *what; std::string in; Escape how; const char *out; } cases[] = {
        {"plain", "Office Printer", Escape::Person, "Office Printer"},
        {"a backslash", "a\\b", Escape::Person, "a\\\\b"},
        {"ESC (a C0 control)", "\x1b[31mred", Escape::Person, "\\027[31mred"},
        {"DEL", "\x7f", Escape::Person, "\\127"},
        {"U+202E RIGHT-TO-LEFT OVERRIDE", "Evil\u202Etxt.exe", Escape::Person,
         "Evil\\226\\128\\174txt.exe"},
        {"U+202A, the first embedding", "\u202A", Escape::Person, "\\226\\128\\170"},
        {"U+2066 and U+2069, isolates", "\u2066x\u2069", Escape::Person,
         "\\226\\129\\166x\\226\\129\\169"},
        {"U+200F RIGHT-TO-LEFT MARK", "\u200F", Escape::Person, "\\226\\128\\143"},
        {"U+061C ARABIC LETTER MARK", "\u061C", Escape::Person, "\\216\\156"},
        {"U+009B CSI (a C1 control)", "CSI\u009B31m", Escape::Person, "CSI\\194\\15531m"},
        {"U+0080, the first C1 control", "\u0080", Escape::Person, "\\194\\128"},
        {"U+00A0, past the C1 controls", "\u00A0", Escape::Person, "\u00A0"},
        {"UTF-8 letters", "Caf\u00e9 \u6253\u5370\u6a5f", Escape::Person,
         "Caf\u00e9 \u6253\u5370\u6a5f"},
        {"a four-byte character", "\U0001F5A8", Escape::Person, "\U0001F5A8"},
        {"a lone 0x9B byte (CSI to an 8-bit terminal)", "\x9b" "31m", Escape::Person,
         "\\15531m"},
        {"an overlong ESC", "\xc0\x9b", Escape::Person, "\\192\\155"},
        {"an overlong three-byte form", "\xe0\x80\x9b", Escape::Person, "\\224\\128\\155"},
        {"a surrogate", "\xed\xa0\x80", Escape::Person, "\\237\\160\\128"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", Escape::Person, "\\244\\144\\128\\128"},
        {"cut short at the end", "ab\xe2\x80", Escape::Person, "ab\\226\\128"},
        {"a continuation byte missing", "\xe2" "a", Escape::Person, "\\226a"},
        {"a script's TXT string", "ty=Office \"A\"\\", Escape::Script,
         "ty=Office\\032\\034A\\034\\\\"},
        {"a script's TXT string with an override", "x\u202Ey", Escape::Script,
         "x\\226\\128\\174y"},
        {"a label", "Status.Page v2", Escape::Label, "Status\\.Page\\032v2"},
    };
    for (const auto &c : cases) {
        // One input byte becomes at most four characters, so this holds any input of up to 64
        // bytes and the terminator. A longer case needs a larger buffer.
        char out[4 * 64 + 1];
        size_t n = escapeText(reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size(), c.how,
                              out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.what;
        EXPECT_EQ(n, strlen(c.out)) << c.what;
    }
    // A name: each label so, and nothing cut at the longest.
    domainlabel label;
    // The dot is part of the label here, not a separator. In the expected text it is escaped while
    // the dots between labels stay bare, so the two can be told apart.
    ASSERT_TRUE(makeLabelFromLiteral(&label, "Evil\u202E.txt"));
    domainname instance;
    ASSERT_TRUE(joinName(instance.c, label.c, name("_ipp._tcp.local.").c));
    char out[1024];
    nameText(instance.c, out, sizeof out);
    EXPECT_STREQ(out, "Evil\\226\\128\\174\\.txt._ipp._tcp.local.");
    domainname root{};
    nameText(root.c, out, sizeof out);
    EXPECT_STREQ(out, ".");
    domainname longest{};
    for (int i = 0; i < 4; i++) {  // four labels of 63 bytes 0x9B: 253 bytes in all
        // Labels start every 64 bytes: one length byte and up to 63 bytes of data. The last is 61
        // long, so that 250 data bytes, four length bytes and the closing zero make 255, the
        // longest a wire name may be.
        longest.c[i * 64] = i < 3 ? 63 : 61;
        memset(longest.c + i * 64 + 1, 0x9b, 63);
    }
    // The loop wrote 63 bytes for the last label too, so offset 254, just after its 61 bytes, has
    // to be set back to 0 to end the name.
    longest.c[3 * 64 + 62] = 0;
    // Each of the 250 bytes takes four characters and each label is followed by a dot: 250 * 4 + 4
    // = 1004, which leaves room for the terminator in the 1024 bytes of out.
    EXPECT_EQ(nameText(longest.c, out, sizeof out), (63 * 3 + 61) * 4 + 4);
}

}  // namespace
}  // namespace browse
