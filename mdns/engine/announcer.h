// The announcer (RFC 6762 8.3, 10.1): a name's records announced twice, a
// second apart, once it is won or when they change; goodbyes when they go.
// Its own state is the set of service types given in one announcement, so
// that the enumeration PTR every service of a type holds goes out once.
#pragma once

#include "engine/context.h"
#include "engine/output.h"
#include "engine/type_set.h"

namespace mdns {

class Announcer {
public:
    Announcer(Context &c, Output &out) : c_(c), out_(out) {}

    // The group's records announced from now on: at once, and a second later.
    void start(Group &g, Time now);
    // The announcements of the groups the run has taken that are due.
    void run(Time now) { announce(now, false); }
    // Goodbyes for every group in use, of the services the run has taken
    // (the exit takes them all).
    void goodbyeAll(Time now) { announce(now, true); }
    // The service's goodbyes on every slot it is on; its records' state is
    // cleared.
    void goodbyes(Service &s, Time now);
    void addressGoodbyes(int slot, HostAddress &a, Time now);

private:
    void announce(Time now, bool goodbye);
    void addServiceRecords(wire::Packetizer &p, Service &s, bool withEnum,
                           const Output::Destination &d, Time now, uint32_t ttl);
    void addAddressRecords(wire::Packetizer &p, HostAddress &a, const Output::Destination &d,
                           Time now, uint32_t ttl);
    bool typeStillServed(const Service &gone, int slot);

    Context &c_;
    Output &out_;
    TypeSet types_;
};

}  // namespace mdns
