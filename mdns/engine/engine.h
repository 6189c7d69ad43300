// The protocol engine: the whole responder without any I/O.
//
// Received packets (bytes, source, arrival interface), the current time and a
// random source go in; packets to send (destination and interface) and the
// time the engine next wants to run come out. The engine lives inside the
// caller's mDNS storage and each service's state inside its ServiceRecordSet;
// it allocates nothing. Service callbacks are called from inside these calls,
// once the engine's own work in the call is done, and a callback may call
// back into the engine (a rename on a conflict, a withdrawal).
//
// The engine is the owner of its parts and wires them: the context they
// all work over (the store, the time queue, the interfaces, the host and the
// services), the output to the packet sink, and the roles: the prober, the
// announcer, the responder and the conflict handling. It keeps the
// lifecycle, the interfaces and the services' registrations, and hands each
// packet and each wake to the parts whose work it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/announcer.h"
#include "engine/conflicts.h"
#include "engine/context.h"
#include "engine/output.h"
#include "engine/prober.h"
#include "engine/responder.h"
#include "types.h"

namespace mdns {

class Engine;

// Creates the engine inside the caller's mDNS storage (placement), and finds it
// again. A static assertion keeps the storage large enough.
Engine *createEngine(mDNS *storage);
Engine *engineOf(mDNS *storage);

class Engine {
public:
    // Host label: the first label of the system's host name, whole
    // (makeHostLabel makes the host's label of it).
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

    // The platform layer's own state; the engine only keeps it (init leaves it).
    void *platformData = nullptr;

    // The host's name in wire form ("<host>.local."), after any renames.
    const uint8_t *hostName() const { return ctx_.hostName; }
    // Renames after host-name conflicts since init.
    uint32_t hostRenames() const { return conflicts_.hostRenames(); }
    bool running() const { return running_; }
    // The host name is won on a link: announced, established there.
    bool hostNameWon() const { return ctx_.hostGroup.answering(); }
    // Records that could not be sent because one alone exceeds a packet.
    uint32_t droppedRecords() const { return out_.dropped; }
    // The most addresses left out of the interfaces' tables at one time
    // since init (InterfaceConfig::addressesLeftOut, over every interface).
    uint32_t addressesLeftOut() const { return addressesLeftOut_; }

private:
    void reset();
    Service *serviceOf(ServiceRecordSet *set) const;
    void unlinkService(Service *s);
    // The records stored from first to last (a service's, an address's)
    // leave the answers due, before their storage goes.
    void unqueue(const Record *first, const Record *last);
    // The address's records leave the store and the answers due.
    void dropAddress(HostAddress &a);
    bool updateSlotAddresses(int slot, Time now, bool &added);
    void updateHost(Time now);
    void handleResponse(int slot, const Endpoint &src, const wire::PacketIndex &pkt, Time now);
    void deliverEvents();

    mDNS *owner_ = nullptr;
    bool running_ = false;
    bool delivering_ = false;
    // Address changes wait for the host's next update (RFC 6762 8.4): what
    // it has to do (kUpdateProbe, kUpdateAnnounce) and when it may run.
    uint8_t hostUpdate_ = 0;
    uint32_t addressesLeftOut_ = 0;
    Time hostUpdateAt_ = INT64_MIN;
    // The parts, each over those before it (but the context, which all of
    // them work over, comes last: its tables are large, and the others stay
    // at small offsets, which the devices' compact (MIPS16e) code reaches
    // in fewer instructions).
    Output out_{ctx_};
    Conflicts conflicts_{ctx_};
    Announcer announcer_{ctx_, out_};
    Prober prober_{ctx_, out_, announcer_, conflicts_};
    Responder responder_{ctx_, out_, prober_};
    Context ctx_;
};

}  // namespace mdns
