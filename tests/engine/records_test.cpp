// Pure functions of the records and the tie-break.
#include <gtest/gtest.h>

#include <algorithm>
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

// A label is a length byte followed by that many bytes. The string is built from the length, not
// up to a NUL, so a label with a zero byte inside would still come back whole.
std::string labelText(const uint8_t *l) { return std::string(reinterpret_cast<const char *>(l + 1), l[0]); }
// The reverse of labelText. The size goes into a single byte unchecked, so callers keep to 63
// bytes, as the longest cases below do exactly. The vector ends with the label's last byte: code
// under test that reads past the length leaves the buffer.
std::vector<uint8_t> label(const std::string &s) {
    std::string l = std::string(1, char(s.size())) + s;
    return std::vector<uint8_t>(l.begin(), l.end());
}

// Wire form of a name in presentation form ("_ipp._tcp", "local").
std::string wireName(const std::string &text) {
    // n is not cleared first, which is fine because the bytes read back stop at end.
    domainname n;
    const uint8_t *end = wire::makeNameFromPresentation(&n, text.c_str());
    EXPECT_NE(end, nullptr) << text;
    // end lies one past the closing zero byte, so that byte is part of the result: "_ipp._tcp"
    // gives 5 + 5 + 1 = 11 bytes. After a failed parse the expectation above has already reported
    // the text, and the empty string lets the other rows still run.
    return end ? std::string(reinterpret_cast<const char *>(n.c), size_t(end - n.c)) : "";
}

