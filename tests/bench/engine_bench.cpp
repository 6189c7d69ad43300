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

}  // namespace

BENCHMARK_MAIN();
