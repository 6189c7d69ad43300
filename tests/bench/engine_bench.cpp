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
    void send(const mdns::OutPacket &p) override {
        bytes += p.len;
        packets++;
        // ANCOUNT, from the header (RFC 1035 4.1.1).
        if (p.len >= 12) answers += size_t(p.data[6]) << 8 | p.data[7];
    }
    size_t bytes = 0, packets = 0, answers = 0;
};

// Returning the lower bound makes each random delay the shortest allowed and every run repeatable.
struct LowRandom : mdns::RandomSource {
    uint32_t between(uint32_t lo, uint32_t) override { return lo; }
};

constexpr mdns::Time kMs = mdns::kMs, kSec = mdns::kSecond;

// The wire name of one service instance ("Service 0042"), of type
// "_http._tcp" or, with distinct types, "_s0042._tcp" of its own.
domainname typeName(int index, bool distinct) {
    char text[32];
    snprintf(text, sizeof text, distinct ? "_s%04d._tcp.local." : "_http._tcp.local.", index);
    domainname n;
    mdns::wire::makeNameFromPresentation(&n, text);
    return n;
}

struct Host {
    std::unique_ptr<mDNS> storage{new mDNS()};
    std::vector<ServiceRecordSet> sets;
    NullSink sink;
    LowRandom random;
    mdns::Engine *engine = nullptr;
    mdns::Time now = 0;
    bool distinct;

    // Services of one type, or each of its own type (distinctTypes); settled
    // (probed and announced) unless told otherwise.
    explicit Host(int services, bool distinctTypes = false, bool settle = true)
        : sets(size_t(services) + 1), distinct(distinctTypes) {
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
        for (int i = 0; i < services; i++) add(i);
        if (settle) runUntilIdle();
    }
    // Registers service i in sets[i].
    mStatus add(int i) {
        char name[32];
        snprintf(name, sizeof name, "Service %04d", i);
        domainlabel l;
        domainname d;
        domainname t = typeName(i, distinct);
        mdns::wire::makeLabelFromLiteral(&l, name);
        mdns::wire::makeNameFromPresentation(&d, "local.");
        // The type without the domain.
        t.c[mdns::wire::nameLength(t.c) - 7] = 0;
        mdns::ServiceParams p;
        p.name = &l;
        p.type = &t;
        p.domain = &d;
        p.port.b[1] = 80;
        return engine->registerService(&sets[size_t(i)], p, now);
    }
    // Runs the engine at each time it asks for until it asks for none (its
    // announcements are over); false if that takes more than a minute.
    bool runUntilIdle() {
        for (mdns::Time end = now + 60 * kSec; now < end;) {
            mdns::Time w = engine->nextWake();
            if (w == mdns::kNever) return true;
            if (w > now) now = w;
            engine->run(now);
        }
        return false;
    }
};

std::vector<uint8_t> srvQuery(int index, uint16_t id) {
    char escaped[80];
    // In presentation form \032 is a space, written as exactly three decimal digits, so index 500
    // gives "Service\0320500", which matches the registered label "Service 0500".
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
    // Half the count is a valid index for every size: 1 gives 0, 1000 gives 500.
    auto q = srvQuery(int(state.range(0)) / 2, 0x1234);
    // A source port other than 5353 is what marks the question as legacy unicast.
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

// The wire name of one registered service instance.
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

std::vector<uint8_t> questionFor(const domainname &n, uint16_t type, uint16_t id = 0) {
    uint8_t buf[512];
    mdns::wire::MessageWriter w(buf, sizeof buf);
    w.begin(id, 0);
    w.writeQuestion(n.c, type, mdns::wire::kClassIN);
    return std::vector<uint8_t>(buf, buf + w.size());
}

// A multicast PTR question for a type with one instance, among N services
// of N types: a shared answer, scheduled 20 ms on (RFC 6762 6) and sent by
// the run at that time. The clock moves past the one-second limit each time.
void BM_SharedPtrAnswer(benchmark::State &state) {
    int n = int(state.range(0));
    Host h(n, true);
    auto q = questionFor(typeName(n / 2, true), mdns::wire::kTypePTR);
    mdns::Endpoint from = peer(mdns::wire::kMdnsPort);
    size_t before = h.sink.packets;
    for (auto _ : state) {
        h.now += 1100 * kMs;
        h.engine->receive(1, from, true, q.data(), q.size(), h.now);
        h.now += 20 * kMs;
        h.engine->run(h.now);
    }
    if (h.sink.packets - before < size_t(state.iterations())) state.SkipWithError("questions went unanswered");
    state.counters["services"] = double(n);
}
BENCHMARK(BM_SharedPtrAnswer)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000);

