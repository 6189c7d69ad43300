// The public C functions over the engine and real sockets, inside a private
// network namespace made at start (unshare): argument checks, the life cycle
// on one storage, following interfaces, select() integration and goodbyes
// that are on the wire when the call returns.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mdnsembed.h"

extern "C" __attribute__((visibility("default"))) const char ProgramName[] = "api_test";

namespace {

mDNS core;
mDNS_PlatformSupport platform;

void sh(const char *cmd) { ASSERT_EQ(system(cmd), 0) << cmd; }

int openFds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

struct Fd {
    int fd;
    Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    operator int() const { return fd; }
};

// A listener on port 5353 joined to 224.0.0.251 on one interface.
int listener(const char *ifname) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5353);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    ip_mreqn mr{};
    inet_pton(AF_INET, "224.0.0.251", &mr.imr_multiaddr);
    mr.imr_ifindex = int(if_nametoindex(ifname));
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr), 0);
    return fd;
}

// The datagrams waiting on fd, after up to waitMs for the first.
std::vector<std::vector<uint8_t>> drain(int fd, int waitMs) {
    std::vector<std::vector<uint8_t>> out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return out;
    uint8_t buf[9000];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
        out.emplace_back(buf, buf + n);
    return out;
}

bool contains(const std::vector<uint8_t> &packet, const std::vector<uint8_t> &bytes) {
    return std::search(packet.begin(), packet.end(), bytes.begin(), bytes.end()) != packet.end();
}

// An A record of 192.0.2.x with TTL 0 (a goodbye), cache-flush bit or not:
// type, class, TTL, RDLENGTH and RDATA are contiguous whatever the name's form.
bool hasGoodbyeFor(const std::vector<uint8_t> &p, uint8_t x) {
    return contains(p, {0, 1, 0x80, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, x}) ||
           contains(p, {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, x});
}

// Runs the caller's loop for up to ms, as the daemon does.
void runLoop(int ms) {
    for (int elapsed = 0; elapsed < ms;) {
        fd_set r;
        FD_ZERO(&r);
        int nfds = 0;
        timeval tv{0, 100000};
        mDNSPosixGetFDSet(&core, &nfds, &r, &tv);
        int waitMs = int(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        timeval sel = tv;
        if (select(nfds, &r, nullptr, nullptr, &sel) > 0) mDNSPosixProcessFDSet(&core, &r);
        elapsed += std::max(waitMs, 1);
    }
}

struct Registration {
    ServiceRecordSet set;
    int won = 0, freed = 0, conflicts = 0;
};

void callback(mDNS *, ServiceRecordSet *set, mStatus status) {
    auto *r = reinterpret_cast<Registration *>(set);
    if (status == mStatus_NoError) r->won++;
    if (status == mStatus_MemFree) r->freed++;
    if (status == mStatus_NameConflict) r->conflicts++;
}

struct Args {
    domainlabel name;
    domainname type, domain;
    mDNSIPPort port{{0x1f, 0x90}};
    Args(const char *n = "Test Box", const char *t = "_http._tcp") {
        MakeDomainLabelFromLiteralString(&name, n);
        MakeDomainNameFromDNSNameString(&type, t);
        MakeDomainNameFromDNSNameString(&domain, "local.");
    }
};

mStatus registerWith(Registration &r, const Args &a, const mDNSu8 *txt = nullptr,
                     mDNSu16 txtLen = 0) {
    return mDNS_RegisterService(&core, &r.set, &a.name, &a.type, &a.domain, nullptr, a.port,
                                nullptr, txt, txtLen, nullptr, 0, mDNSInterface_Any, callback,
                                nullptr, 0);
}

TEST(Api, CallsBeforeInitAreRefusedOrIgnored) {
    Registration r{};
    Args a;
    EXPECT_EQ(registerWith(r, a), mStatus_NotInitializedErr);
    int nfds = 0;
    fd_set set;
    FD_ZERO(&set);
    timeval tv{1, 0};
    mDNSPosixGetFDSet(&core, &nfds, &set, &tv);
    EXPECT_EQ(nfds, 0);
    mDNS_StartExit(&core);
    mDNS_FinalExit(&core);
    EXPECT_EQ(mDNS_Init(nullptr, &platform, nullptr, 0, 1, nullptr, nullptr), mStatus_BadParamErr);
    EXPECT_EQ(mDNS_Init(&core, nullptr, nullptr, 0, 1, nullptr, nullptr), mStatus_BadParamErr);
}

// No interface is up yet (a fresh namespace): Init still succeeds, FinalExit
// closes every socket, and the same storage takes Init again.
TEST(Api, LifeCycleWithoutInterfacesOnOneStorage) {
    int before = openFds();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr), mStatus_NoError);
        EXPECT_GT(openFds(), before);
        EXPECT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr),
                  mStatus_BadStateErr)
            << "a running core is not initialised over";
        int nfds = 0;
        fd_set set;
        FD_ZERO(&set);
        timeval tv{1, 0};
        mDNSPosixGetFDSet(&core, &nfds, &set, &tv);
        EXPECT_GT(nfds, 0);
        runLoop(50);
        mDNS_Report report;
        mDNS_GetReport(&core, &report);
        ASSERT_NE(report.HostName, nullptr);
        EXPECT_GT(report.HostName->c[0], 0) << "the host's name while running";
        EXPECT_EQ(report.HostRenames, 0u);
        mDNS_StartExit(&core);
        mDNS_FinalExit(&core);
        EXPECT_EQ(openFds(), before) << "no socket stays open";
        mDNS_GetReport(&core, &report);
        EXPECT_EQ(report.HostName, nullptr) << "nothing to report once the core has exited";
    }
}

