// The socket and interface layer on real sockets, inside a private network
// namespace made at start (unshare), with a veth pair as the link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "posix/interfaces.h"
#include "posix/platform.h"
#include "posix/sockets.h"
#include "records/host.h"

extern "C" __attribute__((visibility("default"))) const char ProgramName[] = "sockets_test";

using namespace mdns;
using namespace mdns::posix;

namespace {

void sh(const char *cmd) { ASSERT_EQ(system(cmd), 0) << cmd; }

// Closes a descriptor when a test leaves, also through a failed assertion:
// a stray socket on port 5353 would take unicast datagrams meant for others.
struct Fd {
    int fd;
    Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    operator int() const { return fd; }
};

const InterfaceConfig *findIf(const InterfaceList &l, const char *name) {
    for (int i = 0; i < l.count; ++i)
        if (strcmp(l.ifs[i].name, name) == 0) return &l.ifs[i];
    return nullptr;
}

Endpoint endpoint(const char *text, uint16_t port) {
    Endpoint e;
    e.port = port;
    if (inet_pton(AF_INET, text, e.addr.bytes) == 1) {
        e.addr.family = 4;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, e.addr.bytes), 1) << text;
        e.addr.family = 6;
    }
    return e;
}

// Waits (bounded) for one datagram on a socket of ours.
bool receiveWithin(int fd, Received &r, uint8_t *buf, size_t cap, int ms = 2000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (receiveOne(fd, buf, cap, r)) return true;
        usleep(10000);
    }
    return false;
}

// A plain observer on port 5353 that reports the TTL / hop limit it sees.
int observer(int family, uint32_t ifIndex) {
    int fd = socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (family == 4) {
        setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(5353);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(5353);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    EXPECT_TRUE(setMembership(fd, family, ifIndex, true));
    return fd;
}

int ttlSeen(int fd) {
    uint8_t buf[1500];
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    int i = 0;
    while (recvmsg(fd, &msg, MSG_DONTWAIT) < 0) {
        if (++i == 200) return -1;
        usleep(10000);
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        int v = -1;
        if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
            (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
            memcpy(&v, CMSG_DATA(c), sizeof v);
            return v;
        }
    }
    return -1;
}

class Link : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One veth pair: v0 with an IPv4 address, v1 with another. DAD off so
        // the link-local addresses are usable at once; both ends are ours, so
        // datagrams from our own addresses must be accepted on arrival.
        sh("ip link set lo up && sysctl -q -w net.ipv6.conf.all.accept_dad=0 "
           "net.ipv6.conf.default.accept_dad=0 net.ipv4.conf.all.accept_local=1 "
           "net.ipv4.conf.default.accept_local=1 net.ipv4.conf.all.rp_filter=0 "
           "net.ipv4.conf.default.rp_filter=0 && "
           "ip link add v0 type veth peer name v1 && "
           "ip addr add 192.0.2.1/24 dev v0 && ip addr add 192.0.2.2/24 dev v1 && "
           "ip link set v0 up && ip link set v1 up && "
           // The kernel adds the link-local addresses a little after the
           // link comes up, later still on a loaded machine: wait (5 s at most).
           // Even without duplicate-address detection an address is briefly
           // tentative, so wait until it is not.
           "for i in $(seq 50); do ip -6 addr show dev v0 scope link -tentative | grep -q fe80 && "
           "ip -6 addr show dev v1 scope link -tentative | grep -q fe80 && break; sleep 0.1; done");
    }
    uint8_t buf[9000];
};

TEST(Interfaces, NoneThenLoopbackOnlyWhenNothingElse) {
    // Runs first, before the veth pair exists (gtest keeps file order). In a
    // new namespace even loopback is down: nothing is usable.
    InterfaceList l;
    ASSERT_TRUE(readInterfaces(l));
    EXPECT_EQ(l.count, 0);
    sh("ip link set lo up");
    ASSERT_TRUE(readInterfaces(l));
    ASSERT_EQ(l.count, 1);
    EXPECT_STREQ(l.ifs[0].name, "lo");
    EXPECT_TRUE(l.ifs[0].ipv4);
    // Once interfaces are chosen, loopback is not even the last resort.
    const char *const allows[] = {"lo", nullptr};
    for (const char *allow : allows) {
        InterfaceFilter chosen;
        chosen.load(allow, "eth9");
        ASSERT_TRUE(readInterfaces(l, &chosen));
        EXPECT_EQ(l.count, 0) << (allow ? allow : "deny list only");
    }
}

