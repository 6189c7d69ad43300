// The protocol engine: the whole responder without any I/O.
//
// Received packets (bytes, source, arrival interface), the current time and a
// random source go in; packets to send (destination and interface) and the
// time the engine next wants to run come out. The engine lives inside the
// caller's mDNS storage and each service's state inside its ServiceRecordSet;
// it allocates nothing. Service callbacks are called from inside these calls,
// and a callback may call back into the engine (a rename on a conflict).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mdnsembed.h"

namespace mdns {

// Microseconds on a monotonic clock.
using Time = int64_t;
constexpr Time kNever = INT64_MAX;

struct IpAddress {
    uint8_t family = 0;       // 4 or 6; 0 for none
    uint8_t bytes[16] = {};   // network byte order; IPv4 in the first four
};

struct Endpoint {
    IpAddress addr;
    uint16_t port = 0;        // host byte order
};

struct InterfaceAddress {
    IpAddress addr;
    uint8_t prefixLen = 0;
};

constexpr int kMaxInterfaces = 16;
constexpr int kMaxAddressesPerInterface = 8;

struct InterfaceConfig {
    uint32_t index = 0;       // the system's interface index
    char name[16] = {};
    uint16_t mtu = 1500;      // of the link; payload is this less IP and UDP headers
    bool ipv4 = false;        // an IPv4 socket serves this interface
    bool ipv6 = false;        // an IPv6 socket serves this interface
    uint8_t numAddresses = 0;
    InterfaceAddress addresses[kMaxAddressesPerInterface];
};

struct OutPacket {
    uint32_t ifIndex = 0;     // interface to send on
    Endpoint dst;             // 224.0.0.251 or ff02::fb port 5353 for multicast
    const uint8_t *data = nullptr;
    size_t len = 0;
};

// Where packets go. The POSIX layer sends them; tests capture them.
class PacketSink {
public:
    virtual void send(const OutPacket &packet) = 0;
protected:
    ~PacketSink() = default;
};

// Random delays: a value uniformly in [lo, hi], inclusive. Tests script it.
class RandomSource {
public:
    virtual uint32_t between(uint32_t lo, uint32_t hi) = 0;
protected:
    ~RandomSource() = default;
};

struct ServiceParams {
    const domainlabel *name = nullptr;
    const domainname *type = nullptr;
    const domainname *domain = nullptr;
    mDNSIPPort port{};                 // network byte order
    const uint8_t *txt = nullptr;
    uint16_t txtLen = 0;               // 0 publishes a TXT record of one zero byte
    mDNSInterfaceID interface = nullptr; // null: every interface
    mDNSServiceCallback *callback = nullptr;
    void *context = nullptr;
};

class Engine;

// Creates the engine inside the caller's mDNS storage (placement), and finds it
// again. A static assertion keeps the storage large enough.
Engine *createEngine(mDNS *storage);
Engine *engineOf(mDNS *storage);

class Engine {
public:
    // Host label: the first label of the system's host name; empty or
    // "localhost" gets a generated one.
    void init(mDNS *owner, PacketSink *sink, RandomSource *random, const char *hostLabel,
              bool advertiseAddresses, Time now);

    // Adds an interface or updates its addresses: joins, probes and announces
    // what is new, sends goodbyes for address records that went away.
    void setInterface(const InterfaceConfig &config, Time now);
    void removeInterface(uint32_t ifIndex, Time now);

    mStatus registerService(ServiceRecordSet *set, const ServiceParams &params, Time now);
    mStatus renameAndReregister(ServiceRecordSet *set, const domainlabel *newName, Time now);
    // Goodbyes are handed to the sink and MemFree reported before it returns.
    mStatus deregisterService(ServiceRecordSet *set, Time now);

    // One received datagram. dstMulticast tells whether it was sent to the group.
    void receive(uint32_t ifIndex, const Endpoint &src, bool dstMulticast, const uint8_t *data,
                 size_t len, Time now);

    // Runs what is due at `now`; nextWake() is when it next wants to run.
    void run(Time now);
    Time nextWake() const;

    // Goodbyes for everything still published, handed to the sink at once;
    // afterwards the engine holds no pointer into caller storage.
    void exit(Time now);
};

}  // namespace mdns