// A legacy unicast PTR question for a type with N instances: one reply
// packet, as many answers as it holds (the clock moves on 4 s each time,
// which refills the querier's unicast credit past a packet). That is one
// answer at N=1 and a full packet from 1,000 on, so the time per reply is
// not comparable across N: "answers" is the answer records per reply and
// "per_answer" the time per answer record.
void BM_LegacyPtrAnswer(benchmark::State &state) {
    int n = int(state.range(0));
    Host h(n);
    auto q = questionFor(typeName(0, false), mdns::wire::kTypePTR, 0x4321);
    mdns::Endpoint from = peer(40000);
    size_t before = h.sink.packets, answersBefore = h.sink.answers;
    for (auto _ : state) {
        h.now += 4 * kSec;
        h.engine->receive(1, from, false, q.data(), q.size(), h.now);
    }
    if (h.sink.packets - before != size_t(state.iterations())) state.SkipWithError("not one reply each");
    double answers = double(h.sink.answers - answersBefore);
    if (answers < double(state.iterations())) state.SkipWithError("a reply without an answer");
    state.counters["services"] = double(n);
    state.counters["answers"] = answers / double(state.iterations());
    state.counters["per_answer"] =
        benchmark::Counter(answers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LegacyPtrAnswer)->Arg(1)->Arg(1000)->Arg(5000);

// A multicast SRV question 600 ms after the record was last multicast:
// scheduled for when the one-second limit allows (RFC 6762 6.2), 400 ms
// on, and sent by the run then.
void BM_ScheduledMulticastAnswer(benchmark::State &state) {
    int n = int(state.range(0));
    Host h(n);
    auto q = srvQuery(n / 2, 0);
    mdns::Endpoint from = peer(mdns::wire::kMdnsPort);
    h.now += 2 * kSec;
    h.engine->receive(1, from, true, q.data(), q.size(), h.now);  // multicast at once
    size_t before = h.sink.packets;
    for (auto _ : state) {
        h.now += 600 * kMs;
        h.engine->receive(1, from, true, q.data(), q.size(), h.now);
        h.now += 400 * kMs;
        h.engine->run(h.now);
    }
    if (h.sink.packets - before != size_t(state.iterations())) state.SkipWithError("not one answer each");
    state.counters["services"] = double(n);
}
BENCHMARK(BM_ScheduledMulticastAnswer)->Arg(1)->Arg(1000)->Arg(5000);

// One more service registered beside N, run through its probes and
// announcements until the engine is idle, and withdrawn.
void BM_RegisterOneMore(benchmark::State &state) {
    int n = int(state.range(0));
    Host h(n);
    for (auto _ : state) {
        if (h.add(n) != mStatus_NoError || !h.runUntilIdle()) state.SkipWithError("not registered");
        h.engine->deregisterService(&h.sets[size_t(n)], h.now);
    }
    state.counters["services"] = double(n);
}
BENCHMARK(BM_RegisterOneMore)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000);

// A wake with nothing due: what the serving loop costs on a quiet link.
void BM_IdleWake(benchmark::State &state) {
    int n = int(state.range(0));
    Host h(n);
    for (auto _ : state) {
        h.now += kMs;
        h.engine->run(h.now);
        benchmark::DoNotOptimize(h.engine->nextWake());
    }
    state.counters["services"] = double(n);
}
BENCHMARK(BM_IdleWake)->Arg(1)->Arg(1000)->Arg(5000);

// From the start to idle: N services registered, probed and announced.
void BM_StartToIdle(benchmark::State &state) {
    int n = int(state.range(0));
    for (auto _ : state) {
        Host h(n, false, false);
        if (!h.runUntilIdle()) state.SkipWithError("not idle");
    }
    state.counters["services"] = double(n);
    state.SetComplexityN(n);
}
BENCHMARK(BM_StartToIdle)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Withdrawing all N services, one after another, each with its goodbyes.
void BM_WithdrawAll(benchmark::State &state) {
    int n = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto h = std::make_unique<Host>(n);
        state.ResumeTiming();
        for (int i = 0; i < n; i++) h->engine->deregisterService(&h->sets[size_t(i)], h->now);
        state.PauseTiming();
        h.reset();
        state.ResumeTiming();
    }
    state.counters["services"] = double(n);
}
BENCHMARK(BM_WithdrawAll)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
