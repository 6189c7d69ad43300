// The POSIX platform around one engine: sockets, the interface list, the
// clock, the random source and select() integration. It lives inside the
// caller's mDNS_PlatformSupport storage and allocates nothing.
#pragma once

#include <sys/select.h>

#include "posix/interfaces.h"
#include "posix/random.h"
#include "types.h"

namespace mdns {
class Engine;
}

namespace mdns::posix {

class Platform;

class SocketSink final : public PacketSink {
public:
    explicit SocketSink(Platform *owner) : owner_(owner) {}
    void send(const OutPacket &packet) override;
    // From the kernel's neighbour table.
    uint32_t neighbour(uint32_t ifIndex, const IpAddress &addr, Time now) override;

private:
    Platform *owner_;
};

class Platform {
public:
    // Builds the platform in the caller's storage, reads the interface
    // selection from the environment and opens the sockets. Null (nothing
    // left open, *err the C library's error number) when no socket at all
    // could be opened; one family alone is served, and the other's socket
    // tried again at each read of the interfaces.
    static Platform *open(mDNS_PlatformSupport *storage, int *err);

    bool isOpen() const;
    // Why the family's (4 or 6) socket could not be opened; 0 while it is open.
    int socketError(int family) const { return family == 4 ? err4_ : err6_; }
    // Hands the engine the interfaces read so far, and every change after.
    void attach(Engine *engine, Time now);
    // Reads the interfaces and tells the engine what changed: joins and
    // setInterface for new or changed ones, leave and removeInterface for
    // those that went away.
    void rescan(Time now);

    const InterfaceFilter &filter() const { return filter_; }
    int interfacesInUse() const { return current_.count; }
    const InterfaceList &inUse() const { return current_; }

    void addToFdSet(int *nfds, fd_set *readfds) const;
    // The engine's next event or the next interface re-read, whichever is first.
    Time nextEvent() const;
    bool rescanDue(Time now) const { return now >= nextRescan_; }
    void process(const fd_set *readfds, Time now);

    // Closes every socket; the storage may then take a new open().
    void close();

    SocketSink sink{this};
    SystemRandom random;
    bool exited = false;  // the engine's goodbyes for everything have been sent
    // Datagrams not sent because the socket's send buffer had no room.
    uint32_t sendsDropped = 0;

private:
    friend class SocketSink;

    void retire(int i, Time now);
    // cfg: an entry of the list just read; its families become those served.
    void update(InterfaceConfig &cfg, Time now);
    bool serve(int family, bool hasAddress, bool joined, uint32_t ifIndex);
    void openSockets();
    InterfaceConfig *find(uint32_t ifIndex);
    void drain(int fd, int family, Time now);
    bool mayQueue(uint32_t ifIndex, const IpAddress &to, int fd);

    uint32_t magic_ = 0;
    Engine *engine_ = nullptr;
    int fd4_ = -1;
    int fd6_ = -1;
    int changeFd_ = -1;  // netlink notifications of link and address changes
    int err4_ = 0, err6_ = 0;  // why a socket could not be opened
    Time lastRead_[2] = {};  // when the IPv4 and the IPv6 socket were last read
    // Neighbours' states as the kernel last gave them (limits::kNeighbours).
    struct Neighbour {
        IpAddress addr;
        uint32_t ifIndex;
        bool resolved;
        uint8_t repliesLeft;  // 0: ask the kernel again (an unused entry)
    } neighbours_[limits::kNeighbours] = {};
    uint8_t nextNeighbour_ = 0;  // the entry taken over next
    Time lastRescan_ = 0;
    Time nextRescan_ = 0;
    InterfaceList current_;  // what the engine knows; ipv4/ipv6: joined and served
    InterfaceFilter filter_;
};

}  // namespace mdns::posix
