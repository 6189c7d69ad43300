#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/name.h"
#include "wire/packetizer.h"
#include "wire/reader.h"
#include "wire/writer.h"

using namespace mdns::wire;

namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t kType[] = "\4_ipp\4_tcp\5local";
const uint8_t kInst[] = "\7Printer\4_ipp\4_tcp\5local";
const uint8_t kHost[] = "\4host\5local";

RecordOut ptr(const uint8_t *owner, const uint8_t *target) {
    RecordOut r;
    r.name = owner;
    r.type = kTypePTR;
    r.ttl = 4500;
    r.kind = RdataKind::Name;
    r.target = target;
    return r;
}

TEST(Writer, CompressesNamesExactBytes) {
    uint8_t buf[512];
    MessageWriter w(buf, sizeof buf);
    w.begin(0, kFlagQR | kFlagAA);
    ASSERT_TRUE(w.writeRecord(Section::Answer, ptr(kType, kInst)));
    RecordOut srv;
    srv.name = kInst;
    srv.type = kTypeSRV;
    srv.rrclass = kClassIN | kClassTopBit;
    srv.ttl = 120;
    srv.kind = RdataKind::Srv;
    srv.port = 631;
    srv.target = kHost;
    ASSERT_TRUE(w.writeRecord(Section::Additional, srv));
    const uint8_t expect[] = {
        0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 1,
        // PTR: owner in full at 12, type 12, class 1, TTL 4500, rdlength 10
        4, '_', 'i', 'p', 'p', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,
        0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 10,
        7, 'P', 'r', 'i', 'n', 't', 'e', 'r', 0xC0, 12,
        // SRV: owner compressed to the instance label at 39; target "host" then
        // a pointer to "local" at 22
        0xC0, 39, 0, 33, 0x80, 1, 0, 0, 0, 120, 0, 13, 0, 0, 0, 0, 0x02, 0x77,
        4, 'h', 'o', 's', 't', 0xC0, 22};
    ASSERT_EQ(w.size(), sizeof expect);
    EXPECT_EQ(0, memcmp(buf, expect, sizeof expect));
    EXPECT_TRUE(validateMessage(buf, w.size()));
}

TEST(Writer, NameDoesNotCompressAgainstItself) {
    // A name whose later labels repeat its earlier ones ("0.0.0.0.arpa", as
    // in reverse names) must not point into itself while being written; the
    // buffer past the write position holds a stale name that would seem to
    // complete the match.
    uint8_t buf[128];
    memset(buf, 0, sizeof buf);
    const uint8_t stale[] = {1, '0', 1, '0', 4, 'a', 'r', 'p', 'a', 0};
    memcpy(buf + 14, stale, sizeof stale);
    MessageWriter w(buf, sizeof buf);
    w.begin(0, 0);
    const uint8_t n[] = "\1\x30\1\x30\1\x30\1\x30\4arpa";
    ASSERT_TRUE(w.writeQuestion(n, kTypePTR, kClassIN));
    ASSERT_TRUE(w.writeQuestion(n + 4, kTypePTR, kClassIN));  // "0.0.arpa": a suffix
    EXPECT_EQ(Bytes(buf + 12, buf + 12 + 14), Bytes(n, n + 14));
    EXPECT_EQ(buf[30], 0xC0);  // the second name is one pointer to the third label
    EXPECT_EQ(buf[31], 16);
    EXPECT_EQ(w.size(), 12u + 18 + 6);
}

TEST(Writer, CompressionIgnoresAsciiCase) {
    uint8_t buf[512];
    MessageWriter w(buf, sizeof buf);
    w.begin(0, 0);
    const uint8_t upper[] = "\4HOST\5LOCAL";
    ASSERT_TRUE(w.writeQuestion(kHost, kTypeA, kClassIN));
    size_t before = w.size();
    ASSERT_TRUE(w.writeQuestion(upper, kTypeAAAA, kClassIN));
    EXPECT_EQ(w.size() - before, 6u);  // pointer + type + class
}

TEST(Writer, SuffixesAlikeOnlyAtTheirEndsAreNotTaken) {
    // The suffix hash reads a label's length and its first, middle and
    // last bytes: labels that agree there (and in case) but differ between
    // must still be written apart, and an equal one in another case found.
    uint8_t buf[128];
    MessageWriter w(buf, sizeof buf);
    w.begin(0, 0);
    const uint8_t a[] = "\5aXbYc\5local", b[] = "\5aYbXc\5local", c[] = "\5AxBYC\5LOCAL";
    ASSERT_TRUE(w.writeQuestion(a, kTypePTR, kClassIN));
    ASSERT_TRUE(w.writeQuestion(b, kTypePTR, kClassIN));
    ASSERT_TRUE(w.writeQuestion(c, kTypePTR, kClassIN));
    // b in full but for a pointer to "local" (at 18); c one pointer to a (at 12).
    const uint8_t second[] = {5, 'a', 'Y', 'b', 'X', 'c', 0xC0, 18};
    EXPECT_EQ(Bytes(buf + 12 + 17, buf + 12 + 17 + 8), Bytes(second, second + 8));
    EXPECT_EQ(buf[12 + 17 + 12], 0xC0);
    EXPECT_EQ(buf[12 + 17 + 13], 12);
    EXPECT_EQ(w.size(), 12u + 17 + 12 + 6);
    EXPECT_TRUE(validateMessage(buf, w.size()));
}

