// veskmdns-browse: lists and resolves the DNS-SD services on the local link
// from the device itself. It sends one-shot multicast DNS queries (RFC 6762
// 5.1) from an ephemeral port, repeats the open ones at doubling intervals,
// collects the unicast replies for a bounded time and prints what it found.
// Follow mode keeps asking (the intervals doubling up to an hour, 5.2),
// listens to what responders multicast, and reports each change of the list
// until a signal stops it.
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>

#include "options.h"
#include "output.h"
#include "packet.h"
#include "plan.h"
#include "records.h"
#include "transport.h"
#include "types.h"

// The core refers to the program's name for its diagnostics.
extern "C" const char ProgramName[] = "veskmdns-browse";

namespace browse {
namespace {

// Once a resolve has everything, replies still on their way (an AAAA record
// from another responder, say) get this long to arrive.
constexpr Micros kSettle = 250 * mdns::kMs;

Options options;
RecordTable table;
Schedule schedule;
Question open[kMaxQuestions], due[kMaxQuestions];
uint8_t buf[mdns::limits::kMaxDatagram];

uint16_t queryId() {
    uint16_t id = 0;
    while (id == 0)
        if (getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint16_t>(monotonicMicros());
    return id;
}

// Sends the questions that are due; returns when the next falls due.
Micros askDue(const Options &o, Transport &t, uint16_t id, Micros now, bool &sentAny) {
    uint8_t packet[512];
    Micros next;
    int numOpen = openQuestions(o, table, open, kMaxQuestions);
    int n = dueQuestions(schedule, open, numOpen, now, due, next);
    for (int i = 0; i < n; i++) {
        size_t len = buildQuery(packet, sizeof packet, id, due[i]);
        if (len) sentAny |= sendToAll(t, packet, len);
    }
    return next;
}

volatile sig_atomic_t stopped = 0;

void stop(int) { stopped = 1; }

// SIGINT and SIGTERM end follow mode in order; without SA_RESTART the wait
// in receiveReply returns at once.
void catchStopSignals() {
    struct sigaction action = {};
    action.sa_handler = stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int follow(const Options &o, Transport &t, uint16_t id, Micros next) {
    catchStopSignals();
    Intake unicast, multicast;
    unicast.id = id;
    unicast.onlyPtrOwner = multicast.onlyPtrOwner =
        o.mode == Mode::Types ? servicesName() : o.typeName.c;
    bool sentAny = false, anyAppeared = false;
    while (!stopped) {
        Arrival from;
        long got = receiveReply(t, buf, sizeof buf, next, from);
        if (got < 0) {
            perror("veskmdns-browse: receive");
            break;
        }
        Intake &intake = from.multicast ? multicast : unicast;
        intake.ifIndex = from.ifIndex;
        if (got > 0 && takeResponse(buf, static_cast<size_t>(got), intake, table))
            anyAppeared |= printChanges(o, table) > 0;
        Micros now = monotonicMicros();
        if (now >= next) next = askDue(o, t, id, now, sentAny);
    }
    closeTransport(t);
    if (!anyAppeared) reportNothing(o);
    return anyAppeared ? kExitFound : kExitNothing;
}

int run(const Options &o) {
    Transport t;
    if (!openTransport(t, o.interface) || (o.follow && !listenToGroups(t))) {
        closeTransport(t);
        return kExitNetwork;
    }
    uint16_t id = queryId();
    Micros start = monotonicMicros();
    Micros end = start + static_cast<Micros>(o.waitSeconds) * mdns::kSecond;
    bool sentAny = false;
    Micros next = askDue(o, t, id, start, sentAny);
    if (!sentAny) {
        perror("veskmdns-browse: send");
        closeTransport(t);
        return kExitNetwork;
    }
    if (o.follow) return follow(o, t, id, next);
    for (;;) {
        Micros now = monotonicMicros();
        if (now >= end) break;
        if (o.mode == Mode::Resolve && resolveComplete(o, table) && end > now + kSettle)
            end = now + kSettle;
        Arrival from;
        long got = receiveReply(t, buf, sizeof buf, next < end ? next : end, from);
        if (got < 0) {
            perror("veskmdns-browse: receive");
            break;
        }
        Intake reply;
        reply.id = id;
        reply.ifIndex = from.ifIndex;
        bool changed = got > 0 && takeResponse(buf, static_cast<size_t>(got), reply, table);
        now = monotonicMicros();
        // New records may open new questions (the addresses of a new SRV
        // target): ask them at once rather than at the next round.
        if (changed || now >= next) next = askDue(o, t, id, now, sentAny);
    }
    closeTransport(t);
    if (printResult(o, table) > 0) return kExitFound;
    reportNothing(o);
    return kExitNothing;
}

}  // namespace
}  // namespace browse

int main(int argc, char **argv) {
    int status = browse::parseOptions(argc, argv, browse::options);
    if (status >= 0) return status;
    return browse::run(browse::options);
}