TEST_F(Link, ListsUsableInterfacesWithTheirAddresses) {
    InterfaceList l;
    ASSERT_TRUE(readInterfaces(l));
    EXPECT_EQ(findIf(l, "lo"), nullptr) << "loopback left out once a real link exists";
    const InterfaceConfig *v0 = findIf(l, "v0");
    ASSERT_NE(v0, nullptr);
    EXPECT_EQ(v0->index, if_nametoindex("v0"));
    EXPECT_EQ(v0->mtu, 1500);
    EXPECT_TRUE(v0->ipv4);
    EXPECT_TRUE(v0->ipv6);
    ASSERT_GE(v0->numAddresses, 2);
    EXPECT_EQ(v0->addresses[0].addr.family, 4);
    EXPECT_EQ(memcmp(v0->addresses[0].addr.bytes, "\xc0\x00\x02\x01", 4), 0);
    EXPECT_EQ(v0->addresses[0].prefixLen, 24);
    bool linkLocal = false;
    for (int i = 0; i < v0->numAddresses; ++i)
        linkLocal |= v0->addresses[i].addr.family == 6 && v0->addresses[i].addr.bytes[0] == 0xfe &&
                     v0->addresses[i].prefixLen == 64;
    EXPECT_TRUE(linkLocal);
}

TEST_F(Link, KeepsOnlyTheInterfacesTheFilterSelects) {
    struct Case {
        const char *allow, *deny;
        bool v0, v1;
    } cases[] = {
        {"v1", nullptr, false, true},
        {nullptr, "v1", true, false},
        {"v0 v1", "v0", false, true},
        {"v7", nullptr, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.allow ? c.allow : "-") << " / "
                                        << (c.deny ? c.deny : "-"));
        InterfaceFilter f;
        f.load(c.allow, c.deny);
        InterfaceList l;
        ASSERT_TRUE(readInterfaces(l, &f));
        EXPECT_EQ(findIf(l, "v0") != nullptr, c.v0);
        EXPECT_EQ(findIf(l, "v1") != nullptr, c.v1);
        EXPECT_EQ(findIf(l, "lo"), nullptr);
    }
}

TEST_F(Link, LeavesOutDownAndTentativeAndAddresslessInterfaces) {
    sh("ip link add v2 type veth peer name v3 && "
       "sysctl -q -w net.ipv6.conf.v2.accept_dad=1 net.ipv6.conf.v2.disable_ipv6=0 && "
       "ip addr add 192.0.2.3/24 dev v2 && ip link set v3 up && ip link set v2 up && "
       // v3's link-local address comes a little after the link (5 s at most).
       "for i in $(seq 50); do ip -6 addr show dev v3 scope link -tentative | grep -q fe80 && "
       "break; sleep 0.1; done");
    InterfaceList l;
    ASSERT_TRUE(readInterfaces(l));
    // v2's link-local address is still in duplicate-address detection (it
    // takes at least a second), so v2 serves IPv4 only for now.
    const InterfaceConfig *v2 = findIf(l, "v2");
    ASSERT_NE(v2, nullptr);
    EXPECT_TRUE(v2->ipv4);
    EXPECT_FALSE(v2->ipv6);
    EXPECT_EQ(v2->numAddresses, 1);
    // v3 has only a link-local address: usable for IPv6 alone.
    const InterfaceConfig *v3 = findIf(l, "v3");
    ASSERT_NE(v3, nullptr);
    EXPECT_FALSE(v3->ipv4);
    EXPECT_TRUE(v3->ipv6);
    sh("ip link set v2 down && ip -6 addr flush dev v3");
    ASSERT_TRUE(readInterfaces(l));
    EXPECT_EQ(findIf(l, "v2"), nullptr);
    EXPECT_EQ(findIf(l, "v3"), nullptr);
    sh("ip link del v2");
}