TEST(Writer, NeverExceedsBufferAndLeavesMessageIntact) {
    uint8_t buf[64];
    memset(buf, 0xEE, sizeof buf);
    MessageWriter w(buf, 62);
    w.begin(0, kFlagQR);
    ASSERT_TRUE(w.writeRecord(Section::Answer, ptr(kType, kInst)));
    size_t size = w.size();  // 49
    Bytes snapshot(buf, buf + size);
    RecordOut txt;
    txt.name = kInst;
    txt.type = kTypeTXT;
    uint8_t data[40] = {39};
    txt.data = data;
    txt.dataLen = 40;
    EXPECT_FALSE(w.writeRecord(Section::Answer, txt));
    EXPECT_EQ(w.size(), size);
    EXPECT_EQ(Bytes(buf, buf + size), snapshot);  // count unchanged too
    for (size_t i = 62; i < sizeof buf; i++) EXPECT_EQ(buf[i], 0xEE);
    // A later record that fits still compresses against what was kept.
    txt.dataLen = 1;
    data[0] = 0;
    EXPECT_TRUE(w.writeRecord(Section::Answer, txt));
    EXPECT_EQ(buf[7], 2);
    EXPECT_TRUE(validateMessage(buf, w.size()));
    // Out of order sections are refused.
    EXPECT_FALSE(w.writeQuestion(kHost, kTypeA, kClassIN));
}

struct Capture {
    std::vector<Bytes> packets;
    static void emit(void *ctx, const uint8_t *d, size_t n) {
        static_cast<Capture *>(ctx)->packets.emplace_back(d, d + n);
    }
};

TEST(Packetizer, SplitsWithoutLosingRecords) {
    // 200 PTR answers of distinct instances: every one arrives exactly once,
    // no packet exceeds the payload, each packet parses.
    std::vector<std::vector<uint8_t>> names;
    for (int i = 0; i < 200; i++) {
        char label[32];
        int n = snprintf(label, sizeof label, "Service number %03d", i);
        std::string nm = std::string(1, char(n)) + label +
                         std::string((const char *)kType, sizeof kType);
        names.emplace_back(nm.begin(), nm.end());
    }
    uint8_t buf[1472];
    Capture cap;
    Packetizer p(buf, 1472, 0, kFlagQR | kFlagAA, Capture::emit, &cap);
    for (auto &n : names) ASSERT_TRUE(p.add(Section::Answer, ptr(kType, n.data())));
    p.flush();
    EXPECT_EQ(p.dropped(), 0);
    ASSERT_GT(cap.packets.size(), 3u);
    EXPECT_EQ(p.packets(), int(cap.packets.size()));
    int seen = 0;
    for (auto &pkt : cap.packets) {
        EXPECT_LE(pkt.size(), 1472u);
        // Every packet but the last is filled close to the end.
        if (&pkt != &cap.packets.back()) {
            EXPECT_GT(pkt.size(), 1472u - 40);
        }
        MessageReader rd(pkt.data(), pkt.size());
        Header h;
        ASSERT_TRUE(rd.readHeader(h));
        for (int i = 0; i < h.anCount; i++) {
            RecordView r;
            ASSERT_TRUE(rd.readRecord(r));
            ASSERT_LT(seen, 200);
            EXPECT_EQ(Bytes(r.rdata, r.rdata + r.rdataLen), names[size_t(seen)]);
            seen++;
        }
    }
    EXPECT_EQ(seen, 200);
}

TEST(Packetizer, EchoesQuestionAndKeepsSectionOrder) {
    uint8_t buf[200];
    Capture cap;
    Packetizer p(buf, 200, 0xBEEF, kFlagQR | kFlagAA, Capture::emit, &cap);
    uint8_t query[64];
    MessageWriter qw(query, sizeof query);
    qw.begin(0xBEEF, 0);
    qw.writeQuestion(kType, kTypePTR, kClassIN);
    PacketIndex index;
    ASSERT_TRUE(index.build(query, qw.size()));
    p.echoQuestions(index);
    ASSERT_TRUE(p.add(Section::Additional, ptr(kType, kInst)));
    ASSERT_TRUE(p.add(Section::Answer, ptr(kType, kInst)));  // must start a new packet
    p.flush();
    ASSERT_EQ(cap.packets.size(), 2u);
    for (auto &pkt : cap.packets) {
        EXPECT_EQ(pkt[0], 0xBE);
        EXPECT_EQ(pkt[1], 0xEF);
        EXPECT_EQ(pkt[5], 1);  // the question in each packet
        EXPECT_TRUE(validateMessage(pkt.data(), pkt.size()));
    }
    EXPECT_EQ(cap.packets[0][11], 1);  // additional
    EXPECT_EQ(cap.packets[1][7], 1);   // answer
}

TEST(Packetizer, CountsRecordTooLargeForAnyPacket) {
    uint8_t buf[100];
    Capture cap;
    Packetizer p(buf, 100, 0, kFlagQR, Capture::emit, &cap);
    RecordOut txt;
    txt.name = kInst;
    txt.type = kTypeTXT;
    uint8_t data[120] = {119};
    txt.data = data;
    txt.dataLen = 120;
    ASSERT_TRUE(p.add(Section::Answer, ptr(kType, kInst)));
    EXPECT_FALSE(p.add(Section::Answer, txt));
    EXPECT_EQ(p.dropped(), 1);
    p.flush();
    EXPECT_EQ(cap.packets.size(), 1u);  // the PTR went out on its own
}

}  // namespace
