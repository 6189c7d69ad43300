/*
 * Simulates a network link on which engines exchange packets under a clock that runUntil advances.
 * What an engine sends goes through Node::send to Link::deliver, which logs and decodes it, then
 * queues it for the present moment or, when delays are set, schedules one arrival per node.
 * receiveAt decides whether a node takes the packet and hands it to that engine. Delivery waits
 * until the sending call is over, so code that makes an engine send has to be followed by
 * flushQueue, as in addNode, inject and runUntil. PacketBuilder makes the packets that tests
 * inject from outside.
 */
#include "link.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "engine/address_table.h"
#include "wire/name.h"

namespace fakes {

using namespace mdns;

// Scripted values are used up first, then the seeded generator if there is one, and otherwise one
// fixed end of the range. Each requested range is recorded, so a test can check what the engine
// asked for.
uint32_t ScriptedRandom::between(uint32_t lo, uint32_t hi) {
    ranges.emplace_back(lo, hi);
    if (script.empty() && state != 0) {
        // xorshift64*: plenty for spreading delays and choices in a test.
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // Computed in 64 bits because the full 32-bit range has 2^32 values, which would wrap to
        // zero and make the modulo divide by zero. For 20 to 120 the span is 101, so both ends can
        // occur.
        uint64_t span = uint64_t(hi) - lo + 1;
        return lo + uint32_t(((state * 0x2545F4914F6CDD1Dull) >> 32) % span);
    }
    if (script.empty()) return preferHigh ? hi : lo;
    uint32_t v = script.front();
    script.pop_front();
    // A scripted value outside the requested range is pulled to the nearer end, so the caller's
    // limits hold whatever the script says.
    return std::clamp(v, lo, hi);
}

IpAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddress x;
    x.family = 4;
    x.bytes[0] = a;
    x.bytes[1] = b;
    x.bytes[2] = c;
    x.bytes[3] = d;
    return x;
}

IpAddress ipv6(const char *text) {
    IpAddress x;
    x.family = 6;
    inet_pton(AF_INET6, text, x.bytes);
    return x;
}

// This text is also the key into hosts and resolved, so both must be filled and searched through
// this function.
std::string addrText(const IpAddress &a) {
    char buf[64];
    inet_ntop(a.family == 4 ? AF_INET : AF_INET6, a.bytes, buf, sizeof buf);
    return buf;
}

SettledHost::SettledHost() {
    node = &link.addNode("alpha", ipv4(192, 0, 2, 1));
    printer = &node->addService("Printer", "_ipp._tcp", 631);
    // Simulated time, enough for probing and announcing to finish before the test begins.
    link.runFor(5 * kSec);
}

Endpoint endpoint(IpAddress a, uint16_t port) {
    Endpoint e;
    e.addr = a;
    e.port = port;
    return e;
}

// Switches on just the family of the one address; receiveAt drops packets of the other family.
mdns::InterfaceConfig interfaceWith(uint32_t index, IpAddress addr, uint8_t prefix) {
    InterfaceConfig c{};
    c.index = index;
    (addr.family == 4 ? c.ipv4 : c.ipv6) = true;
    c.numAddresses = 1;
    c.addresses[0] = {addr, prefix};
    return c;
}

bool Sent::multicast() const {
    return (dst.addr.family == 4 && dst.addr.bytes[0] == 224) ||
           (dst.addr.family == 6 && dst.addr.bytes[0] == 0xFF);
}

std::string Service::name() const { return nameText(set.ServiceName->c); }

namespace {

void serviceCallback(mDNS *, ServiceRecordSet *set, mStatus status) {
    // Valid only while the record set sits at the very start of Service, so that both share one
    // address.
    Service &s = *reinterpret_cast<Service *>(set);
    s.statuses.push_back(status);
    // The test's hook runs before the rename, so on a conflict it still sees the old name and can
    // change renameOnConflict.
    if (s.onStatus) s.onStatus(s, status);
    if (status == mStatus_NameConflict && s.renameOnConflict)
        s.engine->renameAndReregister(set, nullptr, s.link->now);
}

}  // namespace

