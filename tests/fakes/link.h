// A virtual clock, a scripted random source and an in-memory link joining
// engines. Multicast packets reach every node on the link, the sender too
// (as multicast loopback does); unicast packets reach the node holding the
// address. Every packet sent is kept in the log with its time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "decode.h"
#include "engine/engine.h"

namespace fakes {

using mdns::Time;
using mdns::kMs;
constexpr Time kSec = mdns::kSecond;

// Hands out scripted values; when the script is empty, the low end of the
// range (or the high end with preferHigh), or, once seeded, values from a
// small deterministic generator spread over the range.
class ScriptedRandom : public mdns::RandomSource {
public:
    uint32_t between(uint32_t lo, uint32_t hi) override;
    void push(uint32_t v) { script.push_back(v); }
    void seed(uint64_t s) { state = s * 0x9E3779B97F4A7C15ull | 1; }
    std::deque<uint32_t> script;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // every range asked for
    bool preferHigh = false;
    uint64_t state = 0;  // the generator's state; 0: not seeded
};

mdns::IpAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
mdns::IpAddress ipv6(const char *text);
std::string addrText(const mdns::IpAddress &a);

struct Sent {
    Time at = 0;
    int from = -1;  // node index, -1 for injected
    uint32_t ifIndex = 0;
    mdns::Endpoint dst;
    std::vector<uint8_t> bytes;
    Decoded msg;
    bool multicast() const;
};

class Link;

// One registered service with the statuses its callback saw.
struct Service {
    ServiceRecordSet set;  // first member: the callback finds the Service from it
    std::vector<mStatus> statuses;
    bool renameOnConflict = true;  // as the daemon does
    uint32_t ifIndex = 0;          // registered on this interface only (0: all)
    mdns::Engine *engine = nullptr;
    Link *link = nullptr;
    std::function<void(Service &, mStatus)> onStatus;  // extra action in the callback
    // Subtypes (RFC 6763 7.1), the core's storage while registered: from a
    // type given as "_http._tcp,_printer,_scanner".
    std::vector<AuthRecord> subtypes;
    std::string name() const;  // current full name, presentation form
};

class Node final : public mdns::PacketSink {
public:
    Node(Link &link, int index, const char *host, const std::vector<mdns::InterfaceAddress> &addrs,
         uint32_t ifIndex = 1);
    ~Node();
    void send(const mdns::OutPacket &p) override;
    // From the link's neighbour table (Link::hosts).
    uint32_t neighbour(uint32_t ifIndex, const mdns::IpAddress &addr, mdns::Time now) override;

    mdns::Engine &engine() { return *engine_; }
    Service &addService(const char *instance, const char *type, uint16_t port,
                        const std::string &txt = "");
    mStatus registerService(Service &s, const char *instance, const char *type, uint16_t port,
                            const std::string &txt = "");
    mdns::InterfaceConfig config;
    mdns::IpAddress address() const { return config.addresses[0].addr; }
    std::string hostName() const;
    std::vector<std::unique_ptr<Service>> services;
    bool muted = false;  // drops what it sends (a node that went away)
    // This node's own random source, used instead of the link's when the
    // link was made with Link::seededPerNode.
    ScriptedRandom random;

private:
    Link &link_;
    int index_;
    std::unique_ptr<mDNS> storage_;
    mdns::Engine *engine_;
};

class Link {
public:
    Link() = default;
    // Every node added from here on draws from a random source of its own,
    // seeded from `seed` and its index: many engines with the same names then
    // take different delays and choices, reproducibly. By default all nodes
    // share `random`.
    void seededPerNode(uint64_t seed) { nodeSeed_ = seed; }
    ScriptedRandom &randomFor(Node &n) { return nodeSeed_ ? n.random : random; }

    Node &addNode(const char *host, mdns::IpAddress addr, uint8_t prefix = 24);
    Node &addNode(const char *host, const std::vector<mdns::InterfaceAddress> &addrs);

    // Every packet reaches each node from `min` to `max` after it was sent,
    // a time drawn anew for each node (as on a busy link with hosts slow to
    // read their sockets), instead of at once. Drawn from a generator of the
    // link's own, seeded here.
    void delayed(Time min, Time max, uint64_t seed);

