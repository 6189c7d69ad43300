// The definition parser, driven by tables of file contents (raw bytes, NULs
// and carriage returns included) and the entries that result, head first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "entries.h"
#include "records/service.h"

using namespace std::string_literals;

namespace {

// One row of the table. The files are parsed into the same list without draining it in between, so
// a row can also show what does or does not carry over from one file to the next.
struct Case {
    const char *label;
    std::vector<std::string> files;  // parsed one after the other
    std::vector<Entry> expected;     // config_entry_list, head first
};

// Found by GoogleTest through the argument's type; a failure then names the row instead of dumping
// its contents.
void PrintTo(const Case &c, std::ostream *out) { *out << c.label; }

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A TXT string as stored: its length byte, then its bytes.
std::string txt(const std::string &s) { return std::string(1, static_cast<char>(s.size())) + s; }

const std::string kWorked =
    "DESC=Printer\nTYPE=_ipp._tcp\nPORT=631\nTXT=rp=ipp\nTXT=ty=Label\n"
    "DESC=Console\nTYPE=_ssh._tcp\nPORT=0x16\nTXT=v=2\n";
// The two TXT values of the first definition, 6 and 8 bytes long, each behind its length byte: 1 +
// 6 + 1 + 8 = 16 bytes.
const std::string kPrinterTxt =
    "\x06\x72\x70\x3D\x69\x70\x70\x08\x74\x79\x3D\x4C\x61\x62\x65\x6C"s;
const Entry kPrinter{"Printer", "_ipp._tcp", 631, kPrinterTxt};
// PORT=0x16 is hexadecimal, hence 22.
const Entry kConsole{"Console", "_ssh._tcp", 22, "\x03\x76\x3D\x32"s};
// kA and kB are complete on their own. Rows put kA before the bytes under test and often kB after
// them: kB in the result shows that parsing went on, its absence that the file ended there.
const std::string kA = "DESC=A\nTYPE=_a._tcp\nPORT=1\n";
const Entry kEntryA{"A", "_a._tcp", 1, ""};
const std::string kB = "DESC=B\nTYPE=_b._tcp\nPORT=2\n";
const Entry kEntryB{"B", "_b._tcp", 2, ""};

// The longest key the parser accepts; one more letter makes a run of 32, which is no key.
const std::string k31 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";  // 31 alphanumerics

const Case kCases[] = {
    // The worked example: two definitions, pushed newest first.
    {"worked example", {kWorked}, {kConsole, kPrinter}},
    {"worked example without its final newline",
     {kWorked.substr(0, kWorked.size() - 1)},
     {{"Console", "_ssh._tcp", 22, ""}, kPrinter}},
    {"unterminated PORT line drops its definition",
     {"DESC=Printer\nTYPE=_ipp._tcp\nPORT=631\nTXT=rp=ipp\nTXT=ty=Label\n"
      "DESC=Console\nTYPE=_ssh._tcp\nPORT=0x16"},
     {kPrinter}},
    {"DESC, TYPE, PORT without a final newline", {"DESC=A\nTYPE=_a._tcp\nPORT=1"}, {}},
    {"file ends right after a key's =", {kA + "TXT="}, {kEntryA}},
    {"file ends inside a key", {kA + "TX"}, {kEntryA}},
    {"file ends inside a value", {kA + "TXT=abc"}, {kEntryA}},

    // Line ends: NUL and newline; carriage returns are ordinary bytes.
    {"first byte NUL", {"\0"s + kA}, {}},
    {"NUL after a key line goes on", {"DESC=A\nTYPE=_a._tcp\nPORT=1\0"s + kB}, {kEntryB, kEntryA}},
    {"NUL after an unknown key line goes on", {kA + "OTHER=1\0"s + kB}, {kEntryB, kEntryA}},
    {"NUL after a 31-character key line goes on", {kA + k31 + "=v\0"s + kB}, {kEntryB, kEntryA}},
    {"NUL after a 32-character run ends the file", {kA + k31 + "X=v\0"s + kB}, {kEntryA}},
    {"NUL inside a comment ends the file", {kA + "# note\0"s + kB}, {kEntryA}},
    {"NUL at the start of a line ends the file", {kA + "\0"s + kB}, {kEntryA}},
    {"zero bytes after the last newline", {kA + "\0\0\0"s}, {kEntryA}},
    {"empty lines and comments", {"\n\n# c\n\t#\n" + kA + "\n"}, {kEntryA}},
    {"CR LF lines keep the CR in every value",
     {"DESC=Web\r\nTYPE=_http._tcp\r\nPORT=80\r\nTXT=path=/\r\n"},
     {{"Web\r", "_http._tcp\r", 80, txt("path=/\r")}}},

    // Value length: 63 bytes is taken, 64 makes the line ignored.
    {"63-byte values taken whole",
     {"DESC=" + repeat('n', 63) + "\nTYPE=" + repeat('t', 63) + "\nPORT=1\n"},
     {{repeat('n', 63), repeat('t', 63), 1, ""}}},
    {"64-byte value ignored, next line read",
     {"DESC=A\nTYPE=" + repeat('t', 64) + "\nTYPE=_a._tcp\nPORT=1\n"},
     {kEntryA}},
    // A long DESC still ends the definition before it, and its own lines
    // (up to the next DESC) are skipped: they must not rewrite that one.
    {"64-byte DESC between two definitions",
     {kA + "DESC=" + repeat('n', 64) + "\nTYPE=_x._tcp\nPORT=9\nTXT=x\n" + kB},
     {kEntryB, kEntryA}},
    {"64-byte DESC ends an incomplete definition",
     {"DESC=A\nTYPE=_a._tcp\nDESC=" + repeat('n', 64) + "\nPORT=1\n"}, {}},
    {"64-byte value ended by NUL ends the file",
     {kA + "TXT=" + repeat('x', 64) + "\0TXT=y\n"s + kB},
     {kEntryA}},
    {"a huge line is ignored", {kA + "TXT=" + repeat('x', 100000) + "\n" + "TXT=y\n"},
     {{"A", "_a._tcp", 1, txt("y")}}},

    // Keys: 1 to 31 alphanumerics and "=", four case-sensitive keywords.
    {"lines that are not key lines or not keywords",
     {kA + "desc=B\n DESC=C\nDESC =D\nTY_PE=x\nPO-RT=2\nPort=3\nTXTS=x\n=x\n" + k31 +
      "X=y\nD\xC9SC=E\n"},
     {kEntryA}},
    {"key lines before the first DESC are ignored",
     {"TYPE=_x._tcp\nPORT=5\nTXT=a\n" + kA}, {kEntryA}},
    {"two DESC lines in a row", {"DESC=A\n" + kB}, {kEntryB}},
    {"later TYPE and PORT replace earlier ones",
     {"DESC=A\nTYPE=_x._tcp\nPORT=9\nTYPE=_a._tcp\nPORT=1\n"}, {kEntryA}},
    {"values keep every further =",
     {"DESC==x\nTYPE=_a._tcp\nPORT=1\nTXT=a=b=c\n"}, {{"=x", "_a._tcp", 1, txt("a=b=c")}}},
    {"empty DESC and TYPE values count", {"DESC=\nTYPE=\nPORT=1\n"}, {{"", "", 1, ""}}},
    {"values are bytes", {"DESC=\xFF\x80 x\nTYPE=_a._tcp\nPORT=1\n"},
     {{"\xFF\x80 x", "_a._tcp", 1, ""}}},
    {"incomplete definitions are dropped",
     {"DESC=notype\nPORT=1\nDESC=noport\nTYPE=_a._tcp\nDESC=port0\nTYPE=_a._tcp\nPORT=0\n"},
     {}},

    // TXT data: length-prefixed strings, 255 bytes at most.
    {"empty TXT value adds one zero byte", {kA + "TXT=\n"}, {{"A", "_a._tcp", 1, "\0"s}}},
    {"TXT data of exactly 255 bytes, then nothing fits",
     {kA + "TXT=" + repeat('a', 63) + "\nTXT=" + repeat('b', 63) + "\nTXT=" + repeat('c', 63) +
      "\nTXT=" + repeat('d', 62) + "\nTXT=\nTXT=e\n"},
     {{"A", "_a._tcp", 1,
       txt(repeat('a', 63)) + txt(repeat('b', 63)) + txt(repeat('c', 63)) +
           txt(repeat('d', 62))}}},
    {"a string that does not fit, then one that does",
     {kA + "TXT=" + repeat('a', 63) + "\nTXT=" + repeat('b', 63) + "\nTXT=" + repeat('c', 63) +
      "\nTXT=" + repeat('d', 63) + "\nTXT=" + repeat('e', 61) + "\n"},
     {{"A", "_a._tcp", 1,
       txt(repeat('a', 63)) + txt(repeat('b', 63)) + txt(repeat('c', 63)) +
           txt(repeat('e', 61))}}},

    // Definitions never continue into another file.
    {"a definition split over two files",
     {"DESC=A\nTYPE=_a._tcp\n", "PORT=1\n" + kB}, {kEntryB}},
    {"definitions of several files, newest first", {kWorked, kA, kB},
     {kEntryB, kEntryA, kConsole, kPrinter}},
    {"an empty buffer", {""}, {}},
};

class ParserTable : public testing::TestWithParam<Case> {};

TEST_P(ParserTable, Entries) {
    const Case &c = GetParam();
    // Parsed in order, so the last file's definitions come first in the result.
    for (const std::string &file : c.files) parseBytes(file);
    EXPECT_EQ(takeEntries(), c.expected);
    // The log is not compared here, only emptied, so that lines about dropped definitions do not
    // reach the tests that do compare it.
    takeLog();
}

// The rows are copied while static objects are being set up, in the order they stand in this file.
// The table and the strings it is built from therefore have to come before this line.
INSTANTIATE_TEST_SUITE_P(Files, ParserTable, testing::ValuesIn(kCases));

// PORT: strtoul with base detection, with 32-bit results on every host. Only
// 1-65535 is a port; any other value drops the definition with a line that
// shows the value as converted.
struct PortCase {
    const char *text;
    // The value after conversion, not the port accepted: it may be 0 or above 65535, and the test
    // derives the outcome from it.
    uint32_t port;
};

// A leading 0 means octal: 050 is 5 * 8 = 40, and 08 stops before the 8 and gives 0. A minus sign
// negates modulo 2^32, so -1 becomes 4294967295, and -4294967295 becomes 1, which is a valid port.
// Magnitudes above 4294967295 stay at that maximum whatever the sign, so -4294967296 does not
// become 0.
const PortCase kPorts[] = {
    {"631", 631},          {"0x50", 80},          {"0X1f", 31},
    {"050", 40},           {"08", 0},             {"0", 0},
    {"abc", 0},            {"", 0},               {"80abc", 80},
    {" 80", 80},           {"\t\v\f\r80", 80},    {"80\r", 80},
    {"+7", 7},             {"-1", 0xFFFFFFFFu},   {"-0x10", 0xFFFFFFF0u},
    {"- 5", 0},            {"+-5", 0},            {"65535", 65535},
    {"65536", 65536},      {"70000", 70000},      {"0xFFFF", 65535},
    {"4294967295", 0xFFFFFFFFu},                  {"4294967296", 0xFFFFFFFFu},
    {"99999999999999999999999", 0xFFFFFFFFu},     {"-4294967295", 1},
    {"-4294967296", 0xFFFFFFFFu},                 {"0x100000000", 0xFFFFFFFFu},
};

// Quoted and escaped, so rows that differ only in tabs or carriage returns can be told apart.
void PrintTo(const PortCase &c, std::ostream *out) {
    *out << "PORT=" << testing::PrintToString(c.text);
}

class PortTable : public testing::TestWithParam<PortCase> {};

TEST_P(PortTable, Converts) {
    const PortCase &c = GetParam();
    // TYPE is always present, so PORT is the only possible reason for a dropped definition.
    parseBytes("DESC=P\nTYPE=_p._tcp\nPORT="s + c.text + "\n");
    std::vector<Entry> expected;
    std::vector<std::string> log;
    // Each value leads to one of three outcomes: 0 is reported as missing, anything above 65535 as
    // out of range, and the rest gives an entry. Thus either the entry or the log line is
    // expected, never both.
    const std::string skipped = "6 Definition \"P\" in "s + kParsedPath + " skipped: ";
    if (c.port == 0)
        log.push_back(skipped + "no PORT (or a PORT of 0)");
    else if (c.port > 65535)
        log.push_back(skipped + "PORT " + std::to_string(c.port) + " is outside 1-65535");
    else
        expected.push_back({"P", "_p._tcp", c.port, ""});
    EXPECT_EQ(takeEntries(), expected);
    EXPECT_EQ(takeLog(), log);
}

INSTANTIATE_TEST_SUITE_P(Values, PortTable, testing::ValuesIn(kPorts));

// Every definition dropped gets one line with its reasons, and a file without
// a "DESC" line one line of its own; an accepted one gets none.
TEST(ParserLog, WhyNothingCameOfIt) {
    const std::string in = "6 Definition \""s;
    const std::string at = "\" in "s + kParsedPath + " skipped: ";
    const std::string file = "6 Definition file "s + kParsedPath + " skipped: ";
    const std::string note = "\" in "s + kParsedPath + ": ";
    const std::string lineOut = note + "TXT line left out: ";
    const struct {
        std::string bytes;
        std::vector<std::string> log;
    } cases[] = {
        {kA, {}},
        {"DESC=Web\nPORT=80\n", {in + "Web" + at + "no TYPE"}},
        {"DESC=Web\nTYPE=_http._tcp\n", {in + "Web" + at + "no PORT (or a PORT of 0)"}},
        {"DESC=Web\n", {in + "Web" + at + "no TYPE, no PORT (or a PORT of 0)"}},
        {"DESC=Web\nPORT=-1\n", {in + "Web" + at + "no TYPE, PORT 4294967295 is outside 1-65535"}},
        // Each definition of a file on its own, in file order.
        {"DESC=One\nDESC=Two\nTYPE=_a._tcp\nPORT=70000\n" + kA,
         {in + "One" + at + "no TYPE, no PORT (or a PORT of 0)",
          in + "Two" + at + "PORT 70000 is outside 1-65535"}},
        // The name as written, an empty one included.
        {"DESC=\nTYPE=_a._tcp\n", {in + at + "no PORT (or a PORT of 0)"}},
        {"# only a comment\nTYPE=_a._tcp\nPORT=1\n", {file + "no DESC line"}},
        {"\0"s + kA, {file + "no DESC line"}},
        {"", {file + "no DESC line"}},
        // A name over 63 bytes: its definition is skipped, shown by the
        // first 63 bytes, also alone in its file or ended by a NUL.
        {"DESC=Router Console\nTYPE=_ssh._tcp\nPORT=22\nDESC=" + repeat('n', 64) +
             "\nTYPE=_http._tcp\nPORT=8080\n" + kB,
         {in + repeat('n', 63) + at + "the name is longer than 63 bytes"}},
        {"DESC=" + repeat('n', 300) + "\nTYPE=_http._tcp\nPORT=8080\n",
         {in + repeat('n', 63) + at + "the name is longer than 63 bytes"}},
        {"DESC=" + repeat('n', 64) + "\0"s + kB,
         {in + repeat('n', 63) + at + "the name is longer than 63 bytes"}},
        // TXT strings left out of a definition that is advertised: over 63
        // bytes (a DNS string could hold 255), or past 255 bytes of data;
        // before the first DESC a TXT line belongs to nothing.
        {"TXT=" + repeat('x', 64) + "\n" + kA + "TXT=" + repeat('x', 64) + "\nTXT=" +
             repeat('y', 255) + "\nTXT=ok\n",
         {in + "A" + lineOut + "longer than 63 bytes", in + "A" + lineOut + "longer than 63 bytes"}},
        {kA + "TXT=" + repeat('a', 63) + "\nTXT=" + repeat('b', 63) + "\nTXT=" + repeat('c', 63) +
             "\nTXT=" + repeat('d', 63) + "\nTXT=" + repeat('e', 61) + "\nTXT=f\n",
         {in + "A" + lineOut + "the TXT data would pass 255 bytes",
          in + "A" + lineOut + "the TXT data would pass 255 bytes"}},
        // A definition the core will refuse for its type is kept (the server
        // logs the refusal at each registration); the reason is said here.
        {"DESC=Office Printer\r\nTYPE=_ipp._tcp\r\nPORT=631\r\n",
         {in + "Office Printer\r" + note + "TYPE ends with a carriage return"}},
        {"DESC=Office Printer\nTYPE=_ipp.tcp\nPORT=631\n",
         {in + "Office Printer" + note + "TYPE must be _name._tcp or _name._udp"}},
        // An incomplete definition says only why it is skipped.
        {"DESC=Web\nTYPE=_http.tcp\n", {in + "Web" + at + "no PORT (or a PORT of 0)"}},
    };
    for (const auto &c : cases) {
        parseBytes(c.bytes);
        takeEntries();
        EXPECT_EQ(takeLog(), c.log) << testing::PrintToString(c.bytes);
    }
}

// The loader's word on a type agrees with the core's own check of the type
// as the server hands it over (converted the same way): a line exactly for
// the types that the core refuses.
TEST(ParserLog, TypeNoteAgreesWithTheCore) {
    const char *const types[] = {
        "_ipp._tcp", "_IPP._TCP", "_x._udp", "_ipp._Udp", "_ipp._tcp.", "_ipp._tcp..",
        "_0123456789abcde._tcp", "_0123456789abcdef._tcp", "_ipp\\._tcp._udp", "ipp._tcp",
        "_._tcp", "_ipp._tcp._x", "_ipp._sctp", "_ipp._tc", "_ipp.tcp", "_ipp", "", ".",
        "_ipp._tcp\r", "_ipp._t\rp", "_ipp._tcp\\", "_a\\046b._tcp",
    };
    domainlabel name = {};
    MakeDomainLabelFromLiteralString(&name, "A");
    domainname domain = {};
    MakeDomainNameFromDNSNameString(&domain, "local.");
    for (const char *type : types) {
        domainname wire = {};
        MakeDomainNameFromDNSNameString(&wire, type);
        mdns::ServiceParams params;
        params.name = &name;
        params.type = &wire;
        params.domain = &domain;
        bool refused = mdns::checkService(params) == mStatus_Invalid;
        parseBytes("DESC=A\nTYPE="s + type + "\nPORT=1\n");
        EXPECT_EQ(takeEntries().size(), 1u) << type;
        EXPECT_EQ(takeLog().size(), refused ? 1u : 0u) << testing::PrintToString(type);
    }
}

// The fields that the server relies on: links, the shared domain constant.
TEST(ParserEntry, LinksAndDomain) {
    // Two definitions are the least that can show a link and a shared domain. B was parsed last
    // and is therefore the head.
    parseBytes(kA + kB);
    ASSERT_NE(config_entry_list, nullptr);
    const config_entry *b = config_entry_list;
    ASSERT_NE(b->next, nullptr);
    // The entry added first must end the list, as takeEntries walks it until next is null.
    EXPECT_EQ(b->next->next, nullptr);
    // Compares the pointers, not the text: an equal copy would fail. takeEntries relies on this
    // when it frees name and type but leaves domain alone.
    EXPECT_EQ(b->domain, b->next->domain);  // one constant, not a copy
    // serviceRecord has to sit at offset 0, so that its address is also that of the entry around
    // it. A field placed before it would break this.
    EXPECT_EQ(static_cast<const void *>(&b->serviceRecord), static_cast<const void *>(b));
    // Last, because it frees the entries that b points into.
    takeEntries();
    EXPECT_TRUE(takeLog().empty());
}

}  // namespace
