// The interface selection lists: parsing and the choice they make.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "posix/interface_filter.h"

extern "C" __attribute__((visibility("default"))) const char ProgramName[] = "filter_test";

using mdns::posix::InterfaceFilter;

namespace {

std::string text(const char *s) { return s ? s : "(null)"; }

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    for (size_t p = 0; p < s.size();) {
        size_t n = s.find(' ', p);
        if (n == std::string::npos) n = s.size();
        out.push_back(s.substr(p, n - p));
        p = n + 1;
    }
    return out;
}

}  // namespace

TEST(InterfaceFilter, ListsChooseInterfaces) {
    struct Case {
        const char *allow, *deny;
        const char *selected, *refused;  // names one space apart
        bool loopbackLastResort;         // selection off: loopback as before
    } cases[] = {
        {nullptr, nullptr, "eth0 br-lan wan", "", true},
        {"", " ,\t", "eth0 br-lan wan", "", true},  // blank lists are no lists
        {"br-lan", nullptr, "br-lan", "eth0 wan br-la br-lan0 BR-LAN", false},
        {"br-lan,wlan0", "", "br-lan wlan0", "eth0 wan", false},
        {" br-lan ,, wlan0\n", nullptr, "br-lan wlan0", "eth0", false},
        {nullptr, "wan pppoe-wan", "eth0 br-lan", "wan pppoe-wan", false},
        {"br-lan wan", "wan", "br-lan", "wan eth0", false},  // denied wins
        {"lo", nullptr, "", "lo eth0", false},                // loopback never
        {"averyveryverylongname", nullptr, "", "eth0 averyveryveryl", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("allow " + text(c.allow) + " deny " + text(c.deny));
        InterfaceFilter f;
        f.load(c.allow, c.deny);
        EXPECT_EQ(f.active(), !c.loopbackLastResort);
        for (const std::string &name : words(c.selected))
            EXPECT_TRUE(f.selects(name.c_str(), false)) << name;
        for (const std::string &name : words(c.refused))
            EXPECT_FALSE(f.selects(name.c_str(), name == "lo")) << name;
        // The selection off leaves loopback to the caller's last resort.
        EXPECT_EQ(f.selects("lo", true), c.loopbackLastResort);
    }
}

TEST(InterfaceFilter, ReportsTheListsAsRead) {
    InterfaceFilter f;
    f.load(" br-lan,wlan0 ", nullptr);
    EXPECT_STREQ(f.allowed(), "br-lan wlan0");
    EXPECT_EQ(f.denied(), nullptr);
    f.load("", "wan");
    EXPECT_EQ(f.allowed(), nullptr) << "a new load forgets the old lists";
    EXPECT_STREQ(f.denied(), "wan");
}

// A deny list too long to keep must not let its last names through: the
// selection then refuses every interface, and says the list was cut.
TEST(InterfaceFilter, OverlongListRefusesEverything) {
    std::string many;
    for (int i = 0; i < 40; ++i) many += "wan" + std::to_string(i) + ",";
    for (bool deny : {false, true}) {
        SCOPED_TRACE(deny ? "deny" : "allow");
        InterfaceFilter f;
        f.load(deny ? nullptr : many.c_str(), deny ? many.c_str() : nullptr);
        const char *kept = deny ? f.denied() : f.allowed();
        ASSERT_NE(kept, nullptr);
        std::string s = kept;
        EXPECT_LT(s.size(), mdns::limits::kMaxInterfaceListText);
        EXPECT_EQ(s.substr(0, 10), "wan0 wan1 ");
        EXPECT_EQ(s.substr(s.size() - 4), " ...");
        EXPECT_FALSE(f.selects("wan0", false));
        EXPECT_FALSE(f.selects("eth0", false));
        EXPECT_FALSE(f.selects("wan39", false));
    }
    // At the edge: the longest list kept whole (room for the mark stays),
    // and one byte more.
    const size_t room = mdns::limits::kMaxInterfaceListText - 5;
    for (size_t length : {room, room + 1}) {
        SCOPED_TRACE(length);
        std::string list;
        while (list.size() + 16 <= length) list += std::string(15, 'a') + " ";
        list += std::string(length - list.size(), 'b');
        InterfaceFilter f;
        f.load(nullptr, list.c_str());
        EXPECT_EQ(f.selects("eth0", false), length == room);
        EXPECT_EQ(std::string(f.denied()) == list, length == room);
    }
}

TEST(InterfaceFilter, ReadsTheEnvironment) {
    setenv("VESKMDNS_INTERFACES", "br-lan", 1);
    setenv("VESKMDNS_DENY_INTERFACES", "wan,br-lan", 1);
    InterfaceFilter f;
    f.loadEnvironment();
    EXPECT_STREQ(f.allowed(), "br-lan");
    EXPECT_STREQ(f.denied(), "wan br-lan");
    EXPECT_FALSE(f.selects("br-lan", false));
    unsetenv("VESKMDNS_INTERFACES");
    unsetenv("VESKMDNS_DENY_INTERFACES");
    f.loadEnvironment();
    EXPECT_FALSE(f.active());
}
