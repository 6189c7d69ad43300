// The advertising server against the fake core: the datagram walk, the
// registration and status callback, the address-change detector against the
// kernel, and the thread lifecycle. The tests that use the kernel first move
// the process into a network namespace of its own, so address changes are the
// test's alone.
#include "../../src/server.cpp"

#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_core.h"

config_entry *config_entry_list = nullptr;

static_assert(offsetof(config_entry, registered) == sizeof(ServiceRecordSet),
              "the fake reads the registered byte right behind the record set");

namespace {

using Calls = std::vector<std::string>;

// ---- helpers -------------------------------------------------------------

bool waitFor(const std::function<bool()> &done, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// The server's threads that have not finished (a sanitizer or the C library
// may run threads of their own, so the process's count says nothing).
int serverThreads() { return __atomic_load_n(&serverThreadsRunning, __ATOMIC_SEQ_CST); }

// Moves the process into a network namespace of its own (root only), once;
// threads created afterwards and the commands run by run() live in it.
bool enterPrivateNetwork() {
    static bool entered = unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0;
    return entered;
}

void run(const std::string &command) {
    ASSERT_EQ(system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

struct Entry {
    config_entry e = {};
    std::string name, type;
    Entry(const char *n, uint32_t port, const char *t = "_ipp._tcp") : name(n), type(t) {
        e.name = name.data();
        e.type = type.data();
        e.domain = "local.";
        e.port = port;
    }
};

// Links the entries into config_entry_list in the order given.
void setList(std::vector<Entry *> entries) {
    config_entry_list = nullptr;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        (*it)->e.next = config_entry_list;
        config_entry_list = &(*it)->e;
    }
}

void resetServer(const fake::Script &script = fake::Script()) {
    serverState = ServerState{};
    lastInitStatus = mStatus_NoError;
    config_entry_list = nullptr;
    fake::reset(script);
}

// ---- the datagram walk ---------------------------------------------------

std::string attribute(uint16_t type, size_t payload, int lengthOverride = -1) {
    uint16_t length = lengthOverride >= 0 ? lengthOverride : 4 + payload;
    std::string a(4, '\0');
    memcpy(&a[0], &length, 2);
    memcpy(&a[2], &type, 2);
    a.append(payload, '\x7f');
    a.resize((a.size() + 3) & ~size_t(3), '\0');
    return a;
}

// A message with its header, an ifaddrmsg and the attributes; the length
// field may be set to a lie, and padding follows to a multiple of 4. The
// ifaddrmsg's bytes are 0x01 but for its index.
std::string message(uint16_t type, const std::string &attributes = "",
                    int64_t lengthOverride = -1, uint16_t flags = 0, uint32_t ifIndex = 0x01010101) {
    std::string body(8, '\x01');
    memcpy(&body[4], &ifIndex, 4);
    body += attributes;
    uint32_t length = lengthOverride >= 0 ? uint32_t(lengthOverride) : 16 + body.size();
    std::string m(16, '\0');
    memcpy(&m[0], &length, 4);
    memcpy(&m[4], &type, 2);
    memcpy(&m[6], &flags, 2);
    m += body;
    m.resize((m.size() + 3) & ~size_t(3), '\0');
    return m;
}

const std::string local = attribute(IFA_LOCAL, 4);
const std::string address = attribute(IFA_ADDRESS, 4);
const std::string label = attribute(IFA_LABEL, 5);  // 9 bytes, padded to 12

struct WalkCase {
    const char *what;
    std::string datagram;
    bool raises;
};

TEST(DatagramWalk, TableOfCraftedDatagrams) {
    const std::string newLocal = message(RTM_NEWADDR, address + local);
    const WalkCase cases[] = {
        {"RTM_NEWADDR with IFA_LOCAL", newLocal, true},
        {"IFA_LOCAL behind an attribute padded to 4", message(RTM_NEWADDR, label + local), true},
        {"only IFA_ADDRESS", message(RTM_NEWADDR, address + label), false},
        {"RTM_DELADDR with IFA_LOCAL", message(RTM_DELADDR, address + local), false},
        {"no attributes", message(RTM_NEWADDR), false},
        {"match behind other messages",
         message(RTM_DELADDR, local) + message(RTM_NEWLINK, local) + newLocal, true},
        {"match behind NLMSG_DONE", message(NLMSG_DONE) + newLocal, false},
        {"message length below 16", message(RTM_NEWADDR, local, 15), false},
        {"message length below 16 before a match", message(RTM_NEWADDR, "", 12) + newLocal, false},
        {"message length past the end", message(RTM_NEWADDR, local, 16 + 8 + 8 + 4), false},
        {"message length above 2^31", message(RTM_NEWADDR, local, 0x80000020LL), false},
        {"message length past the end after a good one",
         message(RTM_NEWADDR, address) + message(RTM_NEWADDR, local, 200), false},
        {"message length not a multiple of 4, match next",
         message(RTM_NEWADDR, "zz", 26) + newLocal, true},
        {"attribute length below 4", message(RTM_NEWADDR, attribute(IFA_ADDRESS, 0, 2) + local),
         false},
        {"attribute length below 4, next message examined",
         message(RTM_NEWADDR, attribute(IFA_ADDRESS, 0, 3) + local) + newLocal, true},
        {"attribute length past its message",
         message(RTM_NEWADDR, attribute(IFA_ADDRESS, 4, 12) + local.substr(0, 4), 16 + 8 + 12),
         false},
        {"attribute past its message, next message examined",
         message(RTM_NEWADDR, attribute(IFA_LOCAL, 4, 12), 16 + 8 + 8) + newLocal, true},
        {"fewer than 4 bytes of attributes",
         message(RTM_NEWADDR, local, 16 + 8 + 3), false},
        {"header alone, shorter than an ifaddrmsg", message(RTM_NEWADDR, "", 16), false},
        {"fewer than 16 bytes", newLocal.substr(0, 15), false},
        {"empty", "", false},
    };
    for (const WalkCase &c : cases) {
        // The walk must not care where the buffer starts: the kernel's is
        // aligned, a fuzzer's need not be.
        for (size_t shift : {0, 1, 3}) {
            std::string buffer = std::string(shift, '\0') + c.datagram;
            const uint8_t *data = reinterpret_cast<const uint8_t *>(buffer.data()) + shift;
            EXPECT_EQ(ipChangeDatagramAddsAddress(data, c.datagram.size()), c.raises)
                << c.what << " (shift " << shift << ")";
        }
    }
}

// A renewal or a replacement of an address held (new lifetimes) updates
// only its IFA_CACHEINFO's update stamp; a new address has both stamps
// equal. Only a new one, on an interface the core would use, counts.
TEST(DatagramWalk, OnlyANewAddressOnAnInterfaceInUseCounts) {
    auto cacheinfo = [](uint32_t created, uint32_t updated) {
        std::string a = attribute(IFA_CACHEINFO, 16);
        memcpy(&a[4 + 8], &created, 4);
        memcpy(&a[4 + 12], &updated, 4);
        return a;
    };
    fake::Script script;
    script.notInUse = {5};
    const struct {
        const char *what;
        std::string datagram;
        bool raises;
        std::vector<mDNSu32> asked;  // the interfaces the core was asked about
    } cases[] = {
        {"new: both stamps equal", message(RTM_NEWADDR, local + cacheinfo(700, 700), -1, 0, 2),
         true, {2}},
        {"renewed: updated later", message(RTM_NEWADDR, local + cacheinfo(700, 9100), -1, 0, 2),
         false, {}},
        {"stamps before the address", message(RTM_NEWADDR, cacheinfo(5, 6) + label + local),
         false, {}},
        {"a cache info of another length is none",
         message(RTM_NEWADDR, local + attribute(IFA_CACHEINFO, 12), -1, 0, 3), true, {3}},
        {"an IFA_LOCAL of 16 bytes is no IPv4 address",
         message(RTM_NEWADDR, attribute(IFA_LOCAL, 16) + cacheinfo(1, 1), -1, 0, 2), false, {}},
        {"new, on an interface not in use", message(RTM_NEWADDR, local, -1, 0, 5), false, {5}},
        {"a renewal behind a new address not in use, then a new one",
         message(RTM_NEWADDR, local, -1, 0, 5) +
             message(RTM_NEWADDR, local + cacheinfo(1, 2), -1, 0, 2) +
             message(RTM_NEWADDR, local + cacheinfo(3, 3), -1, 0, 4),
         true, {5, 4}},
    };
    for (const auto &c : cases) {
        fake::reset(script);
        EXPECT_EQ(ipChangeDatagramAddsAddress(reinterpret_cast<const uint8_t *>(c.datagram.data()),
                                              c.datagram.size()),
                  c.raises)
            << c.what;
        EXPECT_EQ(fake::snapshot().inUseAsked, c.asked) << c.what;
    }
}

// A message cut short by a datagram that ends early never reads past it.
TEST(DatagramWalk, NeverReadsPastTheGivenLength) {
    const std::string datagram = message(RTM_DELADDR, local) + message(RTM_NEWADDR, local);
    for (size_t cut = 0; cut < datagram.size(); cut++) {
        std::vector<uint8_t> exact(datagram.begin(), datagram.begin() + cut);
        EXPECT_FALSE(ipChangeDatagramAddsAddress(exact.data(), cut)) << cut;
    }
}

// ---- registration and status callback ------------------------------------

class Registration : public ::testing::Test {
protected:
    void SetUp() override { resetServer(); }
    fake::Registration only() {
        auto regs = fake::snapshot().registrations;
        EXPECT_EQ(regs.size(), 1u);
        return regs.empty() ? fake::Registration{} : regs[0];
    }
};

TEST_F(Registration, PassesTheSixteenArguments) {
    Entry printer("Printer", 631);
    const char txt[] = "\x05" "a=b c" "\x03" "x=1";
    printer.e.txtLength = 10;
    memcpy(printer.e.txtData, txt, 10);
    printer.e.txtData[10] = 0x55;  // beyond txtLength: not passed

    EXPECT_EQ(registerBonjourService(&printer.e), mStatus_NoError);
    fake::Registration r = only();
    EXPECT_EQ(r.m, &serverState.mdnsStorage);
    EXPECT_EQ(r.sr, &printer.e.serviceRecord);
    EXPECT_EQ(r.label, std::string("\x07Printer"));
    EXPECT_EQ(r.type, std::string("\x04_ipp\x04_tcp", 10) + '\0');
    EXPECT_EQ(r.domain, std::string("\x05local", 6) + '\0');
    EXPECT_EQ(r.host, nullptr);
    EXPECT_EQ(r.port[0], 0x02);
    EXPECT_EQ(r.port[1], 0x77);
    EXPECT_EQ(r.txtRecord, nullptr);
    EXPECT_EQ(r.txtInfo, printer.e.txtData);
    EXPECT_EQ(r.txtLength, 10);
    EXPECT_EQ(r.txt, std::string(txt, 10));
    EXPECT_EQ(printer.e.txtData[0], 0x05);
    EXPECT_EQ(r.subTypes, nullptr);
    EXPECT_EQ(r.numSubTypes, 0u);
    EXPECT_EQ(r.interface, fake::anyInterface);
    EXPECT_EQ(r.callback, &bonjourServiceCallback);
    EXPECT_EQ(r.context, nullptr);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(printer.e.registered, 0);
    EXPECT_TRUE(fake::snapshot().log.empty());
}

TEST_F(Registration, PortIsTheLowSixteenBitsMostSignificantFirst) {
    const struct { uint32_t port; uint8_t high, low; } cases[] = {
        {80, 0x00, 0x50}, {0x12340050, 0x00, 0x50}, {65535, 0xff, 0xff}, {0x10000, 0, 0},
        {0xfffffffe, 0xff, 0xfe}};
    for (auto c : cases) {
        fake::reset();
        Entry web("Web", c.port);
        registerBonjourService(&web.e);
        fake::Registration r = only();
        EXPECT_EQ(r.port[0], c.high) << c.port;
        EXPECT_EQ(r.port[1], c.low) << c.port;
    }
}

TEST_F(Registration, EmptyTxtGetsAZeroFirstByte) {
    Entry ssh("SSH", 22, "_ssh._tcp");
    ssh.e.txtData[0] = 0x55;
    ssh.e.txtData[1] = 0x66;
    registerBonjourService(&ssh.e);
    fake::Registration r = only();
    EXPECT_EQ(r.txtInfo, ssh.e.txtData);
    EXPECT_EQ(r.txtLength, 0);
    EXPECT_EQ(ssh.e.txtData[0], 0);
    EXPECT_EQ(ssh.e.txtData[1], 0x66);
}

TEST_F(Registration, RefusalReturnsTheStatusAndLogsOnce) {
    fake::Script script;
    script.registerResult["Printer"] = mStatus_Invalid;
    fake::reset(script);
    Entry printer("Printer", 631);
    EXPECT_EQ(registerBonjourService(&printer.e), mStatus_Invalid);
    EXPECT_EQ(printer.e.registered, 0);
    std::vector<fake::LogLine> expected = {
        {LOG_ERR, "There was an error registering service Printer (-65549)"}};
    EXPECT_EQ(fake::snapshot().log, expected);
}

struct CallbackCase {
    const char *what;
    mStatus status;
    mStatus renameResult;
    uint8_t registeredBefore, registeredAfter;
    int renames;
    std::vector<fake::LogLine> log;
};

TEST_F(Registration, CallbackByStatus) {
    // The name as the daemon logs it: wire form, up to the final zero.
    const std::string fullName("\7Printer\5_ipps\4_tcp\5local");
    const CallbackCase cases[] = {
        // What was published, once per start of the core: the first success.
        {"success", mStatus_NoError, 0, 0, 1, 0,
         {{LOG_INFO, "Service \"Printer\" on _ipps._tcp port 631 is advertised"}}},
        {"success again", mStatus_NoError, 0, 1, 1, 0, {}},
        {"conflict, rename accepted", mStatus_NameConflict, 0, 0, 0, 1, {}},
        {"conflict keeps registered", mStatus_NameConflict, 0, 1, 1, 1, {}},
        {"conflict, rename refused", mStatus_NameConflict, mStatus_BadStateErr, 1, 1, 1,
         {{LOG_ERR, "Error -65542 renaming Printer service"}}},
        {"memory freed", mStatus_MemFree, 0, 1, 1, 0, {}},
        {"unknown status", -1, 0, 0, 0, 0,
         {{LOG_WARNING, "mdns callback: " + fullName + " Unknown Status -1"}}},
        {"unknown status keeps registered", mStatus_NoMemoryErr, 0, 1, 1, 0,
         {{LOG_WARNING, "mdns callback: " + fullName + " Unknown Status -65539"}}},
    };
    for (const CallbackCase &c : cases) {
        fake::Script script;
        script.renameResult = c.renameResult;
        fake::reset(script);
        Entry printer("Printer", 631, "_ipps._tcp");
        ASSERT_EQ(registerBonjourService(&printer.e), mStatus_NoError);
        printer.e.registered = c.registeredBefore;
        mDNS *otherInstance = reinterpret_cast<mDNS *>(&serverState.platformStorage);
        bonjourServiceCallback(otherInstance, &printer.e.serviceRecord, c.status);
        fake::Record rec = fake::snapshot();
        EXPECT_EQ(printer.e.registered, c.registeredAfter) << c.what;
        EXPECT_EQ(fake::count("Rename Printer"), c.renames) << c.what;
        for (const domainlabel *newName : rec.renameNewNames)
            EXPECT_EQ(newName, nullptr) << c.what;
        EXPECT_EQ(rec.log, c.log) << c.what;
    }
}

// The name a service won under is logged when it is not the one registered:
// the core renamed it. The comparison is with the label as registered, so a
// name cut to 63 bytes, or before a character that would cross them, is no
// rename. The service is then logged as published, under that name.
TEST_F(Registration, NameWonUnderIsLoggedWhenTheCoreChangedIt) {
    const std::string long70(70, 'n');
    const std::string accentAt62 = std::string(62, 'n') + "\xc3\xa9";  // 64 bytes
    const struct {
        const char *what;
        std::string configured, won;
        std::vector<fake::LogLine> log;
    } cases[] = {
        {"same name", "Office Printer", "Office Printer", {}},
        {"renamed", "Office Printer", "Office Printer (2)",
         {{LOG_INFO, "Service \"Office Printer\" is now \"Office Printer (2)\": the name is "
                     "taken on the link"}}},
        {"cut to 63 bytes when registered", long70, long70.substr(0, 63), {}},
        {"cut before a character", accentAt62, std::string(62, 'n'), {}},
    };
    const auto published = [](const std::string &name) {
        return fake::LogLine{LOG_INFO,
                             "Service \"" + name + "\" on _ipp._tcp port 631 is advertised"};
    };
    for (const auto &c : cases) {
        fake::reset();
        Entry printer(c.configured.c_str(), 631);
        ASSERT_EQ(registerBonjourService(&printer.e), mStatus_NoError);
        domainname won = {};
        won.c[0] = static_cast<mDNSu8>(c.won.size());
        memcpy(won.c + 1, c.won.data(), c.won.size());
        memcpy(won.c + 1 + c.won.size(), "\4_ipp\4_tcp\5local", 17);
        printer.e.serviceRecord.ServiceName = &won;
        bonjourServiceCallback(&serverState.mdnsStorage, &printer.e.serviceRecord,
                               mStatus_NoError);
        EXPECT_EQ(printer.e.registered, 1) << c.what;
        std::vector<fake::LogLine> log = c.log;
        log.push_back(published(c.won));
        EXPECT_EQ(fake::snapshot().log, log) << c.what;
    }
}

// The host's name after each host-name conflict, one line per change; the
// look right after mDNS_Init takes the starting point and logs nothing.
TEST_F(Registration, HostRenamesAreLoggedOnceEach) {
    mDNS *m = &serverState.mdnsStorage;
    ASSERT_EQ(mDNS_Init(m, &serverState.platformStorage, nullptr, 0, 1, nullptr, nullptr),
              mStatus_NoError);
    logCoreReport(m, true);
    logCoreReport(m, false);
    EXPECT_TRUE(fake::snapshot().log.empty());
    fake::renameHost("vesk-2");
    logCoreReport(m, false);
    logCoreReport(m, false);
    fake::renameHost("vesk-3");
    logCoreReport(m, false);
    const char *tail = ": the name is taken on the link";
    EXPECT_EQ(fake::snapshot().log,
              (std::vector<fake::LogLine>{
                  {LOG_INFO, std::string("Host name \"vesk.local.\" is now \"vesk-2.local.\"") + tail},
                  {LOG_INFO, std::string("Host name \"vesk-2.local.\" is now \"vesk-3.local.\"") + tail}}));
    // A new start of the core counts afresh: its starting point is no rename.
    mDNS_FinalExit(m);
    logCoreReport(m, false);
    ASSERT_EQ(mDNS_Init(m, &serverState.platformStorage, nullptr, 0, 1, nullptr, nullptr),
              mStatus_NoError);
    logCoreReport(m, true);
    logCoreReport(m, false);
    mDNS_FinalExit(m);
    EXPECT_EQ(fake::snapshot().log.size(), 2u);
}

// ---- the detector against the kernel --------------------------------------

class Detector : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a network namespace";
        start();
    }
    void start(const fake::Script &script = fake::Script()) {
        resetServer(script);
        ASSERT_EQ(pthread_create(&thread, nullptr, ipChangeDetectThreadRoutine, nullptr), 0);
        started = true;
        joined = false;
        // Let the thread subscribe before the kernel is asked for changes.
        waitFor([] { return false; }, 0.3);
    }
    void stop() {
        flagSet(serverState.ipChangeStop);
        if (started && !joined)
            pthread_join(thread, nullptr);
        joined = true;
    }
    void TearDown() override { stop(); }
    // Nothing to wait for but time: a change has been notified when the
    // command returns, and the detector reads within its one-second wait.
    static void settle() { waitFor([] { return false; }, 1.5); }
    // True once the detector has ended on its own (it is then joined).
    bool ended() {
        if (!joined)
            joined = pthread_tryjoin_np(thread, nullptr) == 0;
        return joined;
    }
    pthread_t thread;
    bool started = false;
    bool joined = false;
};

TEST_F(Detector, AddingAnIPv4AddressRaisesTheFlag) {
    run("ip addr add 192.0.2.17/24 dev lo");
    EXPECT_TRUE(waitFor([] { return flagIsSet(serverState.ipChanged); }, 5));
    EXPECT_TRUE(fake::snapshot().log.empty());
}

// A renewal (new lifetimes) or a re-add of an address held is no change,
// also for an address the host held before the detector started; a new one
// on the same interface is.
TEST_F(Detector, RenewalOrReAddOfAHeldAddressDoesNotRaiseTheFlag) {
    run("ip addr add 192.0.2.40/24 dev lo");
    stop();
    start();  // 192.0.2.40 is held from the start now
    run("ip addr add 192.0.2.41/24 dev lo");
    ASSERT_TRUE(waitFor([] { return flagIsSet(serverState.ipChanged); }, 5));
    flagClear(serverState.ipChanged);
    // The kernel stamps an address's creation and updates in hundredths of
    // a second: a change within the same hundredth looks like the address
    // made anew (and would ask again for the restart it asked for already).
    waitFor([] { return false; }, 0.05);
    for (const char *address : {"192.0.2.40/24", "192.0.2.41/24"}) {
        run(std::string("ip addr change ") + address +
            " dev lo valid_lft 3600 preferred_lft 3600");
        run(std::string("ip addr replace ") + address + " dev lo");
    }
    settle();
    EXPECT_FALSE(flagIsSet(serverState.ipChanged));
    run("ip addr add 192.0.2.42/24 dev lo");
    EXPECT_TRUE(waitFor([] { return flagIsSet(serverState.ipChanged); }, 5));
    run("ip addr flush dev lo to 192.0.2.0/24");
}

// An address on an interface the core would not use is no change; the
// detector asks the core about the interface of each new address.
TEST_F(Detector, AddressOnAnInterfaceNotInUseDoesNotRaiseTheFlag) {
    stop();
    fake::Script script;
    script.notInUse = {1};  // loopback
    start(script);
    run("ip addr add 192.0.2.43/24 dev lo");
    settle();
    EXPECT_FALSE(flagIsSet(serverState.ipChanged));
    EXPECT_EQ(fake::snapshot().inUseAsked, std::vector<mDNSu32>{1});
    run("ip addr del 192.0.2.43/24 dev lo");
}

TEST_F(Detector, RemovingOrIPv6DoesNotRaiseTheFlag) {
    run("ip addr add 192.0.2.18/24 dev lo");
    ASSERT_TRUE(waitFor([] { return flagIsSet(serverState.ipChanged); }, 5));
    flagClear(serverState.ipChanged);
    run("ip addr del 192.0.2.18/24 dev lo");
    run("ip -6 addr add 2001:db8::18/64 dev lo nodad");
    // Nothing to wait for but time: the removal has been sent when the
    // command returns, and the detector reads within its one-second wait.
    waitFor([] { return false; }, 1.5);
    EXPECT_FALSE(flagIsSet(serverState.ipChanged));
}

// The port of this network namespace's socket that listens to the IPv4
// address group (the detector's), from /proc/net/netlink; 0 if none.
uint32_t detectorPort() {
    FILE *f = fopen("/proc/net/netlink", "r");
    if (f == nullptr)
        return 0;
    char line[256];
    unsigned long long sk;
    int protocol;
    unsigned port, groups, found = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "%llx %d %u %x", &sk, &protocol, &port, &groups) == 4 &&
            protocol == NETLINK_ROUTE && groups == RTMGRP_IPV4_IFADDR)
            found = port;
    fclose(f);
    return found;
}

