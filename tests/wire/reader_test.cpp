/*
 * Checks the reading of mDNS packets assembled byte by byte: MessageReader, which takes entries in
 * sequence, validateMessage, which gives one verdict on a whole packet, and PacketIndex, which
 * hands out entries by number. Small helpers join a header, names and record fields into a packet,
 * so counts, lengths and compression offsets are set by hand and can be made to disagree with the
 * data. The reader keeps a position, so its calls go header, questions, then records. The index is
 * built in one call and then queried, and its entries are compared with what a reader gives for
 * the same bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_limits.h"
#include "wire/name.h"
#include "wire/reader.h"

using namespace mdns::wire;

namespace {

using Bytes = std::vector<uint8_t>;

// The left operand is taken by value and extended, so neither argument changes and a chain of
// pieces can be written in packet order.
Bytes operator+(Bytes a, const Bytes &b) { a.insert(a.end(), b.begin(), b.end()); return a; }
// A zero byte survives only if the string was built with an explicit length. S("\7Printer")
// therefore yields 8 bytes with no root label, which lets a compression pointer follow.
Bytes S(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Always 12 bytes, so the first entry starts at offset 12. That is why 0xC0, 12 in these packets
// points at the first name. The counts are whatever the caller states, whether or not that many
// entries follow.
Bytes header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    return {0x12, 0x34, 0x84, 0x00, uint8_t(qd >> 8), uint8_t(qd), uint8_t(an >> 8), uint8_t(an),
            uint8_t(ns >> 8), uint8_t(ns), uint8_t(ar >> 8), uint8_t(ar)};
}
// type, class IN, TTL 120, then RDLENGTH
Bytes rrFixed(uint8_t type, uint16_t rdlen) {
    // The owner name goes before these 10 bytes and the rdata after them. rdlen is not derived
    // from the rdata, so a test can state a wrong length on purpose.
    return {0, type, 0, 1, 0, 0, 0, 120, uint8_t(rdlen >> 8), uint8_t(rdlen)};
}

TEST(Reader, ParsesCompressedResponse) {
    // Question for _ipp._tcp.local PTR; answer PTR with a compressed owner and
    // a target compressed against it; an SRV whose target points into the PTR.
    Bytes q = S(std::string("\4_ipp\4_tcp\5local\0", 17)) + Bytes{0, 12, 0x80, 1};
    // RDLENGTH 10 is the compressed size: 8 bytes for the label and 2 for the pointer.
    Bytes ptr = Bytes{0xC0, 12} + rrFixed(12, 10) + S("\7Printer") + Bytes{0xC0, 12};
    // The question takes 17 + 4 = 21 bytes, so this record starts at 33. Its 2-byte owner and 10
    // fixed bytes put the rdata at 12 + 21 + 12 = 45.
    size_t ptrTarget = 12 + q.size() + 12;  // the instance label inside the PTR rdata
    // The rdata is 6 bytes of priority, weight and port, then 5 for "host" and 2 for the pointer.
    // Offset 22 is 12 plus the two 5-byte labels ahead of "local".
    Bytes srv = Bytes{0xC0, uint8_t(ptrTarget)} + rrFixed(33, 6 + 7) + Bytes{0, 0, 0, 0, 2, 0x77} +
                S("\4host") + Bytes{0xC0, 22};  // "host" + "local" (offset of \5local)
    Bytes txt = Bytes{0xC0, uint8_t(ptrTarget)} + rrFixed(16, 8) + S("\3a=1\3b=2");
    Bytes pkt = header(1, 3) + q + ptr + srv + txt;

    MessageReader rd(pkt.data(), pkt.size());
    Header h;
    ASSERT_TRUE(rd.readHeader(h));
    EXPECT_EQ(h.id, 0x1234);
    EXPECT_EQ(h.anCount, 3);
    Question qu;
    ASSERT_TRUE(rd.readQuestion(qu));
    EXPECT_EQ(qu.type, 12);
    // The top bit of the class is kept in qclass, not masked off.
    EXPECT_EQ(qu.qclass, 0x8001);
    RecordView r;
    ASSERT_TRUE(rd.readRecord(r));
    EXPECT_EQ(std::string((char *)r.name, nameLength(r.name)), std::string("\4_ipp\4_tcp\5local\0", 17));
    // rdataLen is the expanded size, 8 + 17 = 25, not the 10 bytes on the wire. The pointer in the
    // rdata has been replaced by the labels it stands for.
    EXPECT_EQ(std::string((char *)r.rdata, r.rdataLen),
              std::string("\7Printer\4_ipp\4_tcp\5local\0", 25));
    ASSERT_TRUE(rd.readRecord(r));
    EXPECT_EQ(r.type, 33);
    EXPECT_EQ(std::string((char *)r.name, nameLength(r.name)),
              std::string("\7Printer\4_ipp\4_tcp\5local\0", 25));
    EXPECT_EQ(std::string((char *)r.rdata, r.rdataLen),
              std::string("\0\0\0\0\2\x77\4host\5local\0", 18));
    ASSERT_TRUE(rd.readRecord(r));
    EXPECT_EQ(r.type, 16);
    EXPECT_EQ(r.ttl, 120u);
    EXPECT_EQ(r.rdataLen, 8);
    EXPECT_FALSE(rd.failed());
    EXPECT_TRUE(validateMessage(pkt.data(), pkt.size()));
}

// The label is printed on failure and also picks out the one case whose header is patched in the
// loop, so renaming that case means changing both places.
struct BadCase {
    const char *what;
    Bytes pkt;
};

TEST(Reader, RejectsMalformedPackets) {
    Bytes name = S(std::string("\1a\5local\0", 9));
    Bytes good = header(0, 1) + name + rrFixed(1, 4) + Bytes{192, 0, 2, 1};
    // Shows that the shared pieces are valid when put together properly, so a rejection below can
    // be put down to what the case changed.
    ASSERT_TRUE(validateMessage(good.data(), good.size()));
    // 64 is 0x40, the first value whose top two bits are no longer 00, so it cannot be a plain
    // label length.
    Bytes l64 = Bytes{64} + Bytes(64, 'x') + Bytes{0};
    Bytes longName;  // 5 labels of 63: 320 bytes
    for (int i = 0; i < 5; i++) longName = longName + Bytes{63} + Bytes(63, 'y');
    longName.push_back(0);
    // Each first entry starts at offset 12, so a pointer to 12 there leads back to its own name.
    // In "pointer forward" the target, 20, is inside the packet and holds a zero, leaving the
    // direction as the reason to refuse it. The two PTR cases show that a name must end exactly
    // where its rdata does: 3 bytes of name are refused with RDLENGTH 4 and with 2, even though
    // the packet holds the third byte.
    const BadCase cases[] = {
        {"short header", Bytes{0, 0, 0, 0, 0}},
        {"question count past the end", header(2, 0) + name + Bytes{0, 1, 0, 1}},
        {"answer count past the end", header(0, 2) + name + rrFixed(1, 4) + Bytes{192, 0, 2, 1}},
        {"truncated question", header(1, 0) + name + Bytes{0, 1, 0}},
        {"label past the end", header(1, 0) + Bytes{9, 'a', 'b'}},
        {"label over 63", header(1, 0) + l64 + Bytes{0, 1, 0, 1}},
        {"name over 255", header(1, 0) + longName + Bytes{0, 1, 0, 1}},
        {"pointer forward", header(1, 0) + Bytes{0xC0, 20, 0, 0, 1, 0, 1, 0, 0, 0}},
        {"pointer to itself", header(1, 0) + Bytes{0xC0, 12, 0, 1, 0, 1}},
        {"pointer into header", header(1, 0) + Bytes{0xC0, 2, 0, 1, 0, 1}},
        {"pointer loop via label", header(1, 1) + Bytes{1, 'a', 0xC0, 12, 0, 1, 0, 1}},
        {"two-pointer loop",
         header(2, 0) + Bytes{1, 'a', 0xC0, 18, 0, 1, 0, 1} + Bytes{1, 'b', 0xC0, 12, 0, 1, 0, 1}},
        {"extended label type", header(1, 0) + Bytes{0x41, 0, 0, 1, 0, 1}},
        {"rdlength past the end", header(0, 1) + name + rrFixed(1, 8) + Bytes{192, 0, 2, 1}},
        {"A of 5 bytes", header(0, 1) + name + rrFixed(1, 5) + Bytes{192, 0, 2, 1, 9}},
        {"AAAA of 4 bytes", header(0, 1) + name + rrFixed(28, 4) + Bytes{192, 0, 2, 1}},
        {"PTR name shorter than rdata",
         header(0, 1) + name + rrFixed(12, 4) + Bytes{1, 'b', 0, 0}},
        {"PTR name longer than rdata", header(0, 1) + name + rrFixed(12, 2) + Bytes{1, 'b', 0}},
        {"SRV without target", header(0, 1) + name + rrFixed(33, 6) + Bytes{0, 0, 0, 0, 0, 80}},
        {"TXT string past rdata", header(0, 1) + name + rrFixed(16, 3) + Bytes{5, 'a', 'b'}},
        {"NSEC bitmap past rdata",
         header(0, 1) + name + rrFixed(47, 4) + Bytes{0, 0, 4, 0x40}},
        {"good record then garbage record", good + Bytes{0xff}},
    };
    for (const auto &c : cases) {
        Bytes pkt = c.pkt;
        if (std::string(c.what) == "good record then garbage record") {
            // Byte 7 is the low half of the answer count. Left at 1, the 0xff would merely be a
            // byte after the last entry, which is accepted.
            pkt[7] = 2;  // two answers, the second one broken
        }
        Bytes copy = pkt;
        EXPECT_FALSE(validateMessage(pkt.data(), pkt.size())) << c.what;
        EXPECT_EQ(pkt, copy) << c.what << ": input modified";
    }
}

TEST(Reader, AcceptsNsecWithAnEmptyBlock) {
    // Seen from a peer: an empty window-0 block ahead of the real one (AAAA).
    Bytes name = S(std::string("\1a\5local\0", 9));
    // The rdata is a 2-byte name, window 0 with length 0, then window 0 with length 4. Type 28
    // falls in the fourth bitmap byte (28 / 8 = 3) at bit 4 from the top, which is 8.
    Bytes pkt = header(0, 1) + name + rrFixed(47, 10) +
                Bytes{0xC0, 12, 0, 0, 0, 4, 0, 0, 0, 8};
    EXPECT_TRUE(validateMessage(pkt.data(), pkt.size()));
}

TEST(Reader, StaysFailedAndNeverReadsPastTheEnd) {
    // The datagram is copied into an exact-size heap block, so ASan reports
    // any read past its end in every prefix of a valid packet.
    Bytes pkt = header(1, 1) + S(std::string("\4host\5local\0", 12)) + Bytes{0, 255, 0, 1} +
                Bytes{0xC0, 12} + rrFixed(33, 8) + Bytes{0, 0, 0, 0, 0, 80, 0xC0, 12};
    ASSERT_TRUE(validateMessage(pkt.data(), pkt.size()));
    // The record ends on the packet's last byte, so each shorter prefix cuts something the counts
    // promise. At n = 0 the data pointer may be null, and the call must still return false.
    for (size_t n = 0; n < pkt.size(); n++) {
        std::vector<uint8_t> cut(pkt.begin(), pkt.begin() + long(n));
        cut.shrink_to_fit();
        EXPECT_FALSE(validateMessage(cut.data(), cut.size())) << n;
    }
    MessageReader rd(pkt.data(), 5);
    Header h;
    EXPECT_FALSE(rd.readHeader(h));
    Question q;
    // No header was read, so this must fail too: a failure sticks to the reader and later calls do
    // not start afresh.
    EXPECT_FALSE(rd.readQuestion(q));
    EXPECT_TRUE(rd.failed());
}

TEST(Reader, PointerChainsBackwardsAccepted) {
    // "a" -> "b" -> "local": each pointer below the previous target.
    Bytes pkt = header(3, 0) + S(std::string("\5local\0", 7)) + Bytes{0, 1, 0, 1} +  // @12
                Bytes{1, 'b', 0xC0, 12} + Bytes{0, 1, 0, 1} +                         // @23
                Bytes{1, 'a', 0xC0, 23} + Bytes{0, 1, 0, 1};
    MessageReader rd(pkt.data(), pkt.size());
    Header h;
    Question q;
    ASSERT_TRUE(rd.readHeader(h));
    ASSERT_TRUE(rd.readQuestion(q));
    ASSERT_TRUE(rd.readQuestion(q));
    ASSERT_TRUE(rd.readQuestion(q));
    // q is overwritten by each read, so this checks the third name, which follows 23 and then 12:
    // 2 + 2 + 6 + 1 = 11 bytes.
    EXPECT_EQ(std::string((char *)q.name, nameLength(q.name)), std::string("\1a\1b\5local\0", 11));
}

// Every indexed entry reads as the sequential reader reads it, the
// questions first, then the records in their order.
void expectIndexMatchesReader(const PacketIndex &ix, const Bytes &pkt, const char *what) {
    MessageReader rd(pkt.data(), pkt.size());
    Header h;
    // A fatal assertion in a helper leaves the helper alone, so the caller goes on to its next
    // case. The label in each message tells which packet failed.
    ASSERT_TRUE(rd.readHeader(h)) << what;
    Question a, spare;
    for (unsigned i = 0; i < ix.questions(); i++) {
        ASSERT_TRUE(rd.readQuestion(a)) << what;
        // The result may point into spare, so it is used before spare is passed in again.
        const Question *b = ix.question(i, spare);
        ASSERT_NE(b, nullptr) << what << ": question " << i;
        EXPECT_TRUE(sameName(a.name, b->name) && a.type == b->type && a.qclass == b->qclass)
            << what << ": question " << i;
    }
    // The reader passes over questions past the index to reach the records.
    for (unsigned i = ix.questions(); i < h.qdCount; i++) ASSERT_TRUE(rd.readQuestion(a));
    // One past the last entry must give null here, and false for records below, rather than a
    // stale entry.
    EXPECT_EQ(ix.question(ix.questions(), spare), nullptr) << what;
    RecordView r, x;
    for (unsigned i = 0; i < ix.records(); i++) {
        ASSERT_TRUE(rd.readRecord(r)) << what;
        ASSERT_TRUE(ix.record(i, x)) << what << ": record " << i;
        EXPECT_TRUE(sameName(r.name, x.name) && r.type == x.type && r.ttl == x.ttl &&
                    Bytes(r.rdata, r.rdata + r.rdataLen) == Bytes(x.rdata, x.rdata + x.rdataLen))
            << what << ": record " << i;
    }
    EXPECT_FALSE(ix.record(ix.records(), x)) << what;
}

TEST(PacketIndex, IndexesCheckedPacketsAndRefusesBadOnes) {
    // The limit covers questions and records together, filled in packet order. With kFull - 2
    // questions and four records, the two answers are indexed and the authority and additional
    // records are not, yet build still succeeds.
    constexpr unsigned kFull = mdns::limits::kMaxPacketEntries;
    Bytes name = S(std::string("\1a\5local\0", 9));
    Bytes question = name + Bytes{0, 255, 0, 1};
    Bytes addr = Bytes{0xC0, 12} + rrFixed(1, 4) + Bytes{192, 0, 2, 1};
    // Offset 14 is "local" within the first question's name, just after the 2 bytes of "\1a".
    // These records therefore need that question at offset 12.
    Bytes srv = Bytes{0xC0, 12} + rrFixed(33, 8) + Bytes{0, 0, 0, 0, 0, 80, 0xC0, 14};
    Bytes badAddr = Bytes{0xC0, 12} + rrFixed(1, 5) + Bytes{192, 0, 2, 1, 9};
    // The first question's name again, each with a type of its own.
    auto questions = [&](unsigned n) {
        // The first question is there even for n = 0. Each further one adds 6 bytes, with i as its
        // type, so entries returned in the wrong order would not compare equal.
        Bytes b = question;
        for (unsigned i = 1; i < n; i++) b = b + Bytes{0xC0, 12, uint8_t(i >> 8), uint8_t(i), 0, 1};
        return b;
    };
    // The last four numbers are what the index should hold, which can be less than the header
    // declares. They are all zero for a refused packet.
    struct Case {
        const char *what;
        Bytes pkt;
        bool ok;
        unsigned qd, an, ns, ar;  // indexed
    };
    const Case cases[] = {
        {"every section", header(1, 1, 1, 1) + question + addr + srv + addr, true, 1, 1, 1, 1},
        {"no entries", header(0, 0), true, 0, 0, 0, 0},
        {"question count past the end", header(2, 1) + question + addr, false, 0, 0, 0, 0},
        {"answer count past the end", header(1, 2) + question + addr, false, 0, 0, 0, 0},
        // The additional section is checked even where no handler reads it.
        {"additional count past the end", header(1, 1, 0, 1) + question + addr, false, 0, 0, 0, 0},
        {"records after a bad one", header(1, 3) + question + addr + badAddr + addr, false, 0, 0, 0, 0},
        {"a bad additional record", header(1, 1, 0, 2) + question + addr + addr + badAddr, false,
         0, 0, 0, 0},
        {"questions past those kept decoded", header(6, 1) + questions(6) + addr, true, 6, 1, 0, 0},
        {"bytes after the last entry", header(1, 0) + question + Bytes{0}, true, 1, 0, 0, 0},
        {"a question list that fills the index", header(uint16_t(kFull), 2, 1) + questions(kFull) +
         addr + addr + srv, true, kFull, 0, 0, 0},
        {"records past the index", header(uint16_t(kFull - 2), 2, 1, 1) + questions(kFull - 2) +
         addr + srv + addr + addr, true, kFull - 2, 2, 0, 0},
        {"questions past the index", header(uint16_t(kFull + 3), 1) + questions(kFull + 3) + addr,
         true, kFull, 0, 0, 0},
        // Entries past the index are checked all the same.
        {"a bad record past the index", header(uint16_t(kFull), 2) + questions(kFull) + addr +
         badAddr, false, 0, 0, 0, 0},
        {"longer than a datagram", header(1, 0) + question + Bytes(65536, 0), false, 0, 0, 0, 0},
    };
    // One index for every case: a refused packet leaves nothing of the
    // packet indexed before it.
    PacketIndex ix;
    for (const auto &c : cases) {
        Bytes copy = c.pkt;
        EXPECT_EQ(ix.build(c.pkt.data(), c.pkt.size()), c.ok) << c.what;
        EXPECT_EQ(c.pkt, copy) << c.what << ": input modified";
        // Both entry points must give the same verdict, including for entries that did not fit in
        // the index.
        EXPECT_EQ(validateMessage(c.pkt.data(), c.pkt.size()), c.ok) << c.what;
        EXPECT_EQ(ix.questions(), c.qd) << c.what;
        EXPECT_EQ(ix.answers(), c.an) << c.what;
        EXPECT_EQ(ix.authorities(), c.ns) << c.what;
        // The additional count has no check of its own; it shows up through this total.
        EXPECT_EQ(ix.records(), c.an + c.ns + c.ar) << c.what;
        if (c.ok) expectIndexMatchesReader(ix, c.pkt, c.what);
    }
}

}  // namespace