// More addresses than the table holds: v0's IPv4 address and its link-local
// one stay, whatever the kernel's order; the others fill the rest, and the
// addresses already in use keep their places when more prefixes arrive.
TEST_F(Link, FullInterfaceKeepsIPv4AndLinkLocalAndTheAddressesInUse) {
    std::string add;
    for (int i = 0; i < 40; i++)
        add += "ip -6 addr add 2001:db8:" + std::to_string(i) + "::1/64 dev v0 nodad && ";
    sh((add + "true").c_str());
    auto kernelCount = [] {
        FILE *f = popen("ip -o addr show dev v0 | wc -l", "r");
        int n = -1;
        if (f && fscanf(f, "%d", &n) != 1) n = -1;
        if (f) pclose(f);
        return n;
    };
    auto has = [](const InterfaceConfig &c, const char *text) {
        Endpoint e = endpoint(text, 0);
        for (int i = 0; i < c.numAddresses; ++i)
            if (sameAddress(c.addresses[i].addr, e.addr)) return true;
        return false;
    };
    InterfaceList l;
    ASSERT_TRUE(readInterfaces(l));
    const InterfaceConfig *v0 = findIf(l, "v0");
    ASSERT_NE(v0, nullptr);
    EXPECT_EQ(v0->numAddresses, kMaxAddressesPerInterface);
    EXPECT_EQ(v0->numAddresses + v0->addressesLeftOut, kernelCount());
    EXPECT_TRUE(has(*v0, "192.0.2.1"));
    bool linkLocal = false;
    for (int i = 0; i < v0->numAddresses; ++i)
        linkLocal |= v0->addresses[i].addr.family == 6 && v0->addresses[i].addr.bytes[0] == 0xfe;
    EXPECT_TRUE(linkLocal);

    sh("for i in $(seq 100 109); do ip -6 addr add 2001:db8:$i::1/64 dev v0 nodad; done");
    InterfaceList next;
    ASSERT_TRUE(readInterfaces(next, nullptr, &l));
    const InterfaceConfig *after = findIf(next, "v0");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->numAddresses + after->addressesLeftOut, kernelCount());
    for (int i = 0; i < v0->numAddresses; ++i) {
        char text[64];
        inet_ntop(v0->addresses[i].addr.family == 4 ? AF_INET : AF_INET6, v0->addresses[i].addr.bytes,
                  text, sizeof text);
        EXPECT_TRUE(has(*after, text)) << text << " gave way to a newer address";
    }
    sh("for i in $(seq 0 39) $(seq 100 109); do ip -6 addr del 2001:db8:$i::1/64 dev v0; done");
}

TEST_F(Link, ChangeSocketReportsNewAddresses) {
    Fd fd = openChangeSocket();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(drainNotifications(fd));
    sh("ip addr add 192.0.2.9/24 dev v1");
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i, usleep(10000)) seen = drainNotifications(fd);
    EXPECT_TRUE(seen);
    sh("ip addr del 192.0.2.9/24 dev v1");
}

TEST_F(Link, MulticastArrivesWithInterfaceAndGroupFlagBothFamilies) {
    for (int family : {4, 6}) {
        SCOPED_TRACE(family);
        uint32_t v0 = if_nametoindex("v0"), v1 = if_nametoindex("v1");
        // Two responders on one host share the port.
        Fd a = openSocket(family), b = openSocket(family);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_TRUE(setMembership(b, family, v1, true));
        ASSERT_TRUE(setMembership(b, family, v1, true)) << "joining twice is no failure";
        Fd obs = observer(family, v1);
        Endpoint group = endpoint(family == 4 ? "224.0.0.251" : "ff02::fb", 5353);
        ASSERT_TRUE(sendOn(a, family, v0, group, reinterpret_cast<const uint8_t *>("hello"), 5));
        Received r;
        ASSERT_TRUE(receiveWithin(b, r, buf, sizeof buf));
        EXPECT_EQ(r.ifIndex, v1);
        EXPECT_TRUE(r.multicast);
        EXPECT_EQ(r.len, 5u);
        EXPECT_EQ(memcmp(buf, "hello", 5), 0);
        EXPECT_EQ(r.src.port, 5353);
        EXPECT_EQ(r.src.addr.family, family);
        if (family == 4) EXPECT_EQ(memcmp(r.src.addr.bytes, "\xc0\x00\x02\x01", 4), 0);
        else EXPECT_EQ(r.src.addr.bytes[0], 0xfe) << "sent from v0's link-local address";
        EXPECT_EQ(ttlSeen(obs), 255) << "RFC 6762 11: multicast with TTL 255";
    }
}

