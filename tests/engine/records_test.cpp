// Pure functions of the records and the tie-break.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/tiebreak.h"
#include "link.h"
#include "records/host.h"
#include "records/labels.h"
#include "records/service.h"
#include "wire/name.h"

using namespace mdns;

namespace {

std::string labelText(const uint8_t *l) { return std::string(reinterpret_cast<const char *>(l + 1), l[0]); }
std::vector<uint8_t> label(const std::string &s) {
    std::string l = std::string(1, char(s.size())) + s;
    return std::vector<uint8_t>(l.begin(), l.end());
}

TEST(Records, ServiceRenames) {
    struct Case { std::string from, to; } cases[] = {
        {"Printer", "Printer (2)"},
        {"Printer (2)", "Printer (3)"},
        {"Printer (9)", "Printer (10)"},
        {"Printer (0)", "Printer (0) (2)"},
        {"Printer(2)", "Printer(2) (2)"},
        {"Printer ()", "Printer () (2)"},
        {"(5)", "(5) (2)"},
        {std::string(63, 'x'), std::string(59, 'x') + " (2)"},
        // The cut falls inside a two-byte character, which is left out whole.
        {std::string(58, 'x') + "\xc3\xa9" + "yyy", std::string(58, 'x') + " (2)"},
        {std::string(58, 'x') + " (99)", std::string(57, 'x') + " (100)"},
    };
    for (auto &c : cases) {
        // The number the label ends in, and the label with the next one.
        auto in = label(c.from);
        size_t base = in[0];
        uint32_t n = labelNumber(in.data(), false, &base);
        uint8_t out[64];
        numberedLabel(in.data() + 1, base, false, n ? n + 1 : 2, out);
        EXPECT_EQ(labelText(out), c.to) << c.from;
        EXPECT_LE(out[0], 63);
    }
}

TEST(Records, HostRenames) {
    uint8_t out[64];
    auto base = label("alpha");
    numberedLabel(base.data() + 1, base[0], true, 2, out);
    EXPECT_EQ(labelText(out), "alpha-2");
    numberedLabel(base.data() + 1, base[0], true, 13, out);
    EXPECT_EQ(labelText(out), "alpha-13");
    auto longBase = label(std::string(61, 'h') + "\xc3\xa9");
    numberedLabel(longBase.data() + 1, longBase[0], true, 2, out);
    EXPECT_EQ(labelText(out), std::string(61, 'h') + "-2");
    // The numbers of host labels, as the names seen claimed are read.
    struct Case { std::string label; uint32_t n; size_t base; } cases[] = {
        {"alpha-2", 2, 5}, {"alpha-13", 13, 5}, {"a-b-7", 7, 3}, {"alpha", 0, 0},
        {"alpha-", 0, 0}, {"-7", 0, 0}, {"alpha-0", 0, 0}, {"alpha7", 0, 0},
        {"Printer (2)", 0, 0}, {"10", 0, 0}};
    for (auto &c : cases) {
        auto in = label(c.label);
        size_t b = 0;
        EXPECT_EQ(labelNumber(in.data(), true, &b), c.n) << c.label;
        EXPECT_EQ(b, c.base) << c.label;
    }
}

TEST(Records, ReverseNames) {
    uint8_t out[kMaxReverseName];
    char text[256];
    makeReverseName(fakes::ipv4(192, 0, 2, 17), out);
    wire::formatName(out, text, sizeof text);
    EXPECT_STREQ(text, "17.2.0.192.in-addr.arpa.");
    makeReverseName(fakes::ipv6("2001:db8::1:abcd"), out);
    wire::formatName(out, text, sizeof text);
    EXPECT_STREQ(text, "d.c.b.a.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
    EXPECT_EQ(wire::nameLength(out), kMaxReverseName);
}

TEST(Records, OnLink) {
    HostSlot s;
    s.config.ipv4 = s.config.ipv6 = true;
    for (InterfaceAddress a : {InterfaceAddress{fakes::ipv4(192, 0, 2, 1), 24},
                               InterfaceAddress{fakes::ipv6("2001:db8:1::5"), 64},
                               // prefix unknown: itself only
                               InterfaceAddress{fakes::ipv4(198, 51, 100, 9), 0}}) {
        HostAddress *e = s.newEntry();
        e->used = true;
        e->addr = a;
    }
    struct Case { IpAddress a; bool on; } cases[] = {
        {fakes::ipv4(192, 0, 2, 254), true},
        {fakes::ipv4(192, 0, 3, 1), false},
        {fakes::ipv4(198, 51, 100, 9), true},
        {fakes::ipv4(198, 51, 100, 10), false},
        {fakes::ipv6("fe80::99"), true},
        {fakes::ipv6("2001:db8:1::77"), true},
        {fakes::ipv6("2001:db8:2::77"), false},
    };
    for (auto &c : cases) EXPECT_EQ(onLink(s, c.a), c.on) << fakes::addrText(c.a);
}

TEST(Records, TieBreakOrder) {
    const uint8_t a1[] = {192, 0, 2, 1}, a2[] = {192, 0, 2, 2}, pre[] = {192, 0}, hi[] = {200};
    struct Case { const char *what; std::vector<TieRecord> ours, theirs; int expect; } cases[] = {
        {"rdata decides", {{1, 1, a2, 4}}, {{1, 1, a1, 4}}, 1},
        {"rdata decides, we lose", {{1, 1, a1, 4}}, {{1, 1, a2, 4}}, -1},
        {"class without the top bit", {{0x8001, 1, a1, 4}}, {{1, 1, a1, 4}}, 0},
        {"class first", {{1, 28, a1, 4}}, {{2, 1, a1, 4}}, -1},
        {"type before rdata", {{1, 16, a1, 4}}, {{1, 33, a1, 4}}, -1},
        {"prefix is earlier", {{1, 1, pre, 2}}, {{1, 1, a1, 4}}, -1},
        {"first byte counts as unsigned", {{1, 1, hi, 1}}, {{1, 1, a1, 4}}, 1},
        {"sorted before comparing", {{1, 1, a2, 4}, {1, 1, a1, 4}}, {{1, 1, a1, 4}, {1, 1, a2, 4}}, 0},
        {"more records is later", {{1, 1, a1, 4}, {1, 1, a2, 4}}, {{1, 1, a1, 4}}, 1},
    };
    for (auto &c : cases) EXPECT_EQ(compareProbeSets(c.ours.data(), int(c.ours.size()), c.theirs.data(),
                                                     int(c.theirs.size())), c.expect) << c.what;
}

TEST(Records, StorageSizes) {
    // The daemon keeps one mDNS in static storage; idle memory matters. Most
    // of it is the address table: 16 interfaces of 32 addresses.
    EXPECT_LE(sizeof(mDNS), 192u * 1024);
    EXPECT_LE(sizeof(ServiceRecordSet), 4u * 1024);
}

}  // namespace
