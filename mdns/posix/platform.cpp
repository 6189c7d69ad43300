#include "posix/platform.h"

#include <errno.h>
#include <new>
#include <string.h>
#include <unistd.h>

#include "engine/engine.h"
#include "posix/sockets.h"
#include "records/host.h"

namespace mdns::posix {
namespace {

constexpr uint32_t kMagic = 0x6d64706c;  // "mdpl": storage holds an open platform
// Re-read the interfaces this often even without a netlink notification
// (notifications can be lost, and some emulators do not deliver them).
constexpr Time kRescanInterval = 5 * kSecond;
// After a refused send, re-read soon, but not more often than this.
constexpr Time kRescanAfterFailure = kSecond;
using limits::kMaxDatagram;
using limits::kMaxReadsPerCall;

static_assert(sizeof(Platform) <= sizeof(mDNS_PlatformSupport),
              "mDNS_PlatformSupport is too small for the platform state");
static_assert(alignof(Platform) <= alignof(mDNS_PlatformSupport));

bool sameAddresses(const InterfaceConfig &a, const InterfaceConfig &b) {
    if (a.numAddresses != b.numAddresses || a.addressesLeftOut != b.addressesLeftOut) return false;
    for (int i = 0; i < a.numAddresses; ++i) {
        const InterfaceAddress &x = a.addresses[i], &y = b.addresses[i];
        if (x.addr.family != y.addr.family || x.prefixLen != y.prefixLen ||
            memcmp(x.addr.bytes, y.addr.bytes, sizeof x.addr.bytes) != 0)
            return false;
    }
    return true;
}

bool sameConfig(const InterfaceConfig &a, const InterfaceConfig &b) {
    return a.index == b.index && a.mtu == b.mtu && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 &&
           strncmp(a.name, b.name, sizeof a.name) == 0 && sameAddresses(a, b);
}

void openMissing(int &fd, int &err, int family) {
    if (fd >= 0) return;
    fd = openSocket(family);
    err = fd < 0 ? errno : 0;
}

bool listed(const InterfaceList &list, uint32_t ifIndex) {
    for (int i = 0; i < list.count; ++i)
        if (list.ifs[i].index == ifIndex) return true;
    return false;
}

}  // namespace

Platform *Platform::open(mDNS_PlatformSupport *storage, int *err) {
    auto *p = new (storage->opaque.bytes) Platform();
    p->filter_.loadEnvironment();
    p->openSockets();
    if (p->fd4_ < 0 && p->fd6_ < 0) {
        *err = p->err4_;
        p->close();
        return nullptr;
    }
    p->changeFd_ = openChangeSocket();
    p->magic_ = kMagic;
    return p;
}

// Opens the socket of each family that has none yet. A family whose port
// another program holds without sharing it (or that the kernel lacks) is
// left out until a later try succeeds.
void Platform::openSockets() {
    openMissing(fd4_, err4_, 4);
    openMissing(fd6_, err6_, 6);
}

void Platform::attach(Engine *engine, Time now) {
    engine_ = engine;
    for (int i = 0; i < current_.count; ++i) engine_->setInterface(current_.ifs[i], now);
}

bool Platform::isOpen() const { return magic_ == kMagic; }

void Platform::close() {
    const int fds[] = {fd4_, fd6_, changeFd_};
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    fd4_ = fd6_ = changeFd_ = -1;
    current_.count = 0;
    engine_ = nullptr;
    magic_ = 0;
}

InterfaceConfig *Platform::find(uint32_t ifIndex) {
    for (int i = 0; i < current_.count; ++i)
        if (current_.ifs[i].index == ifIndex) return &current_.ifs[i];
    return nullptr;
}

void Platform::rescan(Time now) {
    lastRescan_ = now;
    nextRescan_ = now + kRescanInterval;
    openSockets();
    InterfaceList found;
    // keep what we have until the next try
    if (!readInterfaces(found, &filter_, &current_)) return;
    for (int i = 0; i < current_.count;) {
        if (listed(found, current_.ifs[i].index))
            ++i;
        else
            retire(i, now);
    }
    for (int i = 0; i < found.count; ++i) update(found.ifs[i], now);
}

// Drops interface i. The engine first says goodbye for the address records
// that went with it, while the interface is still known here (on a link that
// is gone the kernel refuses them, which costs nothing); then its groups are
// left.
void Platform::retire(int i, Time now) {
    uint32_t index = current_.ifs[i].index;
    if (engine_) engine_->removeInterface(index, now);
    InterfaceConfig &c = current_.ifs[i];
    if (c.ipv4) setMembership(fd4_, 4, c.index, false);
    if (c.ipv6) setMembership(fd6_, 6, c.index, false);
    current_.ifs[i] = current_.ifs[--current_.count];
}

// Joins or leaves one family's group as the interface's addresses ask;
// returns whether the family is served on the interface.
bool Platform::serve(int family, bool hasAddress, bool joined, uint32_t ifIndex) {
    int fd = family == 4 ? fd4_ : fd6_;
    if (fd < 0) return false;
    if (hasAddress) return joined || setMembership(fd, family, ifIndex, true);
    if (joined) setMembership(fd, family, ifIndex, false);
    return false;
}

void Platform::update(InterfaceConfig &cfg, Time now) {
    InterfaceConfig *old = find(cfg.index);
    cfg.ipv4 = serve(4, cfg.ipv4, old && old->ipv4, cfg.index);
    cfg.ipv6 = serve(6, cfg.ipv6, old && old->ipv6, cfg.index);
    if (!cfg.ipv4 && !cfg.ipv6) {
        // A failed join is tried again at the next re-read.
        if (old) retire(int(old - current_.ifs), now);
        return;
    }
    if (old && sameConfig(*old, cfg)) return;
    if (!old) {
        if (current_.count == kMaxInterfaces) return;
        old = &current_.ifs[current_.count++];
    }
    memcpy(old, &cfg, sizeof cfg);  // also makes an entry that was left unset
    if (engine_) engine_->setInterface(cfg, now);
}

void Platform::addToFdSet(int *nfds, fd_set *readfds) const {
    const int fds[] = {fd4_, fd6_, changeFd_};
    for (int fd : fds) {
        if (fd < 0) continue;
        FD_SET(fd, readfds);
        if (fd + 1 > *nfds) *nfds = fd + 1;
    }
}

Time Platform::nextEvent() const {
    Time wake = engine_ ? engine_->nextWake() : kNever;
    return nextRescan_ < wake ? nextRescan_ : wake;
}

void Platform::process(const fd_set *readfds, Time now) {
    if (changeFd_ >= 0 && FD_ISSET(changeFd_, readfds) && drainNotifications(changeFd_))
        rescan(now);
    if (fd4_ >= 0 && FD_ISSET(fd4_, readfds)) drain(fd4_, 4, now);
    if (fd6_ >= 0 && FD_ISSET(fd6_, readfds)) drain(fd6_, 6, now);
}

void Platform::drain(int fd, int family, Time now) {
    uint8_t buf[kMaxDatagram];
    Received r;
    Time &last = lastRead_[family == 6];
    int reads = now - last < limits::kBurstGap ? kMaxReadsPerCall : 1;
    last = now;
    for (int n = 0; n < reads && receiveOne(fd, buf, sizeof buf, r); ++n) {
        if (r.len == 0 || !engine_) continue;
        // Without packet info the only interface of the family is the answer;
        // unless interfaces were chosen: the datagram may then have come in
        // on one that is not in use.
        if (r.ifIndex == 0 && filter_.active()) continue;
        if (r.ifIndex == 0) {
            for (int i = 0; i < current_.count; ++i) {
                bool serves = family == 4 ? current_.ifs[i].ipv4 : current_.ifs[i].ipv6;
                if (serves) r.ifIndex = r.ifIndex ? UINT32_MAX : current_.ifs[i].index;
            }
        }
        const InterfaceConfig *c = find(r.ifIndex);
        if (!c || !(family == 4 ? c->ipv4 : c->ipv6)) continue;
        engine_->receive(r.ifIndex, r.src, r.multicast, buf, r.len, now);
    }
}

// Whether a unicast datagram may go to a neighbour: one whose link-layer
// address the kernel holds always; another, which waits in the kernel for
// address resolution charged to the socket (seconds when nobody answers, as
// for forged sources), only while such datagrams take less than half the
// send buffer, so the rest stays for the group and for neighbours that
// answer. The kernel is asked about a neighbour once per kNeighbourReplies
// replies to it, so a reply to one that answers costs no system call but its
// sendmsg.
bool Platform::mayQueue(uint32_t ifIndex, const IpAddress &to, int fd) {
    Neighbour *n = neighbours_;
    while (n < neighbours_ + limits::kNeighbours &&
           !(n->repliesLeft && n->ifIndex == ifIndex && sameAddress(n->addr, to)))
        ++n;
    if (n == neighbours_ + limits::kNeighbours) {
        n = &neighbours_[nextNeighbour_++ % limits::kNeighbours];
        n->addr = to;
        n->ifIndex = ifIndex;
        uint32_t link;
        n->resolved = neighbourResolved(ifIndex, to, &link);
        n->repliesLeft = limits::kNeighbourReplies;
    }
    n->repliesLeft--;
    return n->resolved || !sendQueueOverHalf(fd);
}

void SocketSink::send(const OutPacket &packet) {
    Platform &p = *owner_;
    const InterfaceConfig *c = p.find(packet.ifIndex);
    if (!c) return;
    int family = packet.dst.addr.family;
    int fd = family == 4 ? p.fd4_ : family == 6 ? p.fd6_ : -1;
    if (fd < 0 || !(family == 4 ? c->ipv4 : c->ipv6)) return;
    const IpAddress &to = packet.dst.addr;
    bool group = family == 4 ? (to.bytes[0] >> 4) == 0xe : to.bytes[0] == 0xff;
    bool room = group || p.mayQueue(packet.ifIndex, to, fd);
    if (room && sendOn(fd, family, packet.ifIndex, packet.dst, packet.data, packet.len)) return;
    // No room in the send buffer: the datagram is lost, as on a busy link,
    // and the engine goes on.
    if (!room || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        p.sendsDropped++;
        return;
    }
    // Any other refusal usually means the interface or address just went
    // away; re-read the interfaces at the next chance.
    if (p.nextRescan_ > p.lastRescan_ + kRescanAfterFailure)
        p.nextRescan_ = p.lastRescan_ + kRescanAfterFailure;
}

uint32_t SocketSink::neighbour(uint32_t ifIndex, const IpAddress &addr, Time) {
    uint32_t link = 0;
    neighbourResolved(ifIndex, addr, &link);
    return link;
}

}  // namespace mdns::posix
