// What one question costs as the number of registered services grows. The
// records of a name are found through the hash index, so an SRV question
// should cost about the same with 1,000 services as with one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "wire/name.h"
#include "wire/writer.h"

namespace {

struct NullSink : mdns::PacketSink {
    void send(const mdns::OutPacket &p) override { bytes += p.len; packets++; }
    size_t bytes = 0, packets = 0;
};

struct LowRandom : mdns::RandomSource {
    uint32_t between(uint32_t lo, uint32_t) override { return lo; }
};

struct Host {
    std::unique_ptr<mDNS> storage{new mDNS()};
    std::vector<ServiceRecordSet> sets;
    NullSink sink;
    LowRandom random;
    mdns::Engine *engine = nullptr;
    mdns::Time now = 0;

    explicit Host(int services) : sets(size_t(services)) {
        engine = mdns::createEngine(storage.get());
        engine->init(storage.get(), &sink, &random, "bench", true, now);
        mdns::InterfaceConfig c;
        c.index = 1;
        c.ipv4 = true;
        c.numAddresses = 1;
        c.addresses[0].addr.family = 4;
        memcpy(c.addresses[0].addr.bytes, "\xc0\x00\x02\x01", 4);
        c.addresses[0].prefixLen = 24;
        engine->setInterface(c, now);
        for (int i = 0; i < services; i++) {
            char name[32];
            snprintf(name, sizeof name, "Service %04d", i);
            domainlabel l;
            domainname t, d;
            mdns::wire::makeLabelFromLiteral(&l, name);
            mdns::wire::makeNameFromPresentation(&t, "_http._tcp");
            mdns::wire::makeNameFromPresentation(&d, "local.");
            mdns::ServiceParams p;
            p.name = &l;
            p.type = &t;
            p.domain = &d;
            p.port.b[1] = 80;
            engine->registerService(&sets[size_t(i)], p, now);
        }
        for (; now < 10 * mdns::kSecond; now += 50 * mdns::kMs) engine->run(now);
    }
};

std::vector<uint8_t> srvQuery(int index, uint16_t id) {
    char escaped[80];
    snprintf(escaped, sizeof escaped, "Service\\032%04d._http._tcp.local.", index);
    domainname n;
    mdns::wire::makeNameFromPresentation(&n, escaped);
    uint8_t buf[512];
    mdns::wire::MessageWriter w(buf, sizeof buf);
    w.begin(id, 0);
    w.writeQuestion(n.c, mdns::wire::kTypeSRV, mdns::wire::kClassIN);
    return std::vector<uint8_t>(buf, buf + w.size());
}

mdns::Endpoint peer(uint16_t port) {
    mdns::Endpoint e;
    e.addr.family = 4;
    memcpy(e.addr.bytes, "\xc0\x00\x02\x32", 4);
    e.port = port;
    return e;
}

// A legacy-unicast SRV question: answered at once, every time.
void BM_SrvQuestionLegacy(benchmark::State &state) {
    Host h(int(state.range(0)));
    auto q = srvQuery(int(state.range(0)) / 2, 0x1234);
    mdns::Endpoint from = peer(40000);
    for (auto _ : state) h.engine->receive(1, from, false, q.data(), q.size(), h.now);
    if (h.sink.packets < size_t(state.iterations())) state.SkipWithError("questions went unanswered");
    state.counters["services"] = double(state.range(0));
}
BENCHMARK(BM_SrvQuestionLegacy)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// A multicast SRV question, the clock moved past the one-second rate limit
// each time so every question is answered by multicast at once.
void BM_SrvQuestionMulticast(benchmark::State &state) {
    Host h(int(state.range(0)));
    auto q = srvQuery(int(state.range(0)) / 2, 0);
    mdns::Endpoint from = peer(mdns::wire::kMdnsPort);
    for (auto _ : state) {
        h.now += 1100 * 1000;
        h.engine->receive(1, from, true, q.data(), q.size(), h.now);
    }
    if (h.sink.packets < size_t(state.iterations())) state.SkipWithError("questions went unanswered");
    state.counters["services"] = double(state.range(0));
}
BENCHMARK(BM_SrvQuestionMulticast)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// The wire name of one registered service instance or of its type.
domainname serviceName(int index) {
    char escaped[80];
    snprintf(escaped, sizeof escaped, "Service\\032%04d._http._tcp.local.", index);
    domainname n;
    mdns::wire::makeNameFromPresentation(&n, escaped);
    return n;
}

// A PTR question for the type that lists every instance as a known answer
// (RFC 6762 7.1): the work is reading the known answers, and nothing is sent.
void BM_KnownAnswerQuery(benchmark::State &state) {
    int services = int(state.range(0));
    Host h(services);
    domainname type;
    mdns::wire::makeNameFromPresentation(&type, "_http._tcp.local.");
    std::vector<domainname> names;
    for (int i = 0; i < services; i++) names.push_back(serviceName(i));
    uint8_t buf[1472];
    mdns::wire::MessageWriter w(buf, sizeof buf);
    w.begin(0, 0);
    w.writeQuestion(type.c, mdns::wire::kTypePTR, mdns::wire::kClassIN);
    for (auto &n : names) {
        mdns::wire::RecordOut r;
        r.name = type.c;
        r.type = mdns::wire::kTypePTR;
        r.ttl = 4500;
        r.kind = mdns::wire::RdataKind::Name;
        r.target = n.c;
        if (!w.writeRecord(mdns::wire::Section::Answer, r)) state.SkipWithError("query too large");
    }
    mdns::Endpoint from = peer(mdns::wire::kMdnsPort);
    size_t before = h.sink.packets;
    for (auto _ : state) {
        h.now += 1100 * mdns::kMs;
        h.engine->receive(1, from, true, buf, w.size(), h.now);
    }
    h.engine->run(h.now + mdns::kSecond);
    if (h.sink.packets != before) state.SkipWithError("a known answer was sent");
    state.counters["known"] = double(services);
}
BENCHMARK(BM_KnownAnswerQuery)->Arg(10)->Arg(40);

// A probe from another host for an established instance name, with its
// proposed SRV in the Authority section (RFC 6762 8.1): defended at once,
// the clock moved past the 250 ms probe rate limit each time.
void BM_ProbeDefence(benchmark::State &state) {
    Host h(int(state.range(0)));
    domainname name = serviceName(0), target;
    mdns::wire::makeNameFromPresentation(&target, "other.local.");
    uint8_t buf[512];
    mdns::wire::MessageWriter w(buf, sizeof buf);
    w.begin(0, 0);
    w.writeQuestion(name.c, mdns::wire::kTypeANY, mdns::wire::kClassIN);
    mdns::wire::RecordOut srv;
    srv.name = name.c;
    srv.type = mdns::wire::kTypeSRV;
    srv.ttl = 120;
    srv.kind = mdns::wire::RdataKind::Srv;
    srv.target = target.c;
    srv.port = 80;
    w.writeRecord(mdns::wire::Section::Authority, srv);
    mdns::Endpoint from = peer(mdns::wire::kMdnsPort);
    size_t before = h.sink.packets;
    for (auto _ : state) {
        h.now += 300 * mdns::kMs;
        h.engine->receive(1, from, true, buf, w.size(), h.now);
    }
    if (h.sink.packets - before < size_t(state.iterations()))
        state.SkipWithError("probes went undefended");
    state.counters["services"] = double(state.range(0));
}
BENCHMARK(BM_ProbeDefence)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
