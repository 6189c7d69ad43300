#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wire/name.h"

using namespace mdns::wire;

namespace {

// The explicit length keeps zero bytes in the string, so the closing zero of a name is compared
// too.
std::string wire(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

struct PresentationCase {
    const char *text;
    bool ok;
    std::string bytes;  // wire form when ok
};

TEST(Name, PresentationForm) {
    const std::string max63(63, 'a');
    const PresentationCase cases[] = {
        {"_ipp._tcp", true, std::string("\4_ipp\4_tcp\0", 11)},
        {"local.", true, std::string("\5local\0", 7)},
        {"", true, std::string("\0", 1)},
        {".", true, std::string("\0", 1)},
        {"a\\.b.c", true, std::string("\3a.b\1c\0", 7)},
        {"a\\\\b", true, std::string("\3a\\b\0", 5)},
        {"\\065\\032x", true, std::string("\3A x\0", 5)},
        {"\\255", true, std::string("\1\xff\0", 3)},
        {"\\256", false, {}},
        {"\\12", false, {}},
        {"\\12a", false, {}},
        {"abc\\", false, {}},
        {"_ipp._tcp.\\9x", false, {}},
        {"a..b", false, {}},
        {".a", false, {}},
        {max63.c_str(), true, "\x3f" + max63 + std::string("\0", 1)},
    };
    for (const auto &c : cases) {
        domainname n;
        memset(n.c, 'x', sizeof n.c);
        uint8_t *end = makeNameFromPresentation(&n, c.text);
        EXPECT_EQ(end != nullptr, c.ok) << c.text;
        if (end && c.ok) {
            EXPECT_EQ(wire(n.c, size_t(end - n.c)), c.bytes) << c.text;
        }
        // A failed text leaves no prefix of itself behind as a name.
        if (!c.ok) {
            EXPECT_EQ(n.c[0], 0) << c.text;
        }
    }
}

TEST(Name, PresentationLimits) {
    domainname n;
    std::string l64(64, 'b');
    EXPECT_EQ(makeNameFromPresentation(&n, l64.c_str()), nullptr);
    // 4 labels of 63 = 256 bytes with the lengths, plus the zero: too long.
    std::string l63(63, 'c');
    std::string four = l63 + "." + l63 + "." + l63 + "." + l63;
    EXPECT_EQ(makeNameFromPresentation(&n, four.c_str()), nullptr);
    // 3 x 64 + 1 label of 61 + final zero = 255 bytes exactly: accepted.
    std::string fits = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'd');
    uint8_t *end = makeNameFromPresentation(&n, fits.c_str());
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end - n.c, 255);
    EXPECT_EQ(nameLength(n.c), 255u);
    std::string over = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'd');
    EXPECT_EQ(makeNameFromPresentation(&n, over.c_str()), nullptr);
    EXPECT_EQ(makeNameFromPresentation(nullptr, "a"), nullptr);
    EXPECT_EQ(makeNameFromPresentation(&n, nullptr), nullptr);
}

TEST(Name, LiteralLabel) {
    // Dots and backslashes are plain content here, and overlong text is cut to 63 bytes instead of
    // refused. The cut must not split a UTF-8 character: after 61 bytes a three-byte one would end
    // at 64, so the label stops at 61.
    struct Case { std::string text; std::string label; } cases[] = {
        {"My Printer.2nd floor", "My Printer.2nd floor"},
        {"back\\slash", "back\\slash"},
        {"", ""},
        {std::string(63, 'x'), std::string(63, 'x')},
        {std::string(70, 'x'), std::string(63, 'x')},
        // A two-byte character (U+00E9) straddling byte 63 is left out whole.
        {std::string(62, 'x') + "\xc3\xa9z", std::string(62, 'x')},
        // A three-byte character (U+20AC) ending exactly at byte 63 stays.
        {std::string(60, 'x') + "\xe2\x82\xac" + "z", std::string(60, 'x') + "\xe2\x82\xac"},
        {std::string(61, 'x') + "\xe2\x82\xac", std::string(61, 'x')},
    };
    for (const auto &c : cases) {
        domainlabel l;
        uint8_t *end = makeLabelFromLiteral(&l, c.text.c_str());
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(l.c[0], c.label.size());
        EXPECT_EQ(end, l.c + 1 + c.label.size());
        EXPECT_EQ(wire(l.c + 1, l.c[0]), c.label);
    }
    domainlabel l;
    EXPECT_EQ(makeLabelFromLiteral(&l, nullptr), nullptr);
    EXPECT_EQ(makeLabelFromLiteral(nullptr, "x"), nullptr);
}

TEST(Name, CompareAndHashFoldAsciiOnly) {
    const uint8_t a[] = "\7Printer\5local";
    const uint8_t b[] = "\7PRINTER\5LoCaL";
    const uint8_t c[] = "\7Printer\5locaM";
    EXPECT_TRUE(sameName(a, b));
    // Names that compare equal must hash equal, or a lookup by hash would miss another spelling.
    EXPECT_EQ(nameHash(a), nameHash(b));
    EXPECT_FALSE(sameName(a, c));
    // Non-ASCII bytes compare exactly: U+00C9 is not folded to U+00E9.
    const uint8_t u1[] = "\2\xc3\x89";
    const uint8_t u2[] = "\2\xc3\xa9";
    EXPECT_FALSE(sameName(u1, u2));
    // '@' (0x40) and '`' (0x60) differ by the case bit but are not letters.
    const uint8_t at[] = "\1@";
    const uint8_t bq[] = "\1`";
    EXPECT_FALSE(sameName(at, bq));
    const uint8_t shorter[] = "\7Printer";
    EXPECT_FALSE(sameName(a, shorter));
}

TEST(Name, FormatEscapes) {
    // The second label holds a backslash, a space and a tab; they come out as a doubled backslash,
    // \032 and \009.
    const uint8_t n[] = "\3a.b\3\\ \t\5local";
    char out[64];
    formatName(n, out, sizeof out);
    EXPECT_STREQ(out, "a\\.b.\\\\\\032\\009.local.");
    const uint8_t root[] = "";
    formatName(root, out, sizeof out);
    EXPECT_STREQ(out, ".");
    // Room for three characters and the terminator: the output is cut but still terminated.
    char small[4];
    formatName(n, small, sizeof small);
    EXPECT_STREQ(small, "a\\.");
}

TEST(Name, Join) {
    uint8_t out[256];
    const uint8_t label[] = "\7Printer";
    const uint8_t rest[] = "\4_ipp\4_tcp\5local";
    ASSERT_TRUE(joinName(out, label, rest));
    EXPECT_EQ(wire(out, nameLength(out)), std::string("\7Printer\4_ipp\4_tcp\5local\0", 25));
    uint8_t big[256];
    memset(big, 0, sizeof big);
    for (int i = 0; i < 3; i++) { big[i * 64] = 63; memset(big + i * 64 + 1, 'a', 63); }
    big[192] = 0;  // 193 bytes
    // Exactly 64 bytes with no zero after them, so the length byte alone bounds the label.
    uint8_t label63[64];
    label63[0] = 63;
    memset(label63 + 1, 'b', 63);
    EXPECT_FALSE(joinName(out, label63, big));  // 64 + 193 > 255
}

}  // namespace