// Everything a registration may hold, as the engine and the API return it.
TEST(Records, RegistrationInput) {
    // Bits for the nulls column. A set bit replaces just that pointer with null; the row's other
    // data, the TXT length included, is passed as it stands.
    enum : unsigned { kNullName = 1, kNullType = 2, kNullDomain = 4, kNullTxt = 8 };
    // When names are joined the closing zero byte counts once. So ipp adds 10 bytes to a full
    // name, and a 63-byte instance adds 64: with domain181 that is 64 + 10 + 181 = 255, and one
    // more "d" makes 256.
    const std::string ipp = wireName("_ipp._tcp"), local = wireName("local");
    // Three labels of 61 bytes with their length bytes, then "local" and the closing zero: 183 + 6
    // + 1 = 190. With a 63-byte instance and the type the full name is 264 bytes, well over the
    // limit.
    std::string longDomain;
    for (int i = 0; i < 3; ++i) longDomain += std::string(60, 'd') + ".";
    // 240 bytes: the full name of "A" fits, the enumeration name does not.
    const std::string enumTooLong = wireName(std::string(61, 'e') + "." + std::string(61, 'e') + "." +
                           std::string(61, 'e') + "." + std::string(52, 'e'));
    // 181 bytes in wire form: with a 63-byte instance and "_ipp._tcp", 255.
    const std::string domain181 = std::string(60, 'd') + "." + std::string(60, 'd') + "." + std::string(57, 'd');
    // Four strings of 1 + 127 bytes make exactly 512. The 513-byte row adds a zero byte, which is
    // itself a well-formed empty string, so that row can fail on size alone and not on format.
    std::string wellFormed512;
    for (int i = 0; i < 4; ++i) wellFormed512 += char(127) + std::string(127, 't');
    // One registration and the status checkService must give for it. Names are raw text without a
    // length byte, while type and domain are already in wire form, so a row can hold a malformed
    // one. Subtypes come last with a default, so most rows leave them out.
    struct Case {
        const char *what;
        std::string name, type, domain, txt;
        unsigned nulls;
        mStatus st;
        std::vector<std::string> subtypes = {};
    } cases[] = {
        {"good", "Printer", ipp, local, "", 0, mStatus_NoError},
        {"udp, TXT", "Printer", wireName("_tftp._udp"), local, "\x03v=1", 0, mStatus_NoError},
        {"protocol in capitals", "Printer", wireName("_ipp._TCP"), local, "", 0, mStatus_NoError},
        {"15-byte service name", "Box", wireName("_abcdefghijklmno._udp"), local, "", 0, mStatus_NoError},
        {"16-byte service name", "Box", wireName("_abcdefghijklmnop._tcp"), local, "", 0, mStatus_Invalid},
        {"bare underscore", "Box", wireName("_._tcp"), local, "", 0, mStatus_Invalid},
        {"no underscore", "Box", wireName("http._tcp"), local, "", 0, mStatus_Invalid},
        {"other protocol", "Box", wireName("_http._sctp"), local, "", 0, mStatus_Invalid},
        {"one label", "Box", wireName("_http"), local, "", 0, mStatus_Invalid},
        {"three labels", "Box", wireName("_a._http._tcp"), local, "", 0, mStatus_Invalid},
        {"trailing label", "Box", wireName("_http._tcp._tcp"), local, "", 0, mStatus_Invalid},
        {"protocol without underscore", "Box", wireName("_http.tcp"), local, "", 0, mStatus_Invalid},
        // Instance names are UTF-8 text without control characters (RFC 6763 4.1.1).
        {"UTF-8", "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x96\xa8", ipp, local, "", 0, mStatus_NoError},
        {"63 bytes", std::string(63, 'x'), ipp, local, "", 0, mStatus_NoError},
        {"64 bytes", std::string(64, 'x'), ipp, local, "", 0, mStatus_Invalid},
        {"empty instance", "", ipp, local, "", 0, mStatus_Invalid},
        {"tab", "Tab\there", ipp, local, "", 0, mStatus_Invalid},
        {"escape", "Esc\x1b[2J", ipp, local, "", 0, mStatus_Invalid},
        {"carriage return", "Line\rfeed", ipp, local, "", 0, mStatus_Invalid},
        {"delete", "Del\x7f", ipp, local, "", 0, mStatus_Invalid},
        {"NUL", std::string("a\0b", 3), ipp, local, "", 0, mStatus_Invalid},
        {"lone byte", "Lone \xff byte", ipp, local, "", 0, mStatus_Invalid},
        {"stray continuation", "Stray \x80 continuation", ipp, local, "", 0, mStatus_Invalid},
        {"overlong", "Overlong \xc0\xaf", ipp, local, "", 0, mStatus_Invalid},
        {"surrogate", "Surrogate \xed\xa0\x80", ipp, local, "", 0, mStatus_Invalid},
        {"past U+10FFFF", "Past \xf4\x90\x80\x80", ipp, local, "", 0, mStatus_Invalid},
        {"cut short", "Cut short \xe6\x97", ipp, local, "", 0, mStatus_Invalid},
        // Domains and the names built of the parts.
        {"label over 63 in the domain", "Box", ipp, std::string(1, '\x40') + std::string(64, 'd') + '\0', "",
         0, mStatus_Invalid},
        {"full name over 255", std::string(63, 'x'), ipp, wireName(longDomain + "local"), "", 0, mStatus_Invalid},
        {"full name of 255", std::string(63, 'x'), ipp, wireName(domain181), "", 0, mStatus_NoError},
        {"full name of 256", std::string(63, 'x'), ipp, wireName(domain181 + "d"), "", 0, mStatus_Invalid},
        {"enumeration name over 255", "A", ipp, enumTooLong, "", 0, mStatus_Invalid},
        // TXT data: a run of length-prefixed strings of at most 512 bytes.
        {"TXT of 512 bytes", "Box", ipp, local, wellFormed512, 0, mStatus_NoError},
        {"TXT of 513 bytes", "Box", ipp, local, wellFormed512 + '\0', 0, mStatus_TxtTooLongErr},
        {"TXT too long", "Box", ipp, local, std::string(600, '\x05'), 0, mStatus_TxtTooLongErr},
        {"TXT past its length", "Box", ipp, local, "\x09short", 0, mStatus_BadParamErr},
        {"TXT short of its length", "Box", ipp, local, std::string("\x05" "abcde\x03", 7), 0, mStatus_BadParamErr},
        // Missing input is BadParam, before any other check.
        {"no TXT pointer", "Box", ipp, local, "abcd", kNullTxt, mStatus_BadParamErr},
        {"no TXT pointer, too long", "Box", ipp, local, std::string(600, '\x05'), kNullTxt, mStatus_BadParamErr},
        {"no TXT pointer, bad type", "Box", wireName("_http"), local, "abcd", kNullTxt, mStatus_BadParamErr},
        {"no TXT pointer, no data", "Box", ipp, local, "", kNullTxt, mStatus_NoError},
        {"no name", "", ipp, local, "", kNullName, mStatus_BadParamErr},
        {"no type", "Box", "", local, "", kNullType, mStatus_BadParamErr},
        {"no domain", "Box", ipp, "", "", kNullDomain, mStatus_BadParamErr},
        // Subtypes (RFC 6763 7.1, 7.2): labels of 1-63 bytes, each once, and
        // their names within 255 bytes; at most 16.
        {"subtypes", "Box", ipp, local, "", 0, mStatus_NoError, {"_printer", "_scanner", "any bytes \x01"}},
        {"63-byte subtype", "Box", ipp, local, "", 0, mStatus_NoError, {std::string(63, 's')}},
        {"64-byte subtype", "Box", ipp, local, "", 0, mStatus_Invalid, {std::string(64, 's')}},
        {"empty subtype", "Box", ipp, local, "", 0, mStatus_Invalid, {"_printer", ""}},
        {"subtype twice", "Box", ipp, local, "", 0, mStatus_Invalid, {"_printer", "_PRINTER"}},
        {"16 subtypes", "Box", ipp, local, "", 0, mStatus_NoError,
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p"}},
        {"17 subtypes", "Box", ipp, local, "", 0, mStatus_BadParamErr,
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q"}},
        // 1 + 63 for the label, 5 for "_sub", 10 for "_ipp._tcp": 176 are
        // left for the domain.
        {"subtype name of 255", "A", ipp, wireName(std::string(60, 'd') + "." + std::string(60, 'd') + "." + std::string(52, 'd')),
         "", 0, mStatus_NoError, {std::string(63, 's')}},
        {"subtype name of 256", "A", ipp, wireName(std::string(60, 'd') + "." + std::string(60, 'd') + "." + std::string(53, 'd')),
         "", 0, mStatus_Invalid, {std::string(63, 's')}},
    };
    // Each row is turned into the structures a caller would pass. They live inside the loop body,
    // so nothing of one row reaches the next and the pointers in p stay valid through the check.
    for (auto &c : cases) {
        domainlabel l{};
        // The length byte gives the full size even where the copy below is cut to fit the array.
        // For the 64-byte name it says 64, and that is what has to be refused.
        l.c[0] = uint8_t(c.name.size());
        memcpy(l.c + 1, c.name.data(), std::min<size_t>(c.name.size(), sizeof l.c - 1));
        // Zeroed, so an empty type or domain in a row reads as the root name rather than stray
        // bytes.
        domainname t{}, d{};
        // These two copies have no cap: a new row's type and domain must fit a domainname. The
        // longest here is the 240-byte domain.
        memcpy(t.c, c.type.data(), c.type.size());
        memcpy(d.c, c.domain.data(), c.domain.size());
        ServiceParams p;
        p.name = c.nulls & kNullName ? nullptr : &l;
        p.type = c.nulls & kNullType ? nullptr : &t;
        p.domain = c.nulls & kNullDomain ? nullptr : &d;
        p.txt = c.nulls & kNullTxt ? nullptr : reinterpret_cast<const uint8_t *>(c.txt.data());
        // Set even when txt is null. That separates the null-pointer rows: null with 4 bytes
        // claimed is a bad parameter, null with length 0 is simply no TXT data.
        p.txtLen = uint16_t(c.txt.size());
        // The subtype list is an array of records, of which the test fills in just the SubType
        // label. The vector has its final size from the start, so the pointer handed to p stays
        // good.
        std::vector<AuthRecord> subs(c.subtypes.size());
        for (size_t i = 0; i < subs.size(); i++) {
            // As with the instance name, the length byte is not cut while the copy is: the 64-byte
            // subtype announces 64 and stores 63.
            subs[i].SubType.c[0] = uint8_t(c.subtypes[i].size());
            memcpy(subs[i].SubType.c + 1, c.subtypes[i].data(), std::min<size_t>(c.subtypes[i].size(), 63));
        }
        p.subtypes = subs.data();
        p.numSubtypes = uint32_t(subs.size());
        // Only the check is called, so no engine or link is needed. A mismatch names its row and
        // the loop goes on.
        EXPECT_EQ(checkService(p), c.st) << c.what;
    }
}

// A rename takes two steps: labelNumber reads the number a label ends in and where the text before
// it stops, then numberedLabel writes that text with a new number. A zero, a missing space, empty
// brackets or nothing before the bracket do not count as a number, so those labels get " (2)"
// added whole.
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
        // Starts as the whole length because labelNumber leaves it alone when it finds no number.
        // "Printer (0)" thus keeps all 11 bytes, while "Printer (9)" is brought down to 7.
        size_t base = in[0];
        uint32_t n = labelNumber(in.data(), false, &base);
        uint8_t out[64];
        // The base is cut to make room for the suffix. For 58 x's and " (99)", n is 99 and base
        // 58; " (100)" takes 6 bytes, so 63 - 6 = 57 x's remain. With no number found, counting
        // starts at 2, the unnumbered name being the first.
        numberedLabel(in.data() + 1, base, false, n ? n + 1 : 2, out);
        EXPECT_EQ(labelText(out), c.to) << c.from;
        EXPECT_LE(out[0], 63);
    }
}