TEST(Api, BadInputGetsAClearStatus) {
    ASSERT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr), mStatus_NoError);
    Registration r{};
    Args good;
    // The input itself is checked in one place (Records.RegistrationInput);
    // here, that its statuses come through.
    struct Case {
        const char *name, *type;
        mStatus want;
    } cases[] = {
        {"Box", "_http._tcp", mStatus_NoError},
        {"Box", "_http._sctp", mStatus_Invalid},
        {"Tab\there", "_http._tcp", mStatus_Invalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.type);
        Args a(c.name, c.type);
        Registration one{};
        EXPECT_EQ(registerWith(one, a), c.want);
        if (c.want == mStatus_NoError) mDNS_DeregisterService_drt(&core, &one.set, mDNS_Dereg_normal);
    }
    // A rename to a name with a control character.
    ASSERT_EQ(registerWith(r, good), mStatus_NoError);
    domainlabel bad;
    MakeDomainLabelFromLiteralString(&bad, "Bell\a");
    EXPECT_EQ(mDNS_RenameAndReregisterService(&core, &r.set, &bad), mStatus_Invalid);
    mDNS_DeregisterService_drt(&core, &r.set, mDNS_Dereg_normal);
    // TXT data over the record's room, malformed, or missing.
    std::vector<mDNSu8> big(600, 0);
    for (size_t i = 0; i + 100 <= big.size(); i += 100) big[i] = 99;
    EXPECT_EQ(registerWith(r, good, big.data(), mDNSu16(big.size())), mStatus_TxtTooLongErr);
    const mDNSu8 overrun[] = {5, 'a', 'b'};
    EXPECT_EQ(registerWith(r, good, overrun, 3), mStatus_BadParamErr);
    EXPECT_EQ(registerWith(r, good, nullptr, 4), mStatus_BadParamErr);
    EXPECT_EQ(registerWith(r, good, nullptr, 600), mStatus_BadParamErr);

    // Nulls and what this core does not offer.
    EXPECT_EQ(mDNS_RegisterService(&core, nullptr, &good.name, &good.type, &good.domain, nullptr,
                                   good.port, nullptr, nullptr, 0, nullptr, 0, mDNSInterface_Any,
                                   callback, nullptr, 0),
              mStatus_BadParamErr);
    EXPECT_EQ(mDNS_RegisterService(&core, &r.set, nullptr, &good.type, &good.domain, nullptr,
                                   good.port, nullptr, nullptr, 0, nullptr, 0, mDNSInterface_Any,
                                   callback, nullptr, 0),
              mStatus_BadParamErr);
    EXPECT_EQ(mDNS_RegisterService(&core, &r.set, &good.name, nullptr, &good.domain, nullptr,
                                   good.port, nullptr, nullptr, 0, nullptr, 0, mDNSInterface_Any,
                                   callback, nullptr, 0),
              mStatus_BadParamErr);
    EXPECT_EQ(mDNS_RegisterService(&core, &r.set, &good.name, &good.type, nullptr, nullptr,
                                   good.port, nullptr, nullptr, 0, nullptr, 0, mDNSInterface_Any,
                                   callback, nullptr, 0),
              mStatus_BadParamErr);
    // Subtypes are taken (the engine checks their labels); a separate TXT
    // record is not.
    AuthRecord someRecord{};
    EXPECT_EQ(mDNS_RegisterService(&core, &r.set, &good.name, &good.type, &good.domain, nullptr,
                                   good.port, nullptr, nullptr, 0, &someRecord, 1,
                                   mDNSInterface_Any, callback, nullptr, 0),
              mStatus_Invalid)
        << "a subtype without a label";
    EXPECT_EQ(mDNS_RegisterService(&core, &r.set, &good.name, &good.type, &good.domain, nullptr,
                                   good.port, nullptr, nullptr, 0, nullptr, 1,
                                   mDNSInterface_Any, callback, nullptr, 0),
              mStatus_BadParamErr);
    EXPECT_EQ(mDNS_RegisterService(&core, &r.set, &good.name, &good.type, &good.domain, nullptr,
                                   good.port, &someRecord, nullptr, 0, nullptr, 0,
                                   mDNSInterface_Any, callback, nullptr, 0),
              mStatus_UnsupportedErr);
    EXPECT_EQ(mDNS_RenameAndReregisterService(&core, nullptr, nullptr), mStatus_BadParamErr);
    EXPECT_EQ(mDNS_DeregisterService_drt(&core, nullptr, mDNS_Dereg_normal), mStatus_BadParamErr);
    EXPECT_NE(mDNS_DeregisterService_drt(&core, &r.set, mDNS_Dereg_normal), mStatus_NoError)
        << "a record set the core never accepted";
    EXPECT_EQ(MakeDomainLabelFromLiteralString(nullptr, "x"), nullptr);
    EXPECT_EQ(MakeDomainNameFromDNSNameString(&good.type, nullptr), nullptr);
    mDNS_StartExit(&core);
    mDNS_FinalExit(&core);
}