TEST_F(Link, UnicastRepliesCarryTtl255AndNoGroupFlag) {
    uint32_t v0 = if_nametoindex("v0");
    Fd a = openSocket(4);
    ASSERT_GE(a, 0);
    // A legacy querier on an ephemeral port at 192.0.2.2.
    Fd q = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(q, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.2", &sa.sin_addr);
    ASSERT_EQ(bind(q, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(q, reinterpret_cast<sockaddr *>(&sa), &len);
    ASSERT_TRUE(sendOn(a, 4, v0, endpoint("192.0.2.2", ntohs(sa.sin_port)),
                       reinterpret_cast<const uint8_t *>("x"), 1));
    EXPECT_EQ(ttlSeen(q), 255);
    // And the other way: a unicast datagram to 5353 is not flagged as group traffic.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    ASSERT_EQ(sendto(q, "q", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    Received r;
    ASSERT_TRUE(receiveWithin(a, r, buf, sizeof buf));
    EXPECT_FALSE(r.multicast);
    EXPECT_NE(r.ifIndex, 0u);
    EXPECT_NE(r.src.port, 5353);
}

// Questions that come in a burst while the loop is busy wait in the socket.
// A burst that overflows a socket with the kernel's default receive buffer
// waits whole in ours (the kernel caps our request at twice the default or
// more).
TEST_F(Link, ABurstThatOverflowsTheDefaultBufferWaitsWhole) {
    Fd q = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(q, 0);
    auto burst = [&](int fd, uint16_t port, int n) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
        uint8_t question[40] = {};
        for (int i = 0; i < n; ++i)
            sendto(q, question, sizeof question, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        int held = 0;
        Received r;
        while (receiveOne(fd, buf, sizeof buf, r)) held++;
        return held;
    };
    Fd plain = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &sa.sin_addr);
    ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(plain, reinterpret_cast<sockaddr *>(&sa), &len);
    int held = burst(plain, ntohs(sa.sin_port), 4000);
    ASSERT_GT(held, 0);
    ASSERT_LT(held, 4000) << "the default buffer held the whole burst";
    Fd a = openSocket(4);
    ASSERT_GE(a, 0);
    EXPECT_EQ(burst(a, 5353, held * 3 / 2), held * 3 / 2);
}

// Datagrams to neighbours that never answer address resolution wait in the
// kernel, charged to the socket. The platform lets them take half of the
// send buffer and drops and counts the rest at once, never waiting for room
// (a send that waited would hold this test until its time limit); the other
// half stays for the group and for neighbours whose link-layer address is
// known. The bare socket refuses a send once its buffer is full.
TEST_F(Link, RepliesWaitingForResolutionTakeHalfTheSendBuffer) {
    uint32_t v0 = if_nametoindex("v0");
    sh("ip neigh replace 192.0.2.77 lladdr 02:00:00:00:00:77 dev v0 nud permanent && "
       "ip -6 neigh replace fe80::77 lladdr 02:00:00:00:00:77 dev v0 nud permanent");
    static mDNS_PlatformSupport storage;
    Platform *p = Platform::open(&storage, nullptr);
    ASSERT_NE(p, nullptr);
    p->rescan(0);
    uint8_t data[1400] = {};
    OutPacket out;
    out.ifIndex = v0;
    out.data = data;
    out.len = sizeof data;
    const struct {
        const char *unresolved, *known, *group;
    } families[] = {{"192.0.2.%d", "192.0.2.77", "224.0.0.251"},
                    {"fe80::1:%d", "fe80::77", "ff02::fb"}};
    char to[32];
    for (const auto &f : families) {
        SCOPED_TRACE(f.known);
        uint32_t before = p->sendsDropped;
        for (int i = 0; i < 2000; ++i) {
            snprintf(to, sizeof to, f.unresolved, 100 + i % 150);
            out.dst = endpoint(to, 40000);
            p->sink.send(out);
        }
        EXPECT_GT(p->sendsDropped - before, 1000u);
        before = p->sendsDropped;
        for (int i = 0; i < 50; ++i) {
            out.dst = i % 2 ? endpoint(f.known, 40000) : endpoint(f.group, 5353);
            p->sink.send(out);
        }
        EXPECT_EQ(p->sendsDropped, before);
    }
    p->close();
    // The bare socket fills up: the refusal says why.
    Fd a = openSocket(4);
    int refused = 0;
    for (int i = 0; i < 2000 && !refused; ++i) {
        snprintf(to, sizeof to, "192.0.2.%d", 100 + i % 150);
        if (!sendOn(a, 4, v0, endpoint(to, 40000), data, sizeof data)) refused = errno;
    }
    EXPECT_EQ(refused, EAGAIN);
    sh("ip neigh flush dev v0 nud all && ip -6 neigh flush dev v0 nud all");
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Everything happens in a network namespace of this process alone.
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET) (needs root)");
        return 1;
    }
    return RUN_ALL_TESTS();
}