Node::Node(Link &link, int index, const char *host, const std::vector<InterfaceAddress> &addrs,
           uint32_t ifIndex)
    : link_(link), index_(index), storage_(new mDNS()) {
    // Adding the index gives each node its own repeatable sequence. With no seed, the node's
    // generator is left as it was.
    if (link.nodeSeed_) random.seed(link.nodeSeed_ + uint64_t(index));
    engine_ = createEngine(storage_.get());
    engine_->init(storage_.get(), this, &link.randomFor(*this), host, true, link.now);
    config.index = ifIndex;
    snprintf(config.name, sizeof config.name, "veth%d", index);
    config.ipv4 = config.ipv6 = false;
    for (auto &a : addrs) {
        offerAddress(config, a, nullptr);  // as the interface reader does
        (a.addr.family == 4 ? config.ipv4 : config.ipv6) = true;
    }
    engine_->setInterface(config, link.now);
}

Node::~Node() = default;

std::string Node::hostName() const { return nameText(engine_->hostName()); }

void Node::send(const OutPacket &p) {
    // A muted node's packets are dropped before the log, so tests do not see them there either.
    if (!muted) link_.deliver(index_, p);
}

// Returns 0 until the address is both a known host and resolved. The 0x100 offset keeps the result
// nonzero even for a host whose id is 0.
uint32_t Node::neighbour(uint32_t, const IpAddress &addr, Time) {
    std::string a = addrText(addr);
    auto h = link_.hosts.find(a);
    return h == link_.hosts.end() || !link_.resolved.count(a) ? 0 : 0x100u + h->second;
}

void Link::addHost(uint8_t id, const IpAddress &addr, bool known) {
    hosts[addrText(addr)] = id;
    if (known) resolved.insert(addrText(addr));
}

mStatus Node::registerService(Service &s, const char *instance, const char *type, uint16_t port,
                              const std::string &txt) {
    domainlabel label;
    domainname t, d;
    wire::makeLabelFromLiteral(&label, instance);
    std::string typeText = type;
    // Splits a type such as "_http._tcp,_a,_b". The first pass has commas at 10 and 13 and takes
    // "_a"; the second finds no further comma, and substr cuts the oversized length at the end of
    // the string, giving "_b".
    if (size_t comma = typeText.find(','); comma != std::string::npos) {
        for (size_t at = comma; at != std::string::npos;) {
            size_t end = typeText.find(',', at + 1);
            s.subtypes.emplace_back();
            wire::makeLabelFromLiteral(&s.subtypes.back().SubType,
                                       typeText.substr(at + 1, end - at - 1).c_str());
            at = end;
        }
        typeText.resize(comma);
    }
    wire::makeNameFromPresentation(&t, typeText.c_str());
    wire::makeNameFromPresentation(&d, "local.");
    ServiceParams p;
    p.name = &label;
    p.type = &t;
    p.domain = &d;
    // The port goes in network byte order: 631 becomes the bytes 2 and 119.
    p.port.b[0] = uint8_t(port >> 8);
    p.port.b[1] = uint8_t(port);
    p.txt = reinterpret_cast<const uint8_t *>(txt.data());
    p.txtLen = uint16_t(txt.size());
    p.callback = serviceCallback;
    p.interface = reinterpret_cast<mDNSInterfaceID>(uintptr_t(s.ifIndex));
    // Taken only after every subtype has been added, because growing the list can move its
    // elements.
    p.subtypes = s.subtypes.data();
    p.numSubtypes = uint32_t(s.subtypes.size());
    // Set before registering, since serviceCallback uses both when it has to rename.
    s.engine = engine_;
    s.link = &link_;
    return engine_->registerService(&s.set, p, link_.now);
}

Service &Node::addService(const char *instance, const char *type, uint16_t port,
                          const std::string &txt) {
    services.emplace_back(new Service());
    Service &s = *services.back();
    mStatus st = registerService(s, instance, type, port, txt);
    // A registration refused on the spot is recorded in the same list the callback fills, so tests
    // have one place to look.
    if (st != mStatus_NoError) s.statuses.push_back(st);
    return s;
}

Node &Link::addNode(const char *host, IpAddress addr, uint8_t prefix) {
    InterfaceAddress a;
    a.addr = addr;
    a.prefixLen = prefix;
    return addNode(host, std::vector<InterfaceAddress>{a});
}

Node &Link::addNode(const char *host, const std::vector<InterfaceAddress> &addrs) {
    nodes.emplace_back(new Node(*this, int(nodes.size()), host, addrs));
    // Packets sent while the node was being constructed wait until here, because receiveAt looks
    // the sender up in nodes and the node has only now been added.
    flushQueue();
    return *nodes.back();
}