// The host's label is the first label of the system's host name, cut at a
// character boundary when it is longer than a label holds.
TEST(Api, HostLabelFromTheSystemsHostName) {
    char saved[256] = {};
    ASSERT_EQ(gethostname(saved, sizeof saved - 1), 0);
    struct Case { std::string system, label; } cases[] = {
        {"alpha.example", "alpha"},
        // 64 bytes, the most the system takes; U+00E9 straddles byte 63.
        {std::string(62, 'h') + "\xc3\xa9", std::string(62, 'h')},
        {std::string(61, 'h') + "\xc3\xa9" + "h", std::string(61, 'h') + "\xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.system);
        ASSERT_EQ(sethostname(c.system.data(), c.system.size()), 0);
        ASSERT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr), mStatus_NoError);
        mDNS_Report report;
        mDNS_GetReport(&core, &report);
        ASSERT_NE(report.HostName, nullptr);
        const mDNSu8 *n = report.HostName->c;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(n + 1), n[0]), c.label);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(n + 1 + n[0])), "\5local");
        mDNS_StartExit(&core);
        mDNS_FinalExit(&core);
    }
    sethostname(saved, strlen(saved));
}

class Link : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sh("ip link set lo up && sysctl -q -w net.ipv6.conf.all.accept_dad=0 "
           "net.ipv6.conf.default.accept_dad=0 && ip link add v0 type veth peer name v1 && "
           "ip link set v1 up");
    }
};