TEST_F(Detector, NotificationFromAProcessIsIgnored) {
    // Any local process may send a netlink datagram to another's port: a
    // forged RTM_NEWADDR must not make the daemon withdraw and restart.
    uint32_t port = detectorPort();
    ASSERT_NE(port, 0u);
    int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    ASSERT_GE(sock, 0);
    struct {
        nlmsghdr h;
        ifaddrmsg ifa;
        rtattr rta;
        uint8_t addr[4];
    } msg = {};
    msg.h.nlmsg_len = sizeof msg;
    msg.h.nlmsg_type = RTM_NEWADDR;
    msg.ifa.ifa_family = AF_INET;
    msg.ifa.ifa_prefixlen = 24;
    msg.ifa.ifa_index = 1;
    msg.rta.rta_len = RTA_LENGTH(4);
    msg.rta.rta_type = IFA_LOCAL;
    uint8_t addr[4] = {192, 0, 2, 66};
    memcpy(msg.addr, addr, 4);
    ASSERT_TRUE(ipChangeDatagramAddsAddress(reinterpret_cast<uint8_t *>(&msg), sizeof msg));
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    ASSERT_EQ(sendto(sock, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(sizeof msg));
    close(sock);
    waitFor([] { return false; }, 1.5);
    EXPECT_FALSE(flagIsSet(serverState.ipChanged));
    // The kernel's own notification still counts.
    run("ip addr add 192.0.2.21/24 dev lo");
    EXPECT_TRUE(waitFor([] { return flagIsSet(serverState.ipChanged); }, 5));
}

void ignoreSignal(int) {}

// Without a descriptor to spare the socket cannot be opened: one warning,
// and the detector ends. Run in a child, whose descriptor limit is 0; it
// exits with 0 only when the log holds exactly that warning.
[[noreturn]] void detectWithoutDescriptors() {
    fake::reset();
    std::vector<fake::LogLine> expected = {
        {LOG_WARNING, std::string("Could not open NETLINK_ROUTE, ip-change detection wont "
                                  "work, 24 (") + strerror(EMFILE) + ")"}};
    rlimit none = {};  // no further descriptor
    setrlimit(RLIMIT_NOFILE, &none);
    ipChangeDetectThreadRoutine(nullptr);
    std::vector<fake::LogLine> log = fake::snapshot().log;
    for (const fake::LogLine &line : log)
        fprintf(stderr, "<%d> %s\n", line.level, line.text.c_str());
    // _exit: with no descriptor left, the leak checker of a sanitizer build
    // cannot do its work at exit (it hangs or fails the child).
    _exit(log == expected ? 0 : 1);
}

TEST(DetectorAlone, WithoutASocketWarnsAndEnds) {
    EXPECT_EXIT(detectWithoutDescriptors(), ::testing::ExitedWithCode(0),
                "Could not open NETLINK_ROUTE");
}

TEST_F(Detector, InterruptedWaitLogsAndEnds) {
    struct sigaction action = {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: select fails with EINTR
    sigaction(SIGUSR1, &action, nullptr);
    pthread_kill(thread, SIGUSR1);
    ASSERT_TRUE(waitFor([] { return !fake::snapshot().log.empty(); }, 5));
    std::vector<fake::LogLine> expected = {
        {LOG_ERR, "ipChange select error 4 (Interrupted system call)"}};
    EXPECT_EQ(fake::snapshot().log, expected);
    EXPECT_TRUE(waitFor([&] { return ended(); }, 5));
    run("ip addr add 192.0.2.19/24 dev lo");
    waitFor([] { return false; }, 1);
    EXPECT_FALSE(flagIsSet(serverState.ipChanged));
}

// ---- the thread lifecycle -------------------------------------------------

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a network namespace";
    }
    // A test that failed half-way still ends the server's threads.
    void TearDown() override {
        if (running)
            Server_stop();
    }
    void start(const fake::Script &script, std::vector<Entry *> entries) {
        resetServer(script);
        setList(entries);
        running = true;
        ASSERT_EQ(Server_start(), 1);
    }
    // Stops the server; afterwards no server thread may be left.
    void stop() {
        running = false;
        Server_stop();
        EXPECT_EQ(serverThreads(), 0);
        fake::Record rec = fake::snapshot();
        EXPECT_EQ(rec.coreRunning, 0);
        EXPECT_EQ(rec.misuse, 0);
    }
    bool running = false;
};