void Link::deliver(int from, const OutPacket &p) {
    Sent s;
    s.at = now;
    s.from = from;
    s.ifIndex = p.ifIndex;
    s.dst = p.dst;
    s.bytes.assign(p.data, p.data + p.len);
    s.msg = decode(s.bytes);
    // Sending by unicast counts as having resolved the address, so neighbour answers for it from
    // then on if it is a known host.
    if (!s.multicast()) resolved.insert(addrText(s.dst.addr));
    log.push_back(s);
    if (delayMax_ > 0) {
        for (size_t i = 0; i < nodes.size(); i++) {
            // Each node draws its own delay, so packets can overtake one another and reach nodes
            // in different orders. With limits of 10 and 30 the draw is 0 to 20, added to 10. The
            // sender is included and hears its own multicasts.
            Time d = delayMin_ + Time(delayRandom_.between(0, uint32_t(delayMax_ - delayMin_)));
            // Refers to the packet by its place in the log, so the log must not be cleared while
            // arrivals are pending.
            arrivals_.push({now + d, arrivalSeq_++, int(i), log.size() - 1});
        }
        return;
    }
    // Delivered once the sending engine has returned, as a real network would.
    queue_.push_back(std::move(s));
}

// A max of zero brings back immediate delivery. min must not exceed max, because their difference
// is converted to an unsigned range in deliver.
void Link::delayed(Time min, Time max, uint64_t seed) {
    delayMin_ = min;
    delayMax_ = max;
    delayRandom_.seed(seed);
}

// The packet at the node, when it is for the node: from the sender's address
// of the packet's family, to the group or to an address of the node's.
void Link::receiveAt(Node &n, const Sent &s) {
    Endpoint src;
    src.port = mdns::wire::kMdnsPort;
    if (s.from >= 0) {
        const auto &cfg = nodes[size_t(s.from)]->config;
        // The first address of the packet's family serves as the source. It is read at delivery,
        // so a sender that changed address in the meantime appears under the new one.
        for (int i = 0; i < cfg.numAddresses; i++)
            if (cfg.addresses[i].addr.family == s.dst.addr.family) {
                src.addr = cfg.addresses[i].addr;
                break;
            }
    }
    bool mine = false;
    for (int i = 0; i < n.config.numAddresses; i++) mine |= sameAddress(n.config.addresses[i].addr, s.dst.addr);
    if (!s.multicast() && !mine) return;
    if (s.dst.addr.family == 4 ? !n.config.ipv4 : !n.config.ipv6) return;
    // Passes the receiver's own interface index, whatever index the sender used.
    n.engine().receive(n.config.index, src, s.multicast(), s.bytes.data(), s.bytes.size(), now);
}

void Link::flushQueue() {
    // An engine callback may add a node or inject a packet during delivery; the outer loop then
    // picks up what that queued, so packets are still handled one at a time and in order.
    if (delivering_) return;  // delivered by the loop further up the stack
    delivering_ = true;
    while (!queue_.empty()) {
        // Taken off the queue first, because receiving it can append replies. The loop goes on
        // until replies to replies are delivered too, all at the same simulated time.
        Sent s = std::move(queue_.front());
        queue_.pop_front();
        for (auto &n : nodes) receiveAt(*n, s);
    }
    delivering_ = false;
}

void Link::deliverArrivals() {
    while (!arrivals_.empty() && arrivals_.top().at <= now) {
        Arrival a = arrivals_.top();
        arrivals_.pop();
        receiveAt(*nodes[size_t(a.to)], log[a.sent]);
    }
}

// Goes straight to the engine, past the log and the address checks of receiveAt, so src may be any
// address and the multicast flag is whatever the test claims.
void Link::inject(Node &to, const Endpoint &src, const std::vector<uint8_t> &bytes, bool multicast) {
    to.engine().receive(to.config.index, src, multicast, bytes.data(), bytes.size(), now);
    flushQueue();
}

void Link::injectAll(const Endpoint &src, const std::vector<uint8_t> &bytes) {
    // Each inject flushes the queue, so later nodes may hear the earlier nodes' replies before the
    // packet itself.
    for (auto &n : nodes) inject(*n, src, bytes);
}

// Contests a name twice: once now, and again as soon as the node is seen probing. Returns false if
// no probe follows within six simulated seconds.
bool Link::claim(Node &to, const Endpoint &src, const std::vector<uint8_t> &bytes) {
    int index = -1;
    for (size_t i = 0; i < nodes.size(); i++)
        if (nodes[i].get() == &to) index = int(i);
    // Noted before injecting, so a probe sent at once in response is found as well.
    size_t seen = log.size();
    inject(to, src, bytes);
    // A probe is due within 250 ms, or 5 s after a burst of conflicts.
    for (Time end = now + 6 * kSec; now < end; runFor(kMs))
        for (size_t i = seen; i < log.size(); i++)
            if (log[i].from == index && !log[i].msg.isResponse() && !log[i].msg.authority.empty()) {
                inject(to, src, bytes);
                return true;
            }
    return false;
}

