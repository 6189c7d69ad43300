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

// Why open() failed: the family (4 or 6) whose socket could not be opened
// though the interfaces in use have addresses of it, or 0 when no socket
// could be opened at all; err is the C library's error number.
struct OpenError {
    int family = 0;
    int err = 0;
};

class Platform {
public:
    // Builds the platform in the caller's storage, reads the interface
    // selection from the environment and opens the sockets. Null (nothing
    // left open) when no socket could be opened, or when a family with
    // addresses on the interfaces in use has none: port 5353 held by another
    // program for one family would otherwise leave its peers unanswered.
    static Platform *open(mDNS_PlatformSupport *storage, OpenError *error);

    bool isOpen() const;
    bool hasSocket(int family) const { return (family == 4 ? fd4_ : fd6_) >= 0; }
    void attach(Engine *engine) { engine_ = engine; }
    // Reads the interfaces and tells the engine what changed: joins and
    // setInterface for new or changed ones, leave and removeInterface for
    // those that went away.
    void rescan(Time now);

    const InterfaceFilter &filter() const { return filter_; }
    int interfacesInUse() const { return current_.count; }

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
    InterfaceFilter filter_;
};

}  // namespace mdns::posix