TEST_F(Lifecycle, EmptyListKeepsCycling) {
    start({}, {});
    ASSERT_TRUE(waitFor([] { return fake::count("Init") >= 2; }, 12));
    stop();
    fake::Record rec = fake::snapshot();
    ASSERT_GE(rec.calls.size(), 6u);
    EXPECT_EQ(Calls(rec.calls.begin(), rec.calls.begin() + 6),
              (Calls{"Init", "StartExit", "FinalExit", "Init", "StartExit", "FinalExit"}));
    EXPECT_TRUE(rec.log.empty());
}

TEST_F(Lifecycle, AllRefusedRetriesEachCycleWithoutServing) {
    fake::Script script;
    script.registerResult["A"] = mStatus_BadParamErr;
    script.registerResult["B"] = mStatus_Invalid;
    Entry a("A", 1), b("B", 2);
    start(script, {&a, &b});
    ASSERT_TRUE(waitFor([] { return fake::count("Init") >= 2; }, 12));
    ASSERT_TRUE(waitFor([] { return fake::count("FinalExit") >= 2; }, 2));
    stop();
    fake::Record rec = fake::snapshot();
    EXPECT_EQ(Calls(rec.calls.begin(), rec.calls.begin() + 5),
              (Calls{"Init", "Register A", "Register B", "StartExit", "FinalExit"}));
    EXPECT_EQ(fake::count("GetFDSet"), 0);
    EXPECT_EQ(fake::count("Deregister A") + fake::count("Deregister B"), 0);
    int cycles = fake::count("Init");
    ASSERT_EQ(rec.log.size(), 2u * cycles);
    for (int i = 0; i < cycles; i++) {
        EXPECT_EQ(rec.log[2 * i], (fake::LogLine{LOG_ERR, "There was an error registering service A (-65540)"}));
        EXPECT_EQ(rec.log[2 * i + 1], (fake::LogLine{LOG_ERR, "There was an error registering service B (-65549)"}));
    }
}

