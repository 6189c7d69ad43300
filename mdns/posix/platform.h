// The POSIX platform around one engine: sockets, the interface list, the
// clock, the random source and select() integration. It lives inside the
// caller's mDNS_PlatformSupport storage and allocates nothing.
#pragma once

#include <sys/select.h>

#include "engine/engine.h"
#include "posix/interfaces.h"
#include "posix/random.h"

namespace mdns::posix {

class Platform;

class SocketSink final : public PacketSink {
public:
    explicit SocketSink(Platform *owner) : owner_(owner) {}
    void send(const OutPacket &packet) override;

private:
    Platform *owner_;
};

class Platform {
public:
    // Builds the platform in the caller's storage and opens the sockets.
    // Null when no socket at all could be opened (nothing is left open).
    static Platform *open(mDNS_PlatformSupport *storage);

    bool isOpen() const;
    bool hasSocket(int family) const { return (family == 4 ? fd4_ : fd6_) >= 0; }
    void attach(Engine *engine) { engine_ = engine; }
    // Reads the interfaces and tells the engine what changed: joins and
    // setInterface for new or changed ones, leave and removeInterface for
    // those that went away.
    void rescan(Time now);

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

private:
    friend class SocketSink;

    void retire(int i, Time now);
    void update(InterfaceConfig cfg, Time now);
    bool serve(int family, bool hasAddress, bool joined, uint32_t ifIndex);
    InterfaceConfig *find(uint32_t ifIndex);
    void drain(int fd, int family, Time now);

    uint32_t magic_ = 0;
    Engine *engine_ = nullptr;
    int fd4_ = -1;
    int fd6_ = -1;
    int changeFd_ = -1;  // netlink notifications of link and address changes
    Time lastRescan_ = 0;
    Time nextRescan_ = 0;
    InterfaceList current_;  // what the engine knows; ipv4/ipv6: joined and served
};

}  // namespace mdns::posix