// Started with no usable interface, the core picks up one that appears and
// says goodbye for an address that goes, between restarts.
TEST_F(Link, FollowsInterfacesAndAddresses) {
    ASSERT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr), mStatus_NoError);
    runLoop(200);
    Fd obs = listener("v1");
    sh("ip addr add 192.0.2.1/24 dev v0 && ip addr add 192.0.2.5/24 dev v0 && "
       "ip link set v0 up");
    bool heard = false;
    for (int i = 0; i < 40 && !heard; ++i) {
        runLoop(200);
        heard = !drain(obs, 0).empty();
    }
    EXPECT_TRUE(heard) << "probes or announcements on the new interface";
    runLoop(3000);  // the host name is won and announced
    drain(obs, 0);
    sh("ip addr del 192.0.2.5/24 dev v0");
    bool goodbye = false, early = false;
    for (int i = 0; i < 40 && !goodbye; ++i) {
        runLoop(200);
        for (auto &p : drain(obs, 0)) {
            goodbye |= hasGoodbyeFor(p, 5);
            early |= hasGoodbyeFor(p, 1);
        }
    }
    EXPECT_TRUE(goodbye) << "the vanished address is withdrawn";
    EXPECT_FALSE(early) << "the remaining address stays";
    mDNS_StartExit(&core);
    mDNS_FinalExit(&core);
    sh("ip addr del 192.0.2.1/24 dev v0");
}

// An interface with more addresses than the core holds: the report says
// how many were left out, until the core is shut down.
TEST_F(Link, ReportCountsTheAddressesLeftOut) {
    std::string add = "ip addr add 192.0.2.1/24 dev v0 && ";
    for (int i = 0; i < 40; i++)
        add += "ip -6 addr add 2001:db8:" + std::to_string(i) + "::1/64 dev v0 nodad && ";
    sh((add + "ip link set v0 up && for i in $(seq 50); do ip -6 addr show dev v0 scope link "
              "-tentative | grep -q fe80 && break; sleep 0.1; done").c_str());
    FILE *f = popen("ip -o addr show dev v0 | wc -l", "r");
    int total = 0;
    ASSERT_TRUE(f && fscanf(f, "%d", &total) == 1);
    pclose(f);
    ASSERT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr), mStatus_NoError);
    runLoop(200);
    mDNS_Report report;
    mDNS_GetReport(&core, &report);
    EXPECT_EQ(report.AddressesLeftOut, mDNSu32(total - 32));
    mDNS_StartExit(&core);
    mDNS_FinalExit(&core);
    mDNS_GetReport(&core, &report);
    EXPECT_EQ(report.AddressesLeftOut, 0u);
    sh("ip addr del 192.0.2.1/24 dev v0 && for i in $(seq 0 39); do "
       "ip -6 addr del 2001:db8:$i::1/64 dev v0; done");
}