    // Advances the virtual clock to `until`, running every engine when it
    // asked to run and delivering packets as they are sent (or as they
    // arrive, when delayed).
    void runUntil(Time until);
    void runFor(Time d) { runUntil(now + d); }

    // A packet from a scripted peer at src, to the group (or unicast to node).
    void inject(Node &to, const mdns::Endpoint &src, const std::vector<uint8_t> &bytes,
                bool multicast = true);
    // The same, to every node (a multicast from a peer on the link).
    void injectAll(const mdns::Endpoint &src, const std::vector<uint8_t> &bytes);
    // A peer's claim of a name in use at `to`, made good: the response, and
    // once `to` probes the name again (RFC 6762 9), the same response as the
    // defence that takes the name from it. Returns false when no probe came.
    bool claim(Node &to, const mdns::Endpoint &src, const std::vector<uint8_t> &bytes);

    void deliver(int from, const mdns::OutPacket &p);
    // Delivers what has been sent; call after driving an engine directly.
    void flushQueue();

    std::vector<const Sent *> sentBy(int node, bool responsesOnly = false) const;
    std::vector<const Sent *> since(Time t) const;

    Time now = 0;
    ScriptedRandom random;
    // The neighbour table: the host (one link-layer address) that answers
    // for an address. Like the kernel's, it knows an address once a unicast
    // has gone there (resolving it), or at once with `known`.
    std::map<std::string, uint8_t> hosts;
    std::set<std::string> resolved;
    void addHost(uint8_t id, const mdns::IpAddress &addr, bool known = false);
    std::vector<std::unique_ptr<Node>> nodes;
    std::deque<Sent> log;  // a deque: entries stay in place as more come

private:
    friend class Node;
    // A packet on its way to one node (delayed links): by arrival, then in
    // the order sent.
    struct Arrival {
        Time at;
        uint64_t seq;
        int to;
        size_t sent;  // in log
        bool operator>(const Arrival &o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    void receiveAt(Node &n, const Sent &s);
    void deliverArrivals();
    std::deque<Sent> queue_;
    std::priority_queue<Arrival, std::vector<Arrival>, std::greater<Arrival>> arrivals_;
    uint64_t arrivalSeq_ = 0;
    Time delayMin_ = 0, delayMax_ = 0;
    ScriptedRandom delayRandom_;
    bool delivering_ = false;
    uint64_t nodeSeed_ = 0;
};

// A query or response built by a scripted peer.
struct PacketBuilder {
    explicit PacketBuilder(uint16_t id = 0, uint16_t flags = 0);
    PacketBuilder &question(const char *name, uint16_t type, bool qu = false);
    PacketBuilder &record(mdns::wire::Section s, const char *name, uint16_t type, uint32_t ttl,
                          const std::vector<uint8_t> &rdata, bool flush = false);
    PacketBuilder &ptr(mdns::wire::Section s, const char *name, const char *target, uint32_t ttl);
    PacketBuilder &srv(mdns::wire::Section s, const char *name, uint16_t port, const char *target,
                       uint32_t ttl);
    PacketBuilder &a(mdns::wire::Section s, const char *name, mdns::IpAddress addr, uint32_t ttl);
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(buf, buf + w.size()); }

    uint16_t rrclass = mdns::wire::kClassIN;  // of the questions and records added from here on
    uint8_t buf[9000];
    mdns::wire::MessageWriter w;
    std::vector<std::vector<uint8_t>> names;  // keeps wire names alive
    const uint8_t *name(const char *text);
};

// One engine settled on a link of its own: "alpha" at 192.0.2.1 with the
// service "Printer" (_ipp._tcp, port 631), its names won and announced.
struct SettledHost {
    SettledHost();
    Link link;
    Node *node;
    Service *printer;
};

mdns::Endpoint endpoint(mdns::IpAddress a, uint16_t port = mdns::wire::kMdnsPort);

// An interface with one address, to hand to Engine::setInterface (a second
// link coming up, say).
mdns::InterfaceConfig interfaceWith(uint32_t index, mdns::IpAddress addr, uint8_t prefix = 24);

}  // namespace fakes