// With the flag true the same two functions use the host form, "-2" instead of " (2)".
TEST(Records, HostRenames) {
    uint8_t out[64];
    auto base = label("alpha");
    numberedLabel(base.data() + 1, base[0], true, 2, out);
    EXPECT_EQ(labelText(out), "alpha-2");
    numberedLabel(base.data() + 1, base[0], true, 13, out);
    EXPECT_EQ(labelText(out), "alpha-13");
    // 61 + 2 = 63 bytes, a full label. "-2" needs two of them, so the cut at 61 drops the two-byte
    // character exactly and the result is again 63 bytes long.
    auto longBase = label(std::string(61, 'h') + "\xc3\xa9");
    numberedLabel(longBase.data() + 1, longBase[0], true, 2, out);
    EXPECT_EQ(labelText(out), std::string(61, 'h') + "-2");
    // The numbers of host labels, as the names seen claimed are read.
    struct Case { std::string label; uint32_t n; size_t base; } cases[] = {
        {"alpha-2", 2, 5}, {"alpha-13", 13, 5}, {"a-b-7", 7, 3}, {"alpha", 0, 0},
        {"alpha-", 0, 0}, {"-7", 0, 0}, {"alpha-0", 0, 0}, {"alpha7", 0, 0},
        {"Printer (2)", 0, 0}, {"10", 0, 0}};
    // The last hyphen counts: "a-b-7" gives 7 with a base of 3, "a-b". Without a number the result
    // is 0 and b keeps the 0 it was set to, so a caller must look at the number before using the
    // base.
    for (auto &c : cases) {
        auto in = label(c.label);
        size_t b = 0;
        EXPECT_EQ(labelNumber(in.data(), true, &b), c.n) << c.label;
        EXPECT_EQ(b, c.base) << c.label;
    }
}