// Serving survives a signal; a stop withdraws only what the core confirmed,
// shuts the core down and ends both threads with no further cycle.
TEST_F(Lifecycle, StopDuringServingWithdrawsConfirmedEntries) {
    fake::Script script;
    script.confirm["Pending"] = false;
    script.registerResult["Refused"] = mStatus_Invalid;
    Entry confirmed("Confirmed", 80), pending("Pending", 81), refused("Refused", 82);
    start(script, {&confirmed, &pending, &refused});
    ASSERT_TRUE(waitFor([] { return fake::count("Confirmed Confirmed") == 1; }, 5));

    struct sigaction action = {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: select fails with EINTR
    sigaction(SIGUSR1, &action, nullptr);
    int before = fake::count("GetFDSet");
    pthread_kill(serverState.bonjourRegistrationThread, SIGUSR1);
    ASSERT_TRUE(waitFor([&] { return fake::count("GetFDSet") > before + 2; }, 5));
    EXPECT_EQ(fake::count("StartExit"), 0);
    EXPECT_EQ(serverThreads(), 2);  // registration and detector

    stop();
    fake::Record rec = fake::snapshot();
    EXPECT_EQ(confirmed.e.registered, 1);
    EXPECT_EQ(pending.e.registered, 0);
    EXPECT_EQ(fake::count("Init"), 1);
    Calls tail(rec.calls.end() - 3, rec.calls.end());
    EXPECT_EQ(tail, (Calls{"Deregister Confirmed", "StartExit", "FinalExit"}));
    EXPECT_EQ(fake::count("Deregister Pending") + fake::count("Deregister Refused"), 0);
    EXPECT_EQ(rec.log, (std::vector<fake::LogLine>{
                           {LOG_ERR, "There was an error registering service Refused (-65549)"},
                           {LOG_INFO, "Service \"Confirmed\" on _ipp._tcp port 80 is advertised"}}));
}

TEST_F(Lifecycle, StopDuringPauseEndsWithoutAnotherInit) {
    fake::Script script;
    script.registerResult["A"] = mStatus_BadParamErr;
    Entry a("A", 1);
    start(script, {&a});
    ASSERT_TRUE(waitFor([] { return fake::count("FinalExit") == 1; }, 5));
    waitFor([] { return false; }, 1.2);  // well inside the five-second pause
    stop();
    EXPECT_EQ(fake::count("Init"), 1);
}

// A new IPv4 address in the test's namespace: withdrawal, shut-down, pause,
// and a fresh cycle with every registered flag cleared before registering.
// Each start of the core logs once what it advertises.
TEST_F(Lifecycle, NewAddressRestartsTheCore) {
    fake::Script script;
    script.hostNameWon = true;
    script.interfaceNames = "eth0 wlan0";
    Entry a("A", 1), b("B", 2);
    start(script, {&a, &b});
    ASSERT_TRUE(waitFor([] { return fake::count("Confirmed B") == 1; }, 5));
    run("ip addr add 192.0.2.33/24 dev lo");
    ASSERT_TRUE(waitFor([] { return fake::count("FinalExit") == 1; }, 5));
    EXPECT_EQ(fake::count("Init"), 1);
    // Another address during the pause: cleared by the next start, it
    // causes no second restart (the new cycle serves and confirms).
    run("ip addr add 192.0.2.34/24 dev lo");
    ASSERT_TRUE(waitFor([] { return fake::count("Init") == 2; }, 8));
    ASSERT_TRUE(waitFor([] { return fake::count("Confirmed B") == 2; }, 5));
    EXPECT_FALSE(flagIsSet(serverState.ipChanged));
    stop();
    fake::Record rec = fake::snapshot();
    Calls cycles;
    for (const std::string &c : rec.calls)
        if (c != "GetFDSet" && c != "ProcessFDSet" && c.rfind("Confirmed ", 0) != 0)
            cycles.push_back(c);
    EXPECT_EQ(cycles, (Calls{"Init", "Register A", "Register B", "Deregister A",
                                    "Deregister B", "StartExit", "FinalExit", "Init",
                                    "Register A", "Register B", "Deregister A", "Deregister B",
                                    "StartExit", "FinalExit"}));
    ASSERT_EQ(rec.registrations.size(), 4u);
    for (const fake::Registration &r : rec.registrations)
        EXPECT_EQ(r.registeredFlagAtCall, 0);
    // One line for the one restart; the address added in the pause gave none.
    const std::vector<fake::LogLine> advertised = {
        {LOG_INFO, "Host name \"vesk.local.\" is advertised on eth0 wlan0"},
        {LOG_INFO, "Service \"A\" on _ipp._tcp port 1 is advertised"},
        {LOG_INFO, "Service \"B\" on _ipp._tcp port 2 is advertised"}};
    std::vector<fake::LogLine> log = advertised;
    log.push_back({LOG_INFO, "New IPv4 address: withdrawing the services and restarting in 5 seconds"});
    log.insert(log.end(), advertised.begin(), advertised.end());
    EXPECT_EQ(rec.log, log);
}

// While serving, the names the core settled on are logged once each: a
// service won under a new name when its callback reports it, the host's new
// name at the next turn of the loop.
TEST_F(Lifecycle, RenamesWhileServingAreLoggedOnce) {
    fake::Script script;
    script.wonAs["A"] = "A (2)";
    Entry a("A", 1), b("B", 2);
    start(script, {&a, &b});
    ASSERT_TRUE(waitFor([] { return fake::count("Confirmed B") == 1; }, 5));
    fake::renameHost("vesk-2");
    ASSERT_TRUE(waitFor([] { return fake::snapshot().log.size() >= 2; }, 5));
    int turns = fake::count("GetFDSet");
    ASSERT_TRUE(waitFor([&] { return fake::count("GetFDSet") > turns + 2; }, 5));
    stop();
    EXPECT_EQ(fake::snapshot().log,
              (std::vector<fake::LogLine>{
                  {LOG_INFO, "Service \"A\" is now \"A (2)\": the name is taken on the link"},
                  {LOG_INFO, "Service \"A (2)\" on _ipp._tcp port 1 is advertised"},
                  {LOG_INFO, "Service \"B\" on _ipp._tcp port 2 is advertised"},
                  {LOG_INFO, "Host name \"vesk.local.\" is now \"vesk-2.local.\": the name is "
                             "taken on the link"}}));
}

// What the core had to give up, addresses left out of a full interface,
// a family whose socket it could not open, sends and records dropped: one
// warning each per start of the core, when it first happens, however often
// the report is read and however far a count grows after.
TEST_F(Lifecycle, WhatTheCoreLeftOutIsLoggedOncePerStart) {
    fake::Script script;
    script.addressesLeftOut = 7;
    script.socketError[1] = EADDRINUSE;
    Entry a("A", 1);
    start(script, {&a});
    ASSERT_TRUE(waitFor([] { return fake::count("Confirmed A") == 1; }, 5));
    ASSERT_TRUE(waitFor([] { return fake::snapshot().reports >= 3; }, 5));
    auto moreReports = [] {
        int reports = fake::snapshot().reports;
        ASSERT_TRUE(waitFor([&] { return fake::snapshot().reports >= reports + 3; }, 5));
    };
    fake::setLosses(3, 1);
    moreReports();
    fake::setLosses(9, 4);
    moreReports();
    run("ip addr add 192.0.2.35/24 dev lo");
    ASSERT_TRUE(waitFor([] { return fake::count("Confirmed A") == 2; }, 10));
    moreReports();
    stop();
    const fake::LogLine addresses = {
        LOG_WARNING, "Not advertising 7 addresses: an interface has more than the core holds"};
    auto sends = [](int n) {
        return fake::LogLine{LOG_WARNING, "Not sending " + std::to_string(n) +
                                              " datagrams: no room in a send buffer"};
    };
    auto records = [](int n) {
        return fake::LogLine{LOG_WARNING, "Not sending " + std::to_string(n) +
                                              " records: each larger than a packet"};
    };
    const fake::LogLine socket = {
        LOG_WARNING, std::string("Could not open UDP port 5353 for IPv6, 98 (") +
                         strerror(EADDRINUSE) + ")"};
    std::vector<fake::LogLine> warnings;
    for (const fake::LogLine &line : fake::snapshot().log)
        if (line.level <= LOG_WARNING)
            warnings.push_back(line);
    EXPECT_EQ(warnings, (std::vector<fake::LogLine>{addresses, socket, sends(3), records(1),
                                                    addresses, socket, sends(9), records(4)}));
}

// A stop during the registration pass: the pass finishes, serving is skipped,
// and withdrawal and shut-down follow with no pause and no further cycle.
TEST_F(Lifecycle, StopDuringRegistrationPassFinishesThePass) {
    fake::Script script;
    script.onRegister = [](const std::string &instance) {
        if (instance == "A")
            flagSet(serverState.stopRequested);
    };
    Entry a("A", 1), b("B", 2);
    start(script, {&a, &b});
    ASSERT_TRUE(waitFor([] { return fake::count("FinalExit") == 1; }, 5));
    ASSERT_TRUE(waitFor([] { return serverThreads() == 0; }, 3));
    stop();
    EXPECT_EQ(fake::snapshot().calls,
              (Calls{"Init", "Register A", "Register B", "StartExit", "FinalExit"}));
}

// A core that cannot be initialised is tried again after each pause, the
// error logged once until a start succeeds; the start that does registers.
TEST_F(Lifecycle, InitFailureIsLoggedOnceAndRetriedAfterThePause) {
    fake::Script script;
    script.initResult = mStatus_NoSocketErr;
    script.failingInits = 2;
    Entry a("A", 1);
    start(script, {&a});
    ASSERT_TRUE(waitFor([] { return fake::count("Init") == 2; }, 7));
    EXPECT_EQ(serverThreads(), 2) << "the threads went on";
    ASSERT_TRUE(waitFor([] { return fake::count("Confirmed A") == 1; }, 7));
    stop();
    fake::Record rec = fake::snapshot();
    EXPECT_EQ(Calls(rec.calls.begin(), rec.calls.begin() + 4),
              (Calls{"Init", "Init", "Init", "Register A"}));
    // The error once, then the service as the third start published it.
    EXPECT_EQ(rec.log, (std::vector<fake::LogLine>{
                           {LOG_ERR, "Error -65560 initializing the mDNS system"},
                           {LOG_INFO, "Service \"A\" on _ipp._tcp port 1 is advertised"}}));
}

// Interface lists that leave the core no usable interface: one line while
// that lasts, whatever the cycles, and another once an interface was in use
// in between. Without lists no interface is no news (EmptyListKeepsCycling).
TEST_F(Lifecycle, ListsLeavingNoInterfaceAreLoggedOnce) {
    mDNS_Report none = {}, inUse = {}, denied = {};
    none.AllowedInterfaces = "br-lan wlan0";
    inUse = none;
    inUse.InterfacesInUse = 1;
    denied.DeniedInterfaces = "wan";
    fake::Script script;
    script.interfaceReports = {none, none, inUse, denied};
    start(script, {});
    ASSERT_TRUE(waitFor([] { return fake::count("Init") >= 4; }, 25));
    stop();
    EXPECT_EQ(fake::snapshot().log,
              (std::vector<fake::LogLine>{
                  {LOG_WARNING, "No usable interface for VESKMDNS_INTERFACES=\"br-lan wlan0\" "
                               "VESKMDNS_DENY_INTERFACES=\"\"; advertising on none until one appears"},
                  {LOG_WARNING, "No usable interface for VESKMDNS_INTERFACES=\"\" "
                               "VESKMDNS_DENY_INTERFACES=\"wan\"; advertising on none until one appears"}}));
}

// Server_stop straight after Server_start, before the new thread can have
// set bonjourStarted, still waits for it and for the detector it creates.
TEST_F(Lifecycle, StopRightAfterStartWaitsForBothThreads) {
    for (int i = 0; i < 20; i++) {
        Entry a("A", 1);
        start({}, {&a});
        stop();
        fake::Record rec = fake::snapshot();
        waitFor([] { return false; }, 0.05);
        EXPECT_EQ(fake::snapshot().calls, rec.calls) << "a server thread ran on after the stop";
    }
}

// A thread that cannot be created stops the process with a message naming
// the module, the routine and the call. In the death test's child, an
// account without root's rights and a process limit of 0 cannot make one.
TEST(Assertions, RegistrationThreadThatCannotBeCreated) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take on another account";
    EXPECT_DEATH(
        {
            rlimit none = {};  // no process at all
            if (setrlimit(RLIMIT_NPROC, &none) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                abort();
            Server_start();
        },
        "server: runBonjour: pthread_create\\(&serverState.bonjourRegistrationThread");
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