// Jumps from one due event to the next instead of ticking. An engine's run must move its nextWake
// beyond now, or the loop never ends, and until must not lie before now, since the clock is
// finally set to it.
void Link::runUntil(Time until) {
    for (;;) {
        Time next = until;
        for (auto &n : nodes) next = std::min(next, n->engine().nextWake());
        if (!arrivals_.empty()) next = std::min(next, arrivals_.top().at);
        if (next > until) break;
        // A wake time may already have passed; the clock must not go back to it.
        now = std::max(now, next);
        // Packets due now come before the timers, so an engine knows of them when it runs.
        deliverArrivals();
        for (auto &n : nodes)
            if (n->engine().nextWake() <= now) n->engine().run(now);
        flushQueue();
        if (next == until) {
            // Deliveries at the final moment can make more work due at that same moment, so the
            // loop repeats until none is left.
            bool again = !arrivals_.empty() && arrivals_.top().at <= now;
            for (auto &n : nodes) again |= n->engine().nextWake() <= now;
            if (!again) break;
        }
    }
    now = until;
}

// The pointers lead into the log itself, so they must not be used after it is cleared.
std::vector<const Sent *> Link::sentBy(int node, bool responsesOnly) const {
    std::vector<const Sent *> v;
    for (auto &s : log)
        if (s.from == node && (!responsesOnly || s.msg.isResponse())) v.push_back(&s);
    return v;
}

std::vector<const Sent *> Link::since(Time t) const {
    std::vector<const Sent *> v;
    for (auto &s : log)
        if (s.at >= t) v.push_back(&s);
    return v;
}

PacketBuilder::PacketBuilder(uint16_t id, uint16_t flags) : w(buf, sizeof buf) { w.begin(id, flags); }

const uint8_t *PacketBuilder::name(const char *text) {
    domainname n;
    wire::makeNameFromPresentation(&n, text);
    // The builder keeps the encoded bytes, so the returned pointer stays good while more names are
    // added: growing the outer list does not move an inner vector's buffer.
    names.emplace_back(n.c, n.c + wire::nameLength(n.c));
    return names.back().data();
}

PacketBuilder &PacketBuilder::question(const char *n, uint16_t type, bool qu) {
    // In a question the top bit of the class asks for a unicast reply; in a record the same bit
    // means cache flush.
    w.writeQuestion(name(n), type, uint16_t(rrclass | (qu ? wire::kClassTopBit : 0)));
    return *this;
}

PacketBuilder &PacketBuilder::record(wire::Section s, const char *n, uint16_t type, uint32_t ttl,
                                     const std::vector<uint8_t> &rdata, bool flush) {
    wire::RecordOut r;
    r.name = name(n);
    names.push_back(rdata);
    r.type = type;
    r.rrclass = uint16_t(rrclass | (flush ? wire::kClassTopBit : 0));
    r.ttl = ttl;
    r.data = names.back().data();
    r.dataLen = uint16_t(rdata.size());
    w.writeRecord(s, r);
    return *this;
}

PacketBuilder &PacketBuilder::ptr(wire::Section s, const char *n, const char *target, uint32_t ttl) {
    const uint8_t *t = name(target);
    return record(s, n, wire::kTypePTR, ttl, std::vector<uint8_t>(t, t + wire::nameLength(t)));
}

PacketBuilder &PacketBuilder::srv(wire::Section s, const char *n, uint16_t port, const char *target,
                                  uint32_t ttl) {
    const uint8_t *t = name(target);
    // Priority and weight are zero, then comes the port, high byte first: 8000 gives 0x1F and
    // 0x40. The target follows uncompressed.
    std::vector<uint8_t> rd = {0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)};
    rd.insert(rd.end(), t, t + wire::nameLength(t));
    return record(s, n, wire::kTypeSRV, ttl, rd);
}

PacketBuilder &PacketBuilder::a(wire::Section s, const char *n, IpAddress addr, uint32_t ttl) {
    // Copies four bytes, so the address has to be an IPv4 one.
    return record(s, n, wire::kTypeA, ttl, std::vector<uint8_t>(addr.bytes, addr.bytes + 4));
}

}  // namespace fakes