TEST(Records, ReverseNames) {
    // Not cleared, so makeReverseName has to write the closing zero itself. The IPv6 name later
    // overwrites the shorter IPv4 one in the same buffer.
    uint8_t out[kMaxReverseName];
    char text[256];
    makeReverseName(fakes::ipv4(192, 0, 2, 17), out);
    wire::formatName(out, text, sizeof text);
    EXPECT_STREQ(text, "17.2.0.192.in-addr.arpa.");
    // IPv6 is reversed by hex digit, not by byte, with zeros written out: 32 labels of one digit,
    // lowest digit first.
    makeReverseName(fakes::ipv6("2001:db8::1:abcd"), out);
    wire::formatName(out, text, sizeof text);
    EXPECT_STREQ(text, "d.c.b.a.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
    // 32 labels of 2 bytes, 4 for "ip6", 5 for "arpa" and the closing zero: 74 bytes. The constant
    // must match this longest case exactly, since buffers are sized by it.
    EXPECT_EQ(wire::nameLength(out), kMaxReverseName);
}

// The slot holds only addresses, with no records built for them.
TEST(Records, OnLink) {
    HostSlot s;
    s.config.ipv4 = s.config.ipv6 = true;
    for (InterfaceAddress a : {InterfaceAddress{fakes::ipv4(192, 0, 2, 1), 24},
                               InterfaceAddress{fakes::ipv6("2001:db8:1::5"), 64},
                               // prefix unknown: itself only
                               InterfaceAddress{fakes::ipv4(198, 51, 100, 9), 0}}) {
        HostAddress *e = s.newEntry();
        // Set by hand, as nothing else here marks the entry as in use.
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

// The result is seen from our side: 1 means our set is later and wins, -1 that we lose, 0 that the
// sets are the same and there is no conflict. A TieRecord here is class, type, data and data
// length.
TEST(Records, TieBreakOrder) {
    // pre is the start of a1, so only its length makes it earlier. hi is a single byte yet later
    // than all of a1, because 200 against 192 decides before length counts.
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
    // Both sets go in with their counts, since they may differ: in the last row the first records
    // are equal and our one left over makes our set later.
    for (auto &c : cases) EXPECT_EQ(compareProbeSets(c.ours.data(), int(c.ours.size()), c.theirs.data(),
                                                     int(c.theirs.size())), c.expect) << c.what;
}

// These are upper bounds, so a smaller layout passes and only growth past a limit fails. sizeof
// does not count memory a structure merely points to.
TEST(Records, StorageSizes) {
    // The daemon keeps one mDNS in static storage; idle memory matters. Most
    // of it is the address table: 16 interfaces of 32 addresses, each
    // record with its times of the last multicast over either family.
    EXPECT_LE(sizeof(mDNS), 196u * 1024);
    EXPECT_LE(sizeof(ServiceRecordSet), 4u * 1024);
}

}  // namespace