TEST_F(Link, TimedWorkRunsFromGetFDSetAndGoodbyesLeaveInsideTheCalls) {
    sh("ip addr add 192.0.2.1/24 dev v0 && ip link set v0 up");
    Fd obs = listener("v1");
    ASSERT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr), mStatus_NoError);
    Registration r{};
    Args a("Goodbye Box");
    ASSERT_EQ(registerWith(r, a), mStatus_NoError);
    ASSERT_NE(r.set.ServiceName, nullptr);

    // Probing starts within 250 ms (RFC 6762 8.1): the timeout is shortened.
    fd_set set;
    FD_ZERO(&set);
    int nfds = 0;
    timeval tv{1, 0};
    mDNSPosixGetFDSet(&core, &nfds, &set, &tv);
    EXPECT_LE(tv.tv_sec * 1000000 + tv.tv_usec, 260000);

    // Only GetFDSet and select timeouts, as on a quiet network: the name is won.
    for (int i = 0; i < 60 && !r.won; ++i) {
        FD_ZERO(&set);
        nfds = 0;
        tv = {1, 0};
        mDNSPosixGetFDSet(&core, &nfds, &set, &tv);
        timespec ts{tv.tv_sec, long(tv.tv_usec) * 1000};
        nanosleep(&ts, nullptr);
    }
    ASSERT_EQ(r.won, 1);
    runLoop(2500);
    drain(obs, 0);

    const uint8_t *label = r.set.ServiceName->c;
    std::vector<uint8_t> owner(label, label + 1 + label[0]);  // "\x0bGoodbye Box"
    ASSERT_EQ(mDNS_DeregisterService_drt(&core, &r.set, mDNS_Dereg_normal), mStatus_NoError);
    EXPECT_EQ(r.freed, 1) << "MemFree reported before the call returns";
    bool serviceGoodbye = false;
    for (auto &p : drain(obs, 300)) serviceGoodbye |= contains(p, owner);
    EXPECT_TRUE(serviceGoodbye) << "the goodbye left without another core call";

    mDNS_StartExit(&core);
    bool hostGoodbye = false;
    for (auto &p : drain(obs, 300)) hostGoodbye |= hasGoodbyeFor(p, 1);
    EXPECT_TRUE(hostGoodbye);
    mDNS_FinalExit(&core);
}

// A socket on port 5353 without address or port reuse, as a program that
// keeps the port to itself holds it.
int exclusive(int family) {
    int fd = socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == 4) {
        auto &sa = reinterpret_cast<sockaddr_in &>(ss);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(5353);
        len = sizeof sa;
    } else {
        int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto &sa = reinterpret_cast<sockaddr_in6 &>(ss);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(5353);
        len = sizeof sa;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&ss), len), 0) << family;
    return fd;
}

// Sets the selection variables for one scope; null unsets.
struct Selection {
    Selection(const char *allow, const char *deny) { set(allow, deny); }
    ~Selection() { set(nullptr, nullptr); }
    static void set(const char *allow, const char *deny) {
        allow ? setenv("VESKMDNS_INTERFACES", allow, 1) : unsetenv("VESKMDNS_INTERFACES");
        deny ? setenv("VESKMDNS_DENY_INTERFACES", deny, 1) : unsetenv("VESKMDNS_DENY_INTERFACES");
    }
};

void waitForLinkLocal(const char *ifname) {
    std::string cmd = std::string("for i in $(seq 50); do ip -6 addr show dev ") + ifname +
                      " scope link -tentative | grep -q fe80 && exit 0; sleep 0.1; done; exit 1";
    sh(cmd.c_str());
}

