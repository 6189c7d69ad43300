// veskmdns-browse: lists and resolves the DNS-SD services on the local link
// from the device itself. It sends one-shot multicast DNS queries (RFC 6762
// 5.1) from an ephemeral port, repeats the open ones at doubling intervals,
// collects the unicast replies until a second passes without a new one (or
// the wait ends) and prints what it found. Follow mode keeps asking (the
// intervals doubling up to an hour, and before a record's TTL runs out, 5.2),
// listens to what responders multicast, and reports each change of the list,
// expiries included, until a signal stops it.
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
// A browse ends this long after its last new answer: the answers to a query
// come within a few hundred milliseconds, and by then the questions have
// been asked a second time, for a responder that missed the first...
constexpr Micros kQuiet = mdns::kSecond;
// ...and the replies to that get this long (a responder delays a shared
// answer by 20-120 ms, RFC 6762 6).
constexpr Micros kReplyTime = 150 * mdns::kMs;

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
    int n = dueQuestions(schedule, open, numOpen, table, now, due, next);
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

// The response just read, taken into the table at now.
Change take(const Options &o, uint16_t id, long got, const Arrival &from, Micros now) {
    if (got <= 0) return Change::None;
    Intake intake;
    intake.id = from.multicast ? -1 : id;
    intake.ifIndex = from.ifIndex;
    return takeResponse(buf, static_cast<size_t>(got), intake, o, table, now);
}

int follow(const Options &o, Transport &t, uint16_t id, Micros next) {
    catchStopSignals();
    bool sentAny = false, anyAppeared = false;
    while (!stopped) {
        Arrival from;
        Micros expiry = nextExpiry(table);
        long got = receiveReply(t, buf, sizeof buf, next < expiry ? next : expiry, from);
        if (got < 0) {
            perror("veskmdns-browse: receive");
            break;
        }
        Micros now = monotonicMicros();
        Change c = take(o, id, got, from, now);
        int gone = expireRecords(table, now);
        if (c == Change::Added || gone > 0) anyAppeared |= printChanges(o, table) > 0;
        if (c != Change::None || gone > 0 || now >= next) next = askDue(o, t, id, now, sentAny);
    }
    closeTransport(t);
    if (!anyAppeared) reportNothing(o);
    return anyAppeared ? kExitFound : kExitNothing;
}

Micros earlier(Micros a, Micros b) { return a < b ? a : b; }
Micros later(Micros a, Micros b) { return a > b ? a : b; }

int run(const Options &o) {
    Transport t;
    if (!openTransport(t, o.interface) || (o.follow && !listenToGroups(t))) {
        closeTransport(t);
        return kExitNetwork;
    }
    uint16_t id = queryId();
    Micros start = monotonicMicros();
    Micros deadline = start + static_cast<Micros>(o.waitSeconds) * mdns::kSecond;
    bool sentAny = false;
    Micros next = askDue(o, t, id, start, sentAny);
    if (!sentAny) {
        perror("veskmdns-browse: send");
        closeTransport(t);
        return kExitNetwork;
    }
    if (o.follow) return follow(o, t, id, next);
    // Until something is found the run waits the whole time; after that it
    // ends once answers stop coming, or a resolve once it has everything.
    Micros asked = start, lastNew = -1, complete = -1, end = deadline;
    for (;;) {
        Micros now = monotonicMicros();
        if (lastNew >= 0) end = earlier(deadline, later(lastNew + kQuiet, asked + kReplyTime));
        if (complete >= 0) end = earlier(end, complete + kSettle);
        if (now >= end) break;
        Arrival from;
        long got = receiveReply(t, buf, sizeof buf, earlier(next, end), from);
        if (got < 0) {
            perror("veskmdns-browse: receive");
            break;
        }
        now = monotonicMicros();
        Change c = take(o, id, got, from, now);
        int gone = expireRecords(table, now);
        if (c == Change::Added) lastNew = now;
        if (complete < 0 && o.mode == Mode::Resolve && resolveComplete(o, table)) complete = now;
        // New records may open new questions (the addresses of a new SRV
        // target): ask them at once rather than at the next round.
        if (c != Change::None || gone > 0 || now >= next) {
            bool sent = false;
            next = askDue(o, t, id, now, sent);
            if (sent) asked = now;
        }
    }
    closeTransport(t);
    expireRecords(table, monotonicMicros());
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
