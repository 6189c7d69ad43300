// Feeds arbitrary datagrams to an engine as received packets: each once as a
// multicast from port 5353 and once as a unicast query from another port, to
// a host with an IPv4 and an IPv6 address and two services whose names are
// won. Every packet the engine sends must parse and fit its payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "wire/name.h"
#include "wire/reader.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

class CheckingSink : public mdns::PacketSink {
public:
    void send(const mdns::OutPacket &p) override {
        require(p.len <= 1472);
        require(mdns::wire::validateMessage(p.data, p.len));
    }
};

class CountingRandom : public mdns::RandomSource {
public:
    uint32_t between(uint32_t lo, uint32_t hi) override { return lo + (n++ % (hi - lo + 1)); }
    uint32_t n = 0;
};

alignas(mDNS) uint8_t storage[sizeof(mDNS)];
ServiceRecordSet sets[2];
CheckingSink sink;
CountingRandom rnd;

void renameOnConflict(mDNS *m, ServiceRecordSet *sr, mStatus status) {
    if (status == mStatus_NameConflict) mdns::engineOf(m)->renameAndReregister(sr, nullptr, 0);
}

mdns::Engine *setUp(mdns::Time &now) {
    mDNS *m = reinterpret_cast<mDNS *>(storage);
    mdns::Engine *e = mdns::createEngine(m);
    e->init(m, &sink, &rnd, "fuzzhost", true, now);
    mdns::InterfaceConfig c;
    c.index = 2;
    c.ipv4 = c.ipv6 = true;
    c.numAddresses = 2;
    c.addresses[0].addr.family = 4;
    memcpy(c.addresses[0].addr.bytes, "\xc0\x00\x02\x01", 4);
    c.addresses[0].prefixLen = 24;
    c.addresses[1].addr.family = 6;
    memcpy(c.addresses[1].addr.bytes, "\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
    c.addresses[1].prefixLen = 64;
    e->setInterface(c, now);
    const char *names[2] = {"Printer", "Console"}, *types[2] = {"_ipp._tcp", "_ssh._tcp"};
    for (int i = 0; i < 2; i++) {
        domainlabel l;
        domainname t, d;
        mdns::wire::makeLabelFromLiteral(&l, names[i]);
        mdns::wire::makeNameFromPresentation(&t, types[i]);
        mdns::wire::makeNameFromPresentation(&d, "local.");
        mdns::ServiceParams p;
        p.name = &l;
        p.type = &t;
        p.domain = &d;
        p.port.b[1] = uint8_t(80 + i);
        p.txt = reinterpret_cast<const uint8_t *>("\x03q=1");
        p.txtLen = 4;
        p.callback = renameOnConflict;
        if (i == 0) {  // a subtype (RFC 6763 7.1): one more PTR to the instance
            static AuthRecord sub;
            mdns::wire::makeLabelFromLiteral(&sub.SubType, "_printer");
            p.subtypes = &sub;
            p.numSubtypes = 1;
        }
        e->registerService(&sets[i], p, now);
    }
    for (; now < 3000000; now += 50000) e->run(now);
    return e;
}

// Several datagrams in one input, separated by this marker, arrive 30 ms
// apart: continuations of truncated queries, a conflict and then a query.
const uint8_t kSeparator[4] = {0xFF, 0xFE, 0xFD, 0xFC};

void deliver(mdns::Engine *e, const uint8_t *data, size_t size, mdns::Time now) {
    mdns::Endpoint peer;
    peer.addr.family = 4;
    memcpy(peer.addr.bytes, "\xc0\x00\x02\x32", 4);
    peer.port = mdns::wire::kMdnsPort;
    // An exact-size copy, so a read past the end is caught.
    uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(copy, data, size);
    e->receive(2, peer, true, copy, size, now);
    require(memcmp(copy, data, size) == 0);  // the input is never modified
    peer.port = 40000;
    e->receive(2, peer, false, copy, size, now);
    free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rnd.n = 0;  // each input from the same start, so findings replay
    mdns::Time now = 0;
    mdns::Engine *e = setUp(now);
    size_t start = 0;
    for (int part = 0; part < 8 && start <= size; part++) {
        const uint8_t *end = static_cast<const uint8_t *>(
            memmem(data + start, size - start, kSeparator, sizeof kSeparator));
        size_t len = end ? size_t(end - data) - start : size - start;
        deliver(e, data + start, len, now);
        for (mdns::Time t = now + 30000; now < t; now += 10000) e->run(now);
        if (!end) break;
        start += len + sizeof kSeparator;
    }
    for (mdns::Time end = now + 6000000; now < end; now += 20000) e->run(now);
    e->deregisterService(&sets[0], now);
    e->exit(now);
    return 0;
}