// Another program holding port 5353 for one family: Init leaves that family
// out, says why in the report and serves the other; once the port is free,
// the next read of the interfaces (here on an address change) takes the
// family up. Held for both, Init fails and leaves nothing open.
TEST_F(Link, PortHeldForAFamilyLeavesItOutUntilFree) {
    sh("ip addr replace 192.0.2.1/24 dev v0 && ip link set v0 up");
    waitForLinkLocal("v0");
    waitForLinkLocal("v1");
    struct Case {
        int held;
        mDNSu32 inUse;  // v1 has an IPv6 link-local address only
    } cases[] = {{4, 2}, {6, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "IPv" << c.held << " held");
        const int held = c.held == 6, other = !held;
        mDNS_Report report;
        {
            Fd holder = exclusive(c.held);
            ASSERT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr),
                      mStatus_NoError);
            runLoop(50);
            mDNS_GetReport(&core, &report);
            EXPECT_EQ(report.SocketError[held], EADDRINUSE);
            EXPECT_EQ(report.SocketError[other], 0);
            EXPECT_EQ(report.InterfacesInUse, c.inUse);
        }
        Fd obs = listener("v1");
        sh("ip addr add 192.0.2.2/24 dev v0");
        bool heard4 = false;
        for (int i = 0; i < 30 && !(heard4 && report.SocketError[held] == 0); ++i) {
            runLoop(100);
            mDNS_GetReport(&core, &report);
            heard4 |= !drain(obs, 0).empty();
        }
        EXPECT_EQ(report.SocketError[held], 0);
        EXPECT_EQ(report.InterfacesInUse, 2u);
        EXPECT_TRUE(heard4) << "the new address probed over IPv4";
        mDNS_StartExit(&core);
        mDNS_FinalExit(&core);
        sh("ip addr del 192.0.2.2/24 dev v0");
    }
    {
        Fd holder4 = exclusive(4), holder6 = exclusive(6);
        int before = openFds();
        EXPECT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr),
                  mStatus_NoSocketErr);
        EXPECT_EQ(openFds(), before) << "nothing left open";
    }
    // The port free again: the same storage starts.
    ASSERT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr), mStatus_NoError);
    mDNS_StartExit(&core);
    mDNS_FinalExit(&core);
    sh("ip addr del 192.0.2.1/24 dev v0");
}

// The report carries the selection as read and the interfaces in use; an
// allowed interface that appears later is taken.
TEST_F(Link, ReportsTheSelectionAndTakesAnAllowedInterfaceThatAppears) {
    sh("ip addr replace 192.0.2.1/24 dev v0 && ip link set v0 up");
    mDNS_Report report;
    {
        Selection none(nullptr, " ");
        ASSERT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr), mStatus_NoError);
        mDNS_GetReport(&core, &report);
        EXPECT_EQ(report.InterfacesInUse, 2u) << "v0 and v1, as without a selection";
        EXPECT_EQ(report.AllowedInterfaces, nullptr);
        EXPECT_EQ(report.DeniedInterfaces, nullptr) << "a blank list is no list";
        mDNS_StartExit(&core);
        mDNS_FinalExit(&core);
    }
    Selection chosen("v7,v1", "v1");
    ASSERT_EQ(mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr), mStatus_NoError);
    mDNS_GetReport(&core, &report);
    EXPECT_EQ(report.InterfacesInUse, 0u) << "v1 denied, v7 not there yet";
    ASSERT_NE(report.AllowedInterfaces, nullptr);
    EXPECT_STREQ(report.AllowedInterfaces, "v7 v1");
    ASSERT_NE(report.DeniedInterfaces, nullptr);
    EXPECT_STREQ(report.DeniedInterfaces, "v1");
    // The core sees the new link at its next call; the listener is there first.
    sh("ip link add v7 type veth peer name v8 && ip addr add 192.0.2.7/24 dev v7 && "
       "ip link set v8 up && ip link set v7 up");
    Fd obs = listener("v8");
    bool heard = false;
    for (int i = 0; i < 40 && !heard; ++i) {
        runLoop(200);
        heard = !drain(obs, 0).empty();
    }
    EXPECT_TRUE(heard) << "probes or announcements on the interface that appeared";
    mDNS_GetReport(&core, &report);
    EXPECT_EQ(report.InterfacesInUse, 1u);
    mDNS_StartExit(&core);
    mDNS_FinalExit(&core);
    sh("ip link del v7 && ip addr del 192.0.2.1/24 dev v0");
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Everything happens in network and host-name namespaces of this
    // process alone.
    if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) {
        perror("unshare(CLONE_NEWNET | CLONE_NEWUTS) (needs root)");
        return 1;
    }
    return RUN_ALL_TESTS();
}
